// What the tests on an X server of their own share: Xvfb with openbox, programs on it whose
// output is read line by line, and windows of the test client (screenctl_testclient, whose path
// the including test defines as SCREENCTL_TESTCLIENT), which paint known colours and record
// the events that reach them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/proc/proc.h"
#include "internal/rdinput/xvfb_testing.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

#ifndef SCREENCTL_TESTCLIENT
#error "SCREENCTL_TESTCLIENT names the test client program"
#endif

extern char** environ;

namespace vantrel::screenctl::screenctl_testing {

using base::testwait::Eventually;

// Our environment with these entries put in.
inline std::vector<std::string> Env(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || s.substr(0, s.find('=')) == key;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// A program of the test's own on the display, its standard output read line by line.
class Program {
 public:
  Program(const std::string& display, std::vector<std::string> argv,
          std::vector<std::string> env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    base::proc::DetachedOptions options;
    env.push_back("DISPLAY=" + display);
    options.env = Env(env);
    options.stdout_fd = fds[1];
    auto spawned = base::proc::SpawnDetached(argv, options);
    close(fds[1]);
    fd_ = fds[0];
    if (spawned) process_.emplace(std::move(*spawned));
  }
  ~Program() { Stop(); }

  void Stop() {
    if (process_) {
      kill(process_->Pid(), SIGTERM);
      (void)process_->Wait();
      process_.reset();
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Every line written so far, waiting up to the patience for at least n of them.
  std::vector<std::string> Lines(size_t n = 0,
                                 std::chrono::milliseconds patience = base::testwait::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      ReadSome(lines_.size() >= n ? 0 : 50);
      if (lines_.size() >= n || std::chrono::steady_clock::now() > deadline) return lines_;
    }
  }
  // The lines after the first skip.
  std::vector<std::string> LinesAfter(size_t skip, size_t n) {
    std::vector<std::string> all = Lines(skip + n);
    return std::vector<std::string>(all.begin() + ptrdiff_t(std::min(skip, all.size())), all.end());
  }

 private:
  void ReadSome(int wait_ms) {
    if (fd_ < 0) return;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    while (poll(&p, 1, wait_ms) == 1) {
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      partial_.append(buf, size_t(n));
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      wait_ms = 0;
    }
  }

  std::optional<base::proc::Detached> process_;
  int fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// One window of the test client.
class Client {
 public:
  Client(const std::string& display, std::vector<std::string> args,
         std::chrono::milliseconds patience = base::testwait::kPatience) {
    args.insert(args.begin(), SCREENCTL_TESTCLIENT);
    program_ = std::make_unique<Program>(display, args);
    std::vector<std::string> lines = program_->Lines(1, patience);
    if (!lines.empty() && lines[0].starts_with("ready ")) id_ = std::stoull(lines[0].substr(6));
  }
  uint64_t id() const { return id_; }
  // The events recorded since the window was ready, waiting for at least n.
  std::vector<std::string> Events(size_t n = 0) { return program_->LinesAfter(1, n); }
  void Stop() { program_->Stop(); }

 private:
  std::unique_ptr<Program> program_;
  uint64_t id_ = 0;
};

// Xvfb with openbox, shared by the tests.
struct Desktop {
  rdinput::rdinput_testing::Xvfb server{1920, 1080};
  std::string home;
  std::unique_ptr<Program> wm;
  std::string why;

  Desktop() {
    if (server.display().empty()) {
      why = server.why();
      return;
    }
    char dir[] = "/tmp/screenctl-home-XXXXXX";
    home = mkdtemp(dir);
    if (base::proc::LookPath("openbox").has_value() == false) {
      why = "openbox is not installed";
      return;
    }
    wm = std::make_unique<Program>(
        server.display(), std::vector<std::string>{"openbox", "--sm-disable"},
        std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                 "XDG_CACHE_HOME=" + home + "/.cache"});
    // Ready once it has claimed the screen and said so on the root window.
    Display* dpy = XOpenDisplay(server.display().c_str());
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = Eventually([&] {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                         &n, &after, &data);
      if (data) XFree(data);
      return n == 1;
    });
    XCloseDisplay(dpy);
    if (!up) {
      why = "openbox did not start";
      return;
    }
    // It says it is there a moment before it takes the windows mapped: a window it misses then
    // is never managed. It is ready once a window shows up through it.
    const bool managing = Eventually([&] {
      Client probe(server.display(), {"--title", "probe"}, std::chrono::milliseconds(500));
      return probe.id() != 0;
    });
    if (!managing) why = "openbox does not manage windows";
  }
  ~Desktop() {
    wm.reset();
    server.Stop();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

inline std::string RunX(const std::string& display, std::vector<std::string> argv) {
  base::proc::Options options;
  options.argv = std::move(argv);
  options.env = Env({"DISPLAY=" + display});
  options.timeout = std::chrono::seconds(20);
  base::proc::Outcome out = base::proc::Run(base::Background(), options);
  EXPECT_TRUE(out.Ok()) << out.Failure().Message();
  return out.stdout_data;
}

}  // namespace vantrel::screenctl::screenctl_testing
