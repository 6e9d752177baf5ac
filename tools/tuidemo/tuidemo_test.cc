// tuidemo in tmux, checked as a person would check it: what the pane shows, at what size, in
// which colours, which keys arrive, and what the terminal is left with. Each test runs its own
// tmux server and kills it at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/tui/tui_testing.h"
#include "term/display/cells.h"

namespace vantrel::tui {
namespace {

using namespace std::chrono_literals;

// The cells of a captured line: one entry per column, "" in the right half of a wide cluster.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  while (!line.empty()) {
    display::Cluster c = display::FirstCluster(line);
    line.remove_prefix(c.source.size());
    if (c.width == 0) continue;
    cells.emplace_back(c.text);
    if (c.width == 2) cells.emplace_back();
  }
  return cells;
}

std::string Columns(std::string_view line, int x, int n) {
  std::vector<std::string> cells = Cells(line);
  std::string out;
  for (int i = x; i < x + n; ++i) {
    out += static_cast<size_t>(i) < cells.size() ? cells[static_cast<size_t>(i)] : " ";
  }
  return out;
}

// The column of the last "│" of a line, or -1.
int LastBar(std::string_view line) {
  std::vector<std::string> cells = Cells(line);
  for (int i = static_cast<int>(cells.size()) - 1; i >= 0; --i) {
    if (cells[static_cast<size_t>(i)] == "│") return i;
  }
  return -1;
}

class Tmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::proc::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
    char dir[] = "/tmp/tuidemo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/tmux.sock";
  }
  void TearDown() override {
    if (started_) Command({"kill-server"});
    if (!dir_.empty()) {
      base::proc::Options o;
      o.argv = {"rm", "-rf", dir_};
      base::proc::Run(base::Background(), o);
    }
  }

  base::proc::Outcome Command(std::vector<std::string> args) {
    base::proc::Options o;
    o.argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeout = 20s;
    return base::proc::Run(base::Background(), o);
  }

  // Starts a session of the given size whose pane runs the shell command line.
  void Start(int w, int h, const std::string& command) {
    base::proc::Outcome out = Command({"new-session", "-d", "-s", "t", "-x", std::to_string(w),
                                     "-y", std::to_string(h), "env COLORTERM=truecolor " + command});
    ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
    started_ = true;
  }

  std::string Demo(const std::string& args) { return std::string(TUIDEMO) + " " + args; }

  std::vector<std::string> Capture(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
    if (escapes) args.push_back("-e");
    base::proc::Outcome out = Command(args);
    EXPECT_TRUE(out.Ok()) << out.err.Message();
    std::vector<std::string> lines;
    std::istringstream in(out.stdout_data);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string Display(const std::string& format) {
    base::proc::Outcome out = Command({"display-message", "-p", "-t", "t", format});
    std::string s = out.stdout_data;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  void Keys(std::vector<std::string> keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_TRUE(Command(args).Ok());
  }

  // Waits up to 20 s for the pane to satisfy pred; the last capture stays in screen_.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               bool escapes = false) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      screen_ = Capture(escapes);
      if (pred(screen_)) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waits up to 20 s for a display-message format to read `want`; what it read last.
  std::string WaitForDisplay(const std::string& format, const std::string& want) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::string got = Display(format);
      if (got == want || std::chrono::steady_clock::now() > give_up) return got;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::vector<std::string>& lines) {
      for (const std::string& l : lines) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string Dump() const {
    std::string s;
    for (const std::string& l : screen_) s += l + "\n";
    return s;
  }
  int Row(const std::string& text) const {
    for (size_t y = 0; y < screen_.size(); ++y) {
      if (screen_[y].find(text) != std::string::npos) return static_cast<int>(y);
    }
    return -1;
  }

  std::string dir_;
  std::string socket_;
  bool started_ = false;
  std::vector<std::string> screen_;
};

TEST_F(Tmux, AnEmptyFrameHasTheGeometryOfItsTitle) {
  Start(80, 24, Demo("--empty --title X"));
  ASSERT_TRUE(WaitForText("┌─ X")) << Dump();
  ASSERT_GE(screen_.size(), 11u);
  EXPECT_EQ(Columns(screen_[9], 11, 58), "┌─ X " + tui_testing::Repeat("─", 52) + "┐") << Dump();
  EXPECT_EQ(Columns(screen_[10], 11, 58), "└" + tui_testing::Repeat("─", 56) + "┘") << Dump();
  EXPECT_EQ(Columns(screen_[9], 0, 11), std::string(11, ' '));
  EXPECT_EQ(Columns(screen_[8], 0, 80), std::string(80, ' '));
}

TEST_F(Tmux, ResizesRedrawToFitAndTheKeyBarDropsByRank) {
  Start(80, 24, Demo(""));
  ASSERT_TRUE(WaitForText("F8 Delete")) << Dump();
  // Rows of wide text keep the right border in its column.
  const int top = Row("┌─ tuidemo");
  ASSERT_GE(top, 0) << Dump();
  const int right = LastBar(screen_[static_cast<size_t>(top) + 1]);
  for (const char* text : {"中文", "日本語", "한국어", "Emoji"}) {
    const int y = Row(text);
    ASSERT_GE(y, 0) << text << "\n" << Dump();
    EXPECT_EQ(LastBar(screen_[static_cast<size_t>(y)]), right) << text << "\n" << Dump();
  }
  EXPECT_EQ(right, 68);  // d = 56, centred on 80 columns

  ASSERT_TRUE(Command({"resize-window", "-t", "t", "-x", "40", "-y", "12"}).Ok());
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& lines) {
    return lines.size() == 12 && lines[11].find("F10 Quit") != std::string::npos &&
           lines[11].find("F8") == std::string::npos;
  })) << Dump();
  EXPECT_NE(screen_[11].find("F2 Open overlay"), std::string::npos) << Dump();
  EXPECT_NE(screen_[11].find("F5 Show QR code"), std::string::npos) << Dump();
  // The box takes the width less four and keeps its borders on every row.
  const int small = Row("┌─ tuidemo");
  ASSERT_GE(small, 0) << Dump();
  EXPECT_EQ(LastBar(screen_[static_cast<size_t>(small) + 1]), 38) << Dump();
  for (const std::string& l : screen_) EXPECT_LE(Width(l), 40);

  ASSERT_TRUE(Command({"resize-window", "-t", "t", "-x", "120", "-y", "40"}).Ok());
  ASSERT_TRUE(WaitFor([](const std::vector<std::string>& lines) {
    return lines.size() == 40 && lines[39].find("F8 Delete") != std::string::npos;
  })) << Dump();
  const int big = Row("┌─ tuidemo");
  ASSERT_GE(big, 0);
  EXPECT_EQ(Cells(screen_[static_cast<size_t>(big)])[31], "┌") << Dump();  // (120 - 58) / 2
  EXPECT_EQ(LastBar(screen_[static_cast<size_t>(big) + 1]), 88) << Dump();
}

