#include "internal/gui/sess/session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/gui/sess/sess_fixture_test.h"

namespace vantrel::sess {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using base::testwait::Eventually;
using base::testwait::kPatience;

std::vector<std::string> Lines(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool HasLine(const std::string& screen, const std::string& line) {
  const auto lines = Lines(screen);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SessionTest : public SessTest {};

// --- Real programs -------------------------------------------------------------------------------

// The login shell, with the prompt hook that reports the folder.
TEST_F(SessionTest, BashRoundTripAndFolder) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || fs::path(pw->pw_shell).filename() != "bash") {
    GTEST_SKIP() << "the login shell is not bash";
  }
  UseRealTerminals();
  TempDir tmp;
  fs::create_directory(tmp.path() + "/a b");
  auto s = Open(Program("", {}, tmp.path()));
  EXPECT_EQ(s->Info().dir, tmp.path());
  ASSERT_FALSE(s->Key("echo hi\r"));
  EXPECT_TRUE(Eventually([&] { return HasLine(SessionTestPeer::Screen(*s), "hi"); }))
      << SessionTestPeer::Screen(*s);

  Manager::Subscription changes = mgr_->Changes();
  ASSERT_FALSE(s->Key("cd 'a b'\r"));
  EXPECT_TRUE(Eventually([&] { return s->Info().dir == tmp.path() + "/a b"; })) << s->Info().dir;
  EXPECT_EQ(s->Info().name, "a b");
  EXPECT_EQ(changes.changes->TryRecv(), (Change{"s1", false}));
  changes.cancel();
}

TEST_F(SessionTest, ProgramInFrontTitlesAndKeepsTheShellOpen) {
  UseRealTerminals();
  TempDir tmp;
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}, tmp.path()));
  const std::string folder = fs::path(tmp.path()).filename().string();
  pty::Pty& term = SessionTestPeer::Terminal(*s);
  ASSERT_FALSE(s->Key("sleep 100\r"));
  ASSERT_TRUE(Eventually([&] { return term.Foreground() == "sleep"; }));
  EXPECT_TRUE(AdvanceUntil([&] { return s->Info().name == "sleep"; })) << s->Info().name;

  auto [closed, err] = mgr_->CloseIfIdle("s1");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(err);
  EXPECT_FALSE(s->Dead().Raised());

  ASSERT_FALSE(s->Key("\x03"));
  ASSERT_TRUE(Eventually([&] { return term.Foreground().empty(); }));
  EXPECT_TRUE(AdvanceUntil([&] { return s->Info().name == folder; })) << s->Info().name;
  std::tie(closed, err) = mgr_->CloseIfIdle("s1");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(err);
  EXPECT_TRUE(s->Dead().WaitFor(kPatience));
}

TEST_F(SessionTest, VimSetsTheAltMarks) {
  UseRealTerminals();
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  auto alt = [&] {
    return SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) { return em.IsAltScreen(); });
  };
  ASSERT_FALSE(s->Key("vim -Nu NONE -n\r"));
  ASSERT_TRUE(Eventually(alt));
  ASSERT_FALSE(s->Key("ihello"));
  ASSERT_TRUE(ScreenShows(*s, "hello"));
  // The newest output began on the alternate screen.
  EXPECT_TRUE(SessionTestPeer::Tail(*s, 1).alt);

  ASSERT_FALSE(s->Key("\x1b:q!\r"));
  ASSERT_TRUE(Eventually([&] { return !alt(); }));
  ASSERT_FALSE(s->Key("echo back\r"));
  ASSERT_TRUE(Eventually([&] { return HasLine(SessionTestPeer::Screen(*s), "back"); }));
  EXPECT_FALSE(SessionTestPeer::Tail(*s, 1).alt);
  // Some chunk switched screens: a tail cut inside it comes whole.
  int flips = 0;
  const int64_t kept = SessionTestPeer::Tail(*s, 0).bytes.size();
  for (int64_t n = 1; n < kept; ++n) {
    if (static_cast<int64_t>(SessionTestPeer::Tail(*s, n).bytes.size()) > n) ++flips;
  }
  EXPECT_GT(flips, 0);
}

