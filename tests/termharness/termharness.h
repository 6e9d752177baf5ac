// A terminal for the tests of the terminal UIs: a program run on a pseudo-terminal, its output fed
// into our emulator of the same size, keys typed as a terminal sends them, a wait until the screen
// is still, and the screen read as text or as rendered rows for comparison with golden files.
//
//   auto term = termharness::Term::Start({.program = VANTREL_BIN,
//                                         .args = {"config", "--config", dir}});
//   ASSERT_TRUE(term) << term.error().Message();
//   (*term)->Settle();
//   (*term)->Key(vt::kKeyDown);
//   (*term)->Settle();
//   termharness::ExpectScreen(TESTDATA, "main_80x24", **term);
//
// Goldens are rewritten with VANTREL_UPDATE_GOLDEN=1 (base/golden_test.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "internal/gui/pty/pty.h"
#include "term/vt/emulator.h"
#include "term/vt/input.h"

namespace vantrel::termharness {

using Millis = std::chrono::milliseconds;

struct Options {
  std::string program;            // the executable, by path
  std::vector<std::string> args;  // its arguments, without the program itself
  int cols = 80;
  int rows = 24;
  // Variables ("NAME=value") set beside ours; COLORTERM=truecolor and TERM=xterm-256color are
  // always set.
  std::vector<std::string> env;
  std::string dir;  // the starting folder; empty: ours
};

class Term {
 public:
  // Starts the program on a new terminal of the given size and begins reading its output.
  static base::Result<std::unique_ptr<Term>> Start(Options o);
  // Ends the program (and everything it started) if it still runs.
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Typing. Bytes exactly as given.
  void Type(std::string_view bytes);
  // One key as the emulator encodes it in the modes the program set (application cursor keys
  // included): a character, or one of vt's key codes (vt::kKeyF2, vt::kKeyUp, vt::kKeyEnter...).
  void Key(char32_t code, vt::KeyMod mod = 0);
  // Text typed a character at a time, each as its own key press.
  void Text(std::string_view utf8);
  // Changes the terminal's size (the program gets SIGWINCH) and the emulator's.
  void Resize(int cols, int rows);

  // Waiting. Until no output has come for `quiet` (and at least `quiet` has passed since the
  // call), at most `limit`; false when the output never went quiet.
  bool Settle(Millis quiet = Millis(300), Millis limit = Millis(20000));
  // Until the screen's text holds `text`, at most `limit`; then waits for the screen to settle.
  bool WaitFor(std::string_view text, Millis limit = Millis(20000));
  // Until pred(screen text) is true, at most `limit`.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred, Millis limit = Millis(20000));
  // Until the program has ended and its output is read, at most `limit`; its exit status, 128 +
  // the signal for one ended by a signal, -1 when it had not ended.
  int Wait(Millis limit = Millis(20000));
  bool Ended() const;

  // The screen as it stands. Its text: each row without trailing blanks, joined by line feeds.
  std::string Screen() const;
  // One row's text (trailing blanks dropped).
  std::string Row(int y) const;
  // The shown screen's rows as terminal output (styles as SGR), with ESC written as "\e" so that
  // golden files stay readable; trailing empty rows dropped.
  std::vector<std::string> Rendered() const;
  std::string RenderedRow(int y) const;
  // Every byte the program wrote so far.
  std::string Output() const;
  // Bytes written since the last call (or since the start), for measuring redraws.
  size_t TakeOutputCount();
  bool AltScreen() const;
  bool CursorHidden() const;
  vt::Point Cursor() const;
  // Access to the emulator under the harness's lock.
  void WithEmulator(const std::function<void(const vt::Emulator&)>& f) const;

 private:
  Term() = default;
  void ReadLoop();
  void ReplyLoop();

  std::shared_ptr<pty::Pty> pty_;
  std::unique_ptr<vt::Emulator> emu_;
  std::string status_file_;
  std::string tmp_dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  size_t counted_ = 0;
  std::chrono::steady_clock::time_point last_output_;
  bool ended_ = false;
  std::thread reader_;
  std::thread replier_;
};

// The screen's text compared with the golden file dir/name.txt.
void ExpectScreen(const std::filesystem::path& dir, const std::string& name, const Term& term);
// The rendered rows compared with the golden file dir/name.ansi.
void ExpectRendered(const std::filesystem::path& dir, const std::string& name, const Term& term);

}  // namespace vantrel::termharness