TEST_F(Tmux, ThePaneShowsTheAppColours) {
  Start(80, 24, Demo(""));
  ASSERT_TRUE(WaitFor(
      [](const std::vector<std::string>& lines) {
        return lines.size() == 24 && lines[23].find("Quit") != std::string::npos;
      },
      true))
      << Dump();
  const std::string bar = screen_[23];
  // KeyOff (the switched-off F5 and F8) and the band colour under the key bar.
  EXPECT_NE(bar.find("38;2;82;75;69"), std::string::npos) << bar;
  EXPECT_NE(bar.find("48;2;38;35;32"), std::string::npos) << bar;
  // Keys in bold on the band, separators in --line-strong.
  EXPECT_NE(bar.find("38;2;70;64;58"), std::string::npos) << bar;
  // The page on the side background, the title in the accent colour.
  const int top = Row("tuidemo");
  ASSERT_GE(top, 0);
  EXPECT_NE(screen_[static_cast<size_t>(top)].find("38;2;217;119;87"), std::string::npos);
  EXPECT_NE(screen_[static_cast<size_t>(top)].find("48;2;24;24;24"), std::string::npos);
}

TEST_F(Tmux, KeysArriveAsTheyAreNamed) {
  Start(80, 24, Demo(""));
  ASSERT_TRUE(WaitForText("Counter")) << Dump();
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {{"F5", "F5"},         {"C-b", "Ctrl+B"},      {"S-F6", "Shift+F6"},
               {"M-x", "Alt+x"},     {"BTab", "Backtab"},    {"BSpace", "Backspace"},
               {"Escape", "Escape"}, {"Up", "Up"},           {"C-Right", "Ctrl+Right"},
               {"F12", "F12"},       {"é", "é"},             {"Enter", "Enter"}};
  for (const Case& c : cases) {
    Keys({c.key});
    const std::string want = std::string("Last key: ") + c.name;
    EXPECT_TRUE(WaitFor([&](const std::vector<std::string>& lines) {
      return lines.size() == 24 && base::text::TrimSpace(lines[22]) == want;
    })) << c.key << "\n"
        << Dump();
  }
}

