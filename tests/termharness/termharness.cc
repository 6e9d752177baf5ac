#include "tests/termharness/termharness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/golden_test.h"
#include "term/vt/snapshot.h"

extern char** environ;

namespace vantrel::termharness {

namespace {

std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// The first code point of s and its length in bytes (a stray byte counts as one).
std::pair<char32_t, size_t> DecodeOne(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, n};
}

}  // namespace

base::Result<std::unique_ptr<Term>> Term::Start(Options o) {
  std::unique_ptr<Term> t(new Term());
  char tmpl[] = "/tmp/termharness_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Fail(base::Errorf("termharness: no temporary folder"));
  t->tmp_dir_ = tmpl;
  t->status_file_ = t->tmp_dir_ + "/status";

  // The program runs under a shell that only notes its exit status, as the pty does not tell it.
  pty::Config cfg;
  cfg.cmd = "/bin/sh";
  cfg.args = {"-c", "f=$1; shift; \"$@\"; echo $? >\"$f\"", "sh", t->status_file_, o.program};
  cfg.args.insert(cfg.args.end(), o.args.begin(), o.args.end());
  cfg.dir = o.dir;
  cfg.cols = o.cols;
  cfg.rows = o.rows;
  std::vector<std::string> env = o.env;
  env.emplace_back("COLORTERM=truecolor");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('=') + 1);
    bool given = false;
    for (const std::string& g : env) given = given || g.starts_with(key);
    if (!given) env.emplace_back(entry);
  }
  cfg.env = pty::ChildEnv(env, "", "xterm-256color");

  t->emu_ = std::make_unique<vt::Emulator>(o.cols, o.rows);
  t->last_output_ = std::chrono::steady_clock::now();
  auto p = pty::Start(cfg);
  if (!p) {
    std::filesystem::remove_all(t->tmp_dir_);
    return base::Fail(p.error());
  }
  t->pty_ = *p;
  t->reader_ = std::thread([raw = t.get()] { raw->ReadLoop(); });
  t->replier_ = std::thread([raw = t.get()] { raw->ReplyLoop(); });
  return t;
}

Term::~Term() {
  if (pty_) (void)pty_->Close();
  if (reader_.joinable()) reader_.join();
  emu_->Close();
  if (replier_.joinable()) replier_.join();
  if (!tmp_dir_.empty()) std::filesystem::remove_all(tmp_dir_);
}

void Term::ReadLoop() {
  uint8_t buf[16384];
  while (true) {
    auto n = pty_->Read(buf);
    std::lock_guard lk(mu_);
    if (!n) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    const std::span<const uint8_t> got(buf, *n);
    output_.append(reinterpret_cast<const char*>(buf), *n);
    (void)emu_->Write(got);
    last_output_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
}

// What the emulator answers (replies to queries, and the keys Key encodes) goes to the program.
void Term::ReplyLoop() {
  uint8_t buf[4096];
  while (true) {
    auto n = emu_->Read(buf);
    if (!n) return;
    if (pty_->Write(std::span<const uint8_t>(buf, *n))) {
      // The program has gone; keep draining so that the emulator never waits on us.
      continue;
    }
  }
}

void Term::Type(std::string_view bytes) {
  (void)pty_->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Term::Key(char32_t code, vt::KeyMod mod) {
  vt::KeyPressEvent k;
  k.code = code;
  k.mod = mod;
  if (code >= 0x20 && code < vt::kKeyExtended && code != 0x7F && mod == 0) {
    std::string text;
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      text += static_cast<char>(0xE0 | (code >> 12));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (code >> 18));
      text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
    k.text = text;
  }
  // The encoding reads the modes under the lock; the reply loop carries the bytes on without it.
  std::lock_guard lk(mu_);
  emu_->SendKey(k);
}

void Term::Text(std::string_view utf8) {
  while (!utf8.empty()) {
    auto [cp, n] = DecodeOne(utf8);
    Key(cp);
    utf8.remove_prefix(n);
  }
}

void Term::Resize(int cols, int rows) {
  std::lock_guard lk(mu_);
  emu_->Resize(cols, rows);
  (void)pty_->Resize(cols, rows);
}

bool Term::Settle(Millis quiet, Millis limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  std::unique_lock lk(mu_);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto still_since = std::max(last_output_, start);
    if (now - still_since >= quiet) return true;
    if (now >= end) return false;
    cv_.wait_until(lk, std::min(still_since + quiet, end));
  }
}

bool Term::WaitUntil(const std::function<bool(const std::string&)>& pred, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  while (!pred(emu_->String())) {
    if (ended_) return pred(emu_->String());
    if (cv_.wait_until(lk, end) == std::cv_status::timeout) return pred(emu_->String());
  }
  return true;
}

bool Term::WaitFor(std::string_view text, Millis limit) {
  const bool ok = WaitUntil(
      [&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  Settle(Millis(100));
  return ok;
}

int Term::Wait(Millis limit) {
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return ended_; })) return -1;
  }
  // The shell writes the status just after the program ends; the output ends once the shell has.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(status_file_);
    int status = -1;
    if (in >> status) return status;
    std::this_thread::sleep_for(Millis(10));
  }
  return -1;
}

bool Term::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string Term::Screen() const {
  std::lock_guard lk(mu_);
  return emu_->String();
}

std::string Term::Row(int y) const {
  const std::string s = Screen();
  size_t at = 0;
  for (int i = 0; i < y; ++i) {
    at = s.find('\n', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return s.substr(at, s.find('\n', at) - at);
}

std::vector<std::string> Term::Rendered() const {
  vt::ScreenSnaps snaps;
  {
    std::lock_guard lk(mu_);
    snaps = emu_->SnapScreens();
  }
  std::vector<std::string> rows;
  for (const std::string& line : snaps.alt_screen ? snaps.alt.lines : snaps.main.lines) {
    rows.push_back(Escaped(line));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::string Term::RenderedRow(int y) const {
  const std::vector<std::string> rows = Rendered();
  return y >= 0 && static_cast<size_t>(y) < rows.size() ? rows[static_cast<size_t>(y)] : "";
}

std::string Term::Output() const {
  std::lock_guard lk(mu_);
  return output_;
}

size_t Term::TakeOutputCount() {
  std::lock_guard lk(mu_);
  const size_t n = output_.size() - counted_;
  counted_ = output_.size();
  return n;
}

bool Term::AltScreen() const {
  std::lock_guard lk(mu_);
  return emu_->IsAltScreen();
}

bool Term::CursorHidden() const {
  std::lock_guard lk(mu_);
  return emu_->CursorHidden();
}

vt::Point Term::Cursor() const {
  std::lock_guard lk(mu_);
  return emu_->CursorPosition();
}

void Term::WithEmulator(const std::function<void(const vt::Emulator&)>& f) const {
  std::lock_guard lk(mu_);
  f(*emu_);
}

void ExpectScreen(const std::filesystem::path& dir, const std::string& name, const Term& term) {
  base::ExpectGoldenFile(dir, name + ".txt", term.Screen() + "\n");
}

void ExpectRendered(const std::filesystem::path& dir, const std::string& name, const Term& term) {
  std::string text;
  for (const std::string& row : term.Rendered()) text += row + "\n";
  base::ExpectGoldenFile(dir, name + ".ansi", text);
}

}  // namespace vantrel::termharness
