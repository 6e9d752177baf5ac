// An X server of a test's (or a benchmark's) own: Xvfb on the first free display.
//
// The display number is claimed machine-wide first, with a lock on /tmp/.vantrel-display-N.lock
// held while the server runs (the lab's shell helper xvfb_up claims it the same way): Xvfb finds
// a display free by its abstract socket, and a lab host's network namespace has abstract sockets
// of its own, so every Xvfb started in one finds :0 free. Two servers on one number compile their
// keymaps into one file (/var/lib/xkb/server-N.xkm), and one of them dies of it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc/proc.h"

namespace vantrel::rdinput::rdinput_testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size (and these further arguments); display() is
  // empty when it did not start, and why() says why.
  explicit Xvfb(int width = 1024, int height = 768, std::vector<std::string> extra = {})
      : Xvfb(width, height, std::move(extra), 0) {}

  // The same on the first free display from `first` up (0: the first free one). A number is
  // free when nobody holds its claim and its server comes up: one that claims nothing may have
  // it on this machine (a desktop's :0, say).
  Xvfb(int width, int height, std::vector<std::string> extra, int first)
      : screen_(std::to_string(width) + "x" + std::to_string(height) + "x24"),
        extra_(std::move(extra)) {
    // From 20 up: what starts Xvfb without a claim takes the lowest numbers.
    if (first == 0) first = 20;
    for (int d = first; d < first + 180; ++d) {
      if (!Claim(d)) continue;
      if (Start(":" + std::to_string(d))) return;
      Unclaim();
      if (why_ != kEnded) return;
    }
    if (why_.empty()) why_ = "no display number was free for Xvfb";
  }

  // Starts the server again on the same display, as after a crash; false when it did not.
  bool Restart() {
    Stop();
    return Start(display_);
  }

  ~Xvfb() {
    Stop();
    Unclaim();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }
  // The server's process, 0 when none runs.
  pid_t pid() const { return server_ ? server_->Pid() : 0; }

  // Ends the server, as a crash or a log-out would.
  void Stop() {
    if (!server_) return;
    kill(server_->Pid(), SIGTERM);
    (void)server_->Wait();
    server_.reset();
  }

 private:
  static constexpr std::string_view kNotStarted = "Xvfb did not start";
  static constexpr std::string_view kEnded = "Xvfb ended before it named its display";

  // Takes the claim on display number d; false when another holds it.
  bool Claim(int d) {
    const std::string path = "/tmp/.vantrel-display-" + std::to_string(d) + ".lock";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    claim_fd_ = fd;
    return true;
  }
  void Unclaim() {
    if (claim_fd_ < 0) return;
    close(claim_fd_);
    claim_fd_ = -1;
  }

  bool Start(const std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe for Xvfb";
      return false;
    }
    base::proc::DetachedOptions options;
    options.stdout_fd = fds[1];
    // -displayfd: Xvfb writes the display's number once it accepts clients.
    std::vector<std::string> argv = {"Xvfb", display};
    for (const char* a : {"-displayfd", "1", "-screen", "0"}) argv.push_back(a);
    argv.push_back(screen_);
    for (const char* a : {"-nolisten", "tcp", "-noreset"}) argv.push_back(a);
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    auto server = base::proc::SpawnDetached(argv, options);
    close(fds[1]);
    if (!server) {
      close(fds[0]);
      why_ = "Xvfb cannot be started: " + server.error().Message();
      return false;
    }
    server_.emplace(std::move(*server));
    std::string number;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    char c;
    ssize_t got = -1;
    // Generous: a loaded machine running the sanitizers starts it slowly.
    while (poll(&p, 1, 30'000) == 1 && (got = read(fds[0], &c, 1)) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      // The pipe's end: the server ended (its display taken, say); else it is still starting.
      why_ = got == 0 ? kEnded : kNotStarted;
      Stop();
      return false;
    }
    display_ = ":" + number;
    return true;
  }

  const std::string screen_;
  const std::vector<std::string> extra_;
  std::optional<base::proc::Detached> server_;
  std::string display_;
  std::string why_;
  int claim_fd_ = -1;
};

}  // namespace vantrel::rdinput::rdinput_testing
