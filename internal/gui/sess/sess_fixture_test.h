// What the session package's tests share: a stand-in terminal that plays a child from the test
// and records what the child is sent, a small view handle, a manager on a virtual clock whose
// sessions run on stand-ins or on real terminals, and a look inside a session.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/logger.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/session.h"

namespace vantrel::sess {

// A terminal whose child is the test: Emit hands bytes to the session's reader as the child's
// output, Sent is everything the session wrote to the child.
class FakePty final : public pty::Pty, public pty::Releaser {
 public:
  // Release hands out a ticket naming this stand-in by its number (refused when `refuse`).
  explicit FakePty(int number = 0, bool refuse = false) : number_(number), refuse_(refuse) {}
  int Number() const { return number_; }
  base::Result<pty::Ticket> Release() override {
    std::lock_guard lock(mu_);
    if (refuse_) return base::Fail(base::NewError("this one stays"));
    if (released_ || closed_) return base::Fail(pty::kErrClosed);
    released_ = true;
    closed_ = true;
    cv_.notify_all();
    return pty::Ticket{number_, number_, 1, 1};
  }
  bool Released() override {
    std::lock_guard lock(mu_);
    return released_;
  }

  void Emit(std::string_view bytes) {
    std::lock_guard lock(mu_);
    out_.append(bytes);
    cv_.notify_all();
  }
  std::string Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void ClearSent() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }
  // Every write from now on fails, as writes to a child that is gone do.
  void FailWrites() { fail_writes_.store(true); }
  void SetForeground(std::string name) {
    std::lock_guard lock(mu_);
    fg_ = std::move(name);
  }
  std::vector<std::pair<int, int>> Resizes() const {
    std::lock_guard lock(mu_);
    return resizes_;
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  base::Error Resize(int cols, int rows) override {
    std::lock_guard lock(mu_);
    resizes_.emplace_back(cols, rows);
    return {};
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string Foreground() override {
    std::lock_guard lock(mu_);
    return closed_ ? "" : fg_;
  }
  pid_t ForegroundPgid() override { return 0; }
  std::string TTY() const override { return ""; }
  pid_t Pid() const override { return 1; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || closed_; });
    if (out_.empty()) return base::Fail(pty::kErrClosed);
    const size_t n = std::min(p.size(), out_.size());
    std::copy_n(out_.begin(), n, p.begin());
    out_.erase(0, n);
    return n;
  }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    if (fail_writes_.load()) return pty::kErrClosed;
    std::lock_guard lock(mu_);
    if (closed_) return pty::kErrClosed;
    sent_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string sent_;
  std::string fg_;
  std::vector<std::pair<int, int>> resizes_;
  bool closed_ = false;
  bool released_ = false;
  std::atomic<bool> fail_writes_{false};
  const int number_;
  const bool refuse_;
};

// A window's view as the session sees it.
class FakeView final : public ViewHandle {
 public:
  std::shared_ptr<Eye> Notify() const override { return eye_; }
  void Leave() override { left_.fetch_add(1); }
  int Left() const { return left_.load(); }
  // Takes the pending signal, if any.
  bool Signalled() { return eye_->TryRecv().has_value(); }

 private:
  std::shared_ptr<Eye> eye_ = std::make_shared<Eye>(1);
  std::atomic<int> left_{0};
};

// Reads a session's insides under its lock.
class SessionTestPeer {
 public:
  static std::string Screen(Session& s) {
    std::lock_guard lock(s.mu_);
    return s.em_->String();
  }
  static int64_t Total(Session& s) {
    std::lock_guard lock(s.mu_);
    return s.raw_.Total();
  }
  // The alternate-screen mark of the chunk holding the newest byte, and whether that chunk
  // switched screens.
  static RawLog::TailResult Tail(Session& s, int64_t n) {
    std::lock_guard lock(s.mu_);
    return s.raw_.TailAlt(n);
  }
  static Keyboard::State Keys(Session& s) { return s.kb_->Snapshot(); }
  static pty::Pty& Terminal(Session& s) { return *s.pty_; }
  template <typename F>
  static auto WithMaster(Session& s, F f) {
    std::lock_guard lock(s.mu_);
    return f(*s.em_);
  }
};

// A folder of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sess-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Options Program(std::string cmd, std::vector<std::string> args, std::string dir = "") {
  Options o;
  o.cmd = std::move(cmd);
  o.args = std::move(args);
  o.dir = std::move(dir);
  return o;
}