TEST_F(Tmux, TheCounterPostedByAnotherTaskAdvances) {
  Start(80, 24, Demo(""));
  ASSERT_TRUE(WaitForText("Counter")) << Dump();
  auto count = [this] {
    const int y = Row("Counter");
    if (y < 0) return -1;
    const std::string& l = screen_[static_cast<size_t>(y)];
    return std::atoi(l.c_str() + l.find("Counter") + 8);
  };
  const int first = count();
  ASSERT_TRUE(WaitFor([&](const std::vector<std::string>&) { return count() >= first + 3; }))
      << Dump();
}

TEST_F(Tmux, TheOverlayOpensOnF2AndClosesOnEscape) {
  Start(80, 24, Demo(""));
  ASSERT_TRUE(WaitForText("Counter")) << Dump();
  Keys({"F2"});
  ASSERT_TRUE(WaitForText("┌─ Overlay")) << Dump();
  EXPECT_GE(Row("[ OK ]  [ Cancel ]"), 0) << Dump();
  Keys({"Escape"});
  ASSERT_TRUE(WaitFor([this](const std::vector<std::string>& lines) {
    screen_ = lines;
    return Row("Overlay ─") < 0 && Row("Last key: Escape") >= 0;
  })) << Dump();
}

// The QR code as the pane shows it, turned into a picture and read by a barcode reader.
TEST_F(Tmux, TheQrCodeInThePaneDecodes) {
  if (!base::proc::LookPath("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  const std::string text = "https://vantrel.example/join/Zq8-3xWv_kPe";
  Start(100, 40, Demo("--qr " + text));
  ASSERT_TRUE(WaitForText("Counter")) << Dump();
  Keys({"F5"});
  // The box is drawn top to bottom: its button row is the last to arrive.
  ASSERT_TRUE(WaitForText("┌─ QR code")) << Dump();
  ASSERT_TRUE(WaitForText("[ Close ]")) << Dump();
  const int top = Row("┌─ QR code");
  std::vector<std::string> cells = Cells(screen_[static_cast<size_t>(top)]);
  int x0 = 0;
  while (cells[static_cast<size_t>(x0)] != "┌") ++x0;
  int iw = 0;
  while (cells[static_cast<size_t>(x0 + 1 + iw)] != "┐") ++iw;
  // The code's rows: from the box's first row to the empty row above the button.
  std::vector<std::string> lines;
  for (size_t y = static_cast<size_t>(top) + 1; y < screen_.size(); ++y) {
    if (screen_[y].find("[ Close ]") != std::string::npos) break;
    lines.push_back(Columns(screen_[y], x0 + 1, iw));
  }
  ASSERT_GT(lines.size(), 10u) << Dump();
  const std::string path = dir_ + "/code.pbm";
  std::ofstream(path) << tui_testing::QrPicture(lines, 4);
  base::proc::Options o;
  o.argv = {"zbarimg", "--raw", "-q", path};
  o.timeout = 30s;
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data << Dump();
  EXPECT_EQ(out.stdout_data, text + "\n");
}

TEST_F(Tmux, AfterSigtermTheTerminalIsBackAsItWas) {
  const std::string done = dir_ + "/done";
  const std::string stty = dir_ + "/stty";
  Start(80, 24, "sh -c '" + Demo("") + "; stty -a > " + stty + "; echo x > " + done +
                    "; exec sleep 60'");
  ASSERT_TRUE(WaitForText("Counter")) << Dump();
  EXPECT_EQ(WaitForDisplay("#{alternate_on} #{cursor_flag}", "1 0"), "1 0");
  // The shell's child is tuidemo.
  const std::string sh = Display("#{pane_pid}");
  std::ifstream children("/proc/" + sh + "/task/" + sh + "/children");
  int pid = 0;
  children >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (access(done.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(access(done.c_str(), F_OK), 0) << Dump();
  // tmux reads what tuidemo wrote last on its own time, maybe after the shell went on.
  EXPECT_EQ(WaitForDisplay("#{alternate_on} #{cursor_flag}", "0 1"), "0 1");
  std::ifstream in(stty);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_NE(said.str().find(" icanon"), std::string::npos) << said.str();
  EXPECT_EQ(said.str().find("-icanon"), std::string::npos) << said.str();
  EXPECT_NE(said.str().find(" echo "), std::string::npos) << said.str();
  EXPECT_EQ(said.str().find("-echo "), std::string::npos) << said.str();
}

}  // namespace
}  // namespace vantrel::tui