TEST_F(SessionTest, TerminalSizeFollowsTheWindows) {
  UseRealTerminals();
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  auto guest = std::make_shared<FakeView>();
  s->AddView(guest, {50, 10, 0, true});
  EXPECT_EQ(s->GridSize(), std::make_pair(80, 24));
  ASSERT_FALSE(s->Key("stty size\r"));
  EXPECT_TRUE(Eventually([&] { return HasLine(SessionTestPeer::Screen(*s), "24 80"); }));

  auto wide = std::make_shared<FakeView>();
  auto tall = std::make_shared<FakeView>();
  s->AddView(wide, {100, 30, 0, false});
  s->AddView(tall, {80, 40, 0, false});
  EXPECT_EQ(s->GridSize(), std::make_pair(80, 30));
  ASSERT_FALSE(s->Key("stty size\r"));
  EXPECT_TRUE(Eventually([&] { return HasLine(SessionTestPeer::Screen(*s), "30 80"); }))
      << SessionTestPeer::Screen(*s);
  EXPECT_EQ(Count("sess: pty grid sid=s1 80x30 (min of 3 view(s))"), 1);

  s->DropView(tall.get());
  EXPECT_EQ(s->GridSize(), std::make_pair(100, 30));
  s->NoteViewSize(wide.get(), 90, 20, 0);
  ASSERT_FALSE(s->Key("stty size\r"));
  EXPECT_TRUE(Eventually([&] { return HasLine(SessionTestPeer::Screen(*s), "20 90"); }));
  EXPECT_EQ(s->Dump().sizes.back(), (SizeMark{s->Dump().sizes.back().at, 90, 20}));
}

TEST_F(SessionTest, BigBoardGrowsTheTerminalWhileInFront) {
  UseRealTerminals();
  TempDir tmp;
  const std::string program = tmp.path() + "/claude";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\nread line\n";
  }
  ::chmod(program.c_str(), 0755);
  auto s = Open(Program("bash", {"--norc", "--noprofile", "-i"}));
  auto window = std::make_shared<FakeView>();
  s->AddView(window, {120, 40, 40, false});
  EXPECT_EQ(s->GridSize(), std::make_pair(120, 40));

  pty::Pty& term = SessionTestPeer::Terminal(*s);
  ASSERT_FALSE(s->Key(program + "\r"));
  ASSERT_TRUE(Eventually([&] { return term.Foreground() == "claude"; }));
  EXPECT_TRUE(AdvanceUntil([&] { return s->GridSize() == std::make_pair(120, 80); }));
  EXPECT_TRUE(s->BigBoardNow());
  ASSERT_FALSE(s->Key("stty size\r"));  // read by the program, which then ends
  ASSERT_TRUE(Eventually([&] { return term.Foreground().empty(); }));
  EXPECT_TRUE(AdvanceUntil([&] { return s->GridSize() == std::make_pair(120, 40); }));
  EXPECT_FALSE(s->BigBoardNow());
}

// A child that floods terminal queries while its session is closed: the answers can no longer be
// written, and the session still ends.
TEST_F(SessionTest, ClosedWhileTheChildFloodsQueries) {
  UseRealTerminals();
  auto s = Open(Program("bash", {"-c", "yes $'\\e[c'"}));
  ASSERT_TRUE(Eventually([&] { return SessionTestPeer::Total(*s) > (256 << 10); }));
  ASSERT_FALSE(mgr_->Close("s1"));
  EXPECT_TRUE(s->Dead().WaitFor(kPatience));
}

// --- Stand-in terminals
// ----------------------------------------------------------------------------

TEST_F(SessionTest, EndsAfterRepliesFailToReachTheChild) {
  auto s = Open();
  auto p = LastFake();
  p->FailWrites();
  // The first answer fails to reach the child; the next ones must still be taken. The stand-in
  // hands out all of its output before it reports the end.
  p->Emit("\x1b[c\x1b[6n\x1b[c");
  p->Emit("\x1b[5n\x1b[?1000h");
  ASSERT_FALSE(mgr_->Close("s1"));
  ASSERT_TRUE(s->Dead().WaitFor(kPatience));
  EXPECT_EQ(Count("sess: raw sid=s1 total=22 kept=22 dropped=0 cap=2097152"), 1);
  EXPECT_EQ(Count("sess: shell ended sid=s1 read=file already closed"), 1);
  EXPECT_EQ(Count("sess: gone sid=s1 - told 0 window(s), dropped 0"), 1);
  EXPECT_FALSE(s->Info().alive);

  // Nothing reads the emulator's answers any more: input that goes through it must not wait.
  EXPECT_FALSE(s->KeyPress({.k = "a"}));
  EXPECT_FALSE(s->KeyPress({.k = "F5", .alt = true}));
  s->Paste("late");
  ASSERT_TRUE(SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) { return em.MouseTracking(); }));
  s->Mouse({.x = 1, .y = 1, .b = "left", .k = ""});
  EXPECT_TRUE(s->ClearBuffer());  // Ctrl+L cannot reach the child
}