// A manager on a virtual clock whose log lines are kept.
class SessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(std::make_shared<const base::Logger>("", sink_));
    mgr_ = Manager::New(Deps());
  }
  // What the test's managers run on: the virtual clock; stand-ins numbered from 1 (or real
  // terminals); a ticket adopted as a new stand-in with the ticket's number.
  Manager::Deps Deps() {
    Manager::Deps deps;
    deps.clock = &clock_;
    deps.start = [this](const pty::Config& cfg) -> base::Result<std::shared_ptr<pty::Pty>> {
      std::lock_guard lock(mu_);
      configs_.push_back(cfg);
      if (real_) return pty::Start(AwayFromHome(cfg));
      if (cfg.cmd == "/no/such/program") {
        return base::Fail(
            base::Errorf("pty: %q 를 못 찾았다: %w", cfg.cmd, base::NewError("no such file")));
      }
      const int n = static_cast<int>(fakes_.size()) + 1;
      fakes_.push_back(std::make_shared<FakePty>(n, refuse_.contains(n)));
      return std::shared_ptr<pty::Pty>(fakes_.back());
    };
    deps.adopt = [this](const pty::Ticket& t, pid_t) -> base::Result<std::shared_ptr<pty::Pty>> {
      std::lock_guard lock(mu_);
      adopted_.push_back(std::make_shared<FakePty>(t.master));
      return std::shared_ptr<pty::Pty>(adopted_.back());
    };
    return deps;
  }
  void TearDown() override {
    mgr_->CloseAll();
    for (const auto& s : opened_) {
      EXPECT_TRUE(s->Dead().WaitFor(base::testwait::kPatience)) << s->ID() << " never ended";
    }
    opened_.clear();
    SetLogger(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Sessions run real programs on real terminals from now on.
  void UseRealTerminals() { real_ = true; }

  // A real terminal's shell runs in a home of the test's own, so that no start-up file of the
  // machine's user is read (one that stalls, or waits on a lock a killed shell left, would stall
  // the test).
  pty::Config AwayFromHome(pty::Config cfg) {
    if (cfg.env.empty()) {
      for (char** e = environ; *e != nullptr; ++e) cfg.env.emplace_back(*e);
    }
    for (const std::string& c : {"HOME=" + home_.string(), std::string("HISTFILE=/dev/null")}) {
      const std::string name = c.substr(0, c.find('=') + 1);
      std::erase_if(cfg.env, [&](const std::string& e) { return e.starts_with(name); });
      cfg.env.push_back(c);
    }
    return cfg;
  }

  std::shared_ptr<Session> Open(Options o = {}) {
    auto s = mgr_->Open(o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (!s) return nullptr;
    opened_.push_back(*s);
    return *s;
  }
  std::shared_ptr<FakePty> Fake(size_t i) {
    std::lock_guard lock(mu_);
    return fakes_.at(i);
  }
  std::shared_ptr<FakePty> LastFake() {
    std::lock_guard lock(mu_);
    return fakes_.back();
  }
  // Plays output from the child and waits until the session has taken it.
  void Output(Session& s, FakePty& p, std::string_view bytes) {
    const int64_t want = SessionTestPeer::Total(s) + static_cast<int64_t>(bytes.size());
    p.Emit(bytes);
    ASSERT_TRUE(base::testwait::Eventually([&] { return SessionTestPeer::Total(s) == want; }));
  }
  // Moves the virtual clock on, a foreground check at a time, until pred holds.
  template <typename F>
  bool AdvanceUntil(F pred) {
    return base::testwait::Eventually([&] {
      if (pred()) return true;
      clock_.Advance(kForegroundDelay);
      return pred();
    });
  }
  // Waits until the screen shows text.
  bool ScreenShows(Session& s, std::string_view text) {
    return base::testwait::Eventually(
        [&] { return SessionTestPeer::Screen(s).find(text) != std::string::npos; });
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(l.message);
    return out;
  }
  int Count(std::string_view message) const {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.message == message ? 1 : 0;
    return n;
  }

  base::VirtualClock clock_;
  const std::filesystem::path home_ = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sess-home-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()) != nullptr ? tmpl : "/nonexistent");
  }();
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::shared_ptr<Manager> mgr_;
  std::mutex mu_;
  std::vector<pty::Config> configs_;
  std::vector<std::shared_ptr<FakePty>> fakes_;
  std::vector<std::shared_ptr<FakePty>> adopted_;
  std::set<int> refuse_;  // numbers of the stand-ins that refuse to be released
  std::atomic<bool> real_{false};
  std::vector<std::shared_ptr<Session>> opened_;
};

}  // namespace vantrel::sess
