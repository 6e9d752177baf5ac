// Replays each recorded program output of the corpus into our emulator and into libvterm at
// 80x24 and compares the text of the screens row by row, and the cursor position, at many points
// along the way.
#include <gtest/gtest.h>
#include <vterm.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "term/vt/drain_testing.h"
#include "term/vt/emulator.h"

namespace vantrel::vt {
namespace {

constexpr int kCols = 80;
constexpr int kRows = 24;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

class Ours {
 public:
  // Programs ask questions (cursor position, attributes); the answers are read and dropped.
  Ours() : e_(kCols, kRows) {}
  void Feed(std::string_view bytes) { (void)e_->WriteString(bytes); }
  std::vector<std::string> Rows() const { return SplitLines(e_->String()); }
  Point Cursor() const { return e_->CursorPosition(); }

 private:
  vt_testing::DrainedEmulator e_;
};

class Reference {
 public:
  Reference() : vt_(vterm_new(kRows, kCols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(
        vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Reference() { vterm_free(vt_); }
  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  Point Cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return Point{pos.col, pos.row};
  }
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int r = 0; r < kRows; ++r) {
      std::string row;
      for (int c = 0; c < kCols; ++c) {
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) continue;
        if (cell.chars[0] == 0) {
          row += ' ';
          continue;
        }
        if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;  // second half of a wide cell
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          base::text::AppendRune(row, static_cast<char32_t>(cell.chars[i]));
        }
        if (cell.width > 1) c += cell.width - 1;
      }
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    return rows;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, ScreenTextMatchesTheReference) {
  const std::string name = GetParam();
  const std::string bytes = ReadFile(std::filesystem::path(VT_CORPUS_DIR) / name);
  ASSERT_FALSE(bytes.empty()) << name;
  // Checkpoints: before every escape sequence (both parsers are between sequences there, and
  // our emulator has flushed any pending cluster), so that a full-screen program's frames are
  // compared as they are drawn, not only the main screen it leaves behind; and the end.
  std::vector<size_t> cuts;
  for (size_t at = bytes.find('\x1b', 1); at != std::string::npos;
       at = bytes.find('\x1b', at + 1)) {
    cuts.push_back(at);
  }
  cuts.push_back(bytes.size());
  Ours ours;
  Reference ref;
  size_t done = 0;
  std::string diff;
  int differing = 0;
  for (size_t cut : cuts) {
    const std::string_view part = std::string_view(bytes).substr(done, cut - done);
    ours.Feed(part);
    ref.Feed(part);
    done = cut;
    const std::vector<std::string> a = ours.Rows();
    const std::vector<std::string> b = ref.Rows();
    ASSERT_EQ(a.size(), b.size());
    if (ours.Cursor() != ref.Cursor()) {
      ++differing;
      if (differing <= 5) {
        diff += "at byte " + std::to_string(cut) + ", cursor ours " + ours.Cursor().String() +
                " ref " + ref.Cursor().String() + "\n";
      }
    }
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] == b[i]) continue;
      ++differing;
      if (differing <= 5) {
        diff += "at byte " + std::to_string(cut) + ", row " + std::to_string(i) +
                "\n  ours: " + a[i] + "\n  ref:  " + b[i] + "\n";
      }
    }
  }
  EXPECT_EQ(differing, 0) << name << "\n" << diff;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(VT_CORPUS_DIR)) {
    if (entry.path().extension() == ".bin") out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Recorded, Corpus, testing::ValuesIn(CorpusFiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param.substr(0, info.param.size() - 4);
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace vantrel::vt