TEST_F(SessionTest, GridSizesAreBounded) {
  struct Case {
    std::string name;
    std::vector<ViewGrid> views;
    std::string front;  // the program in front
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {"huge", {{65535, 65535, 65535, false}}, "", {1000, 1000}},
      {"huge margin, no board", {{120, 40, INT_MAX, false}}, "", {120, 40}},
      {"huge margin on a board", {{120, 40, INT_MAX, false}}, "claude", {120, 1000}},
      {"board", {{120, 40, 40, false}}, "Claude.exe", {120, 80}},
      {"board at the bound", {{120, 990, 40, false}}, "claude", {120, 1000}},
      {"negative margin", {{120, 40, -3, false}}, "claude", {120, 40}},
      {"zero", {{0, 0, 0, false}}, "", {80, 24}},
      {"negative", {{-5, 30, 0, false}}, "", {80, 24}},
      {"smallest wins", {{200, 50, 0, false}, {100, 60, 10, false}}, "claude", {100, 60}},
      {"guests never size", {{2000, 2000, 0, true}}, "", {80, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Open();
    auto p = LastFake();
    if (!c.front.empty()) {
      p->SetForeground(c.front);
      Output(*s, *p, "$ ");
      ASSERT_TRUE(AdvanceUntil([&] { return s->BigBoardNow(); }));
    }
    std::vector<std::shared_ptr<FakeView>> views;
    for (const ViewGrid& g : c.views) {
      views.push_back(std::make_shared<FakeView>());
      s->AddView(views.back(), g);
    }
    EXPECT_EQ(s->GridSize(), c.want);
    const auto [cols, rows] = s->GridSize();
    EXPECT_EQ(SessionTestPeer::WithMaster(
                  *s, [](vt::Emulator& em) { return std::make_pair(em.Width(), em.Height()); }),
              c.want);
    if (c.want != std::make_pair(80, 24)) {
      ASSERT_FALSE(p->Resizes().empty());
      EXPECT_EQ(p->Resizes().back(), c.want);
      EXPECT_EQ(s->Dump().sizes.back(), (SizeMark{s->Dump().total, cols, rows}));
    } else {
      EXPECT_TRUE(p->Resizes().empty());
    }
    ASSERT_FALSE(mgr_->Close(s->ID()));
  }
}

TEST_F(SessionTest, GuestsWatchOnlyWhileAWindowDoes) {
  auto s = Open();
  auto p = LastFake();
  Manager::Subscription changes = mgr_->Changes();
  auto notices = [&] {
    int n = 0;
    while (changes.changes->TryRecv()) ++n;
    return n;
  };
  s->SetShared(true);
  EXPECT_FALSE(s->GuestOK());  // no window watches yet
  EXPECT_EQ(notices(), 1);
  EXPECT_EQ(Count("sess: shared sid=s1 true"), 1);
  s->SetShared(true);
  EXPECT_EQ(notices(), 0);

  auto guest = std::make_shared<FakeView>();
  auto window = std::make_shared<FakeView>();
  s->AddView(guest, {50, 10, 0, true});
  EXPECT_FALSE(s->GuestOK());
  EXPECT_EQ(notices(), 0);
  s->AddView(window, {100, 30, 0, false});
  EXPECT_TRUE(s->GuestOK());
  EXPECT_EQ(notices(), 1);
  EXPECT_TRUE(s->Info().shared);

  // Output signals every view once, however much comes.
  Output(*s, *p, "one");
  Output(*s, *p, "two");
  EXPECT_TRUE(guest->Signalled());
  EXPECT_TRUE(window->Signalled());
  EXPECT_FALSE(window->Signalled());

  s->DropView(window.get());
  EXPECT_FALSE(s->GuestOK());
  EXPECT_EQ(guest->Left(), 1);
  EXPECT_EQ(notices(), 1);
  s->AddView(window, {100, 30, 0, false});
  EXPECT_TRUE(s->GuestOK());
  s->SetShared(false);
  EXPECT_EQ(guest->Left(), 2);
  EXPECT_EQ(Count("sess: shared sid=s1 false"), 1);
  EXPECT_FALSE(s->Info().shared);

  // A dropped view is signalled no more.
  s->DropView(guest.get());
  (void)guest->Signalled();
  Output(*s, *p, "three");
  EXPECT_FALSE(guest->Signalled());
  EXPECT_TRUE(window->Signalled());
  changes.cancel();
}

TEST_F(SessionTest, LabelsFoldersAndTitles) {
  struct LabelCase {
    std::string in, want;
  };
  const LabelCase labels[] = {
      {"\ta  b", "a b"},
      {"  build  ", "build"},
      {"a\x01"
       "b\x7f"
       "c",
       "a b c"},
      {"line\nbreak\r\n", "line break"},
      {"서버\u3000로그", "서버 로그"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + " y", std::string(63, 'x')},
      {std::string(62, 'x') + " yz", std::string(62, 'x') + " y"},
      {std::string(64, 'x') + "한", std::string(64, 'x')},
      {std::string(60, 'x') + "한국어입니다", std::string(60, 'x') + "한국어입"},
      {" \t\x02 ", ""},
  };
  for (const LabelCase& c : labels) EXPECT_EQ(CleanLabel(c.in), c.want) << c.in;

  struct DirCase {
    std::string in, want;
  };
  const DirCase dirs[] = {
      {"file://PC/C:\\Users\\me", "C:\\Users\\me"},
      {"file://PC/home/x", "/home/x"},
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://host/%ED%95%9C", "/한"},
      {"file://PC/C:/Users", "C:/Users"},
      {"file://h/c:", "c:"},
      {"file://h/1:/x", "/1:/x"},
      {"file://h:22/srv?x=1#top", "/srv"},
      {"file://host", "file://host"},
      {"file://host/bad%zz", "file://host/bad%zz"},
      {"file://ho st/x", "file://ho st/x"},
      {"file://h:port/x", "file://h:port/x"},
      {"file://", "file://"},
      {"/plain/folder", "/plain/folder"},
      {"C:\\work", "C:\\work"},
  };
  for (const DirCase& c : dirs) EXPECT_EQ(DirFromReport(c.in), c.want) << c.in;

  auto s = Open(Program("", {}, "/start"));
  auto p = LastFake();
  EXPECT_EQ(s->Info().name, "start");
  Output(*s, *p, "\x1b]7;file://PC/C:\\work\\\x1b\\");
  EXPECT_EQ(s->Info().dir, "C:\\work\\");
  EXPECT_EQ(s->Info().name, "work");
  p->SetForeground("Vim");
  Output(*s, *p, "x");
  EXPECT_TRUE(AdvanceUntil([&] { return s->Info().name == "vim"; }));
  s->SetLabel("  my  logs ");
  EXPECT_EQ(s->Info().name, "my logs");
  EXPECT_EQ(Count("sess: label sid=s1 \"my logs\""), 1);
  s->SetLabel("");
  EXPECT_EQ(s->Info().name, "vim");
  Output(*s, *p, "\x1b]7;file://PC/\x1b\\");
  p->SetForeground("");
  Output(*s, *p, "x");
  EXPECT_TRUE(AdvanceUntil([&] { return s->Info().name == "셸 1"; })) << s->Info().name;
}

TEST_F(SessionTest, ClearBufferForgetsTheHistory) {
  auto s = Open();
  auto p = LastFake();
  auto window = std::make_shared<FakeView>();
  s->AddView(window, {60, 20, 0, false});
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\r\n";
  Output(*s, *p, lines);
  (void)window->Signalled();
  const int64_t total = s->Dump().total;

  ASSERT_FALSE(s->ClearBuffer());
  EXPECT_EQ(p->Sent(), "\x0c");
  EXPECT_EQ(s->BufGen(), 1);
  EXPECT_TRUE(window->Signalled());
  const RawDump d = s->Dump();
  EXPECT_EQ(d.total, total);
  EXPECT_EQ(d.start, total);
  EXPECT_EQ(d.b, "");
  EXPECT_EQ(d.sizes, (std::vector<SizeMark>{{d.sizes[0].at, 60, 20}}));
  EXPECT_LE(d.sizes[0].at, total);
  EXPECT_EQ(SessionTestPeer::Screen(*s).find_first_not_of('\n'), std::string::npos);
  EXPECT_EQ(
      SessionTestPeer::WithMaster(*s, [](vt::Emulator& em) { return em.GetScrollback()->Len(); }),
      0);

  Output(*s, *p, "again");
  EXPECT_EQ(s->Dump().b, "again");
  EXPECT_EQ(s->Dump().start, total);
}

TEST_F(SessionTest, DumpAndInfoJSON) {
  auto s = Open(Program("", {}, "/"));
  auto p = LastFake();
  Output(*s, *p, "hi\x1b[?1049h");
  Output(*s, *p, "\xff\x00x"sv);
  auto window = std::make_shared<FakeView>();
  s->AddView(window, {100, 30, 0, false});
  Output(*s, *p, "!");
  const RawDump d = s->Dump();
  EXPECT_EQ(RawDumpJSON(d),
            "{\"total\":14,\"start\":0,\"startAlt\":false,\"sizes\":[{\"at\":0,\"cols\":80,"
            "\"rows\":24},{\"at\":13,\"cols\":100,\"rows\":30}],\"cols\":100,\"rows\":30,"
            "\"b\":\"aGkbWz8xMDQ5aP8AeCE=\"}");
  EXPECT_EQ(
      InfoJSON(s->Info()),
      "{\"id\":\"s1\",\"name\":\"셸 1\",\"dir\":\"/\",\"cols\":100,\"rows\":30,\"alive\":true}");
  EXPECT_EQ(InfoJSON(Info{"s7", "a<b", "/x", 80, 24, false, true}),
            "{\"id\":\"s7\",\"name\":\"a\\u003cb\",\"dir\":\"/x\",\"cols\":80,\"rows\":24,"
            "\"alive\":false,\"shared\":true}");
}

}  // namespace
}  // namespace vantrel::sess
