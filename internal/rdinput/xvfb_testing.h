// An X server of a test's (or a benchmark's) own: Xvfb on the first free display.
#pragma once

#include <poll.h>
#include <signal.h>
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

  // The same on the first free display from `first` up (0: the first free one), with a few
  // tries when it is not 0.
  Xvfb(int width, int height, std::vector<std::string> extra, int first)
      : screen_(std::to_string(width) + "x" + std::to_string(height) + "x24"),
        extra_(std::move(extra)) {
    if (first == 0) {
      Start("");
      return;
    }
    for (int d = first; d < first + 20; ++d) {
      if (Start(":" + std::to_string(d))) return;
    }
  }

  // Starts the server again on the same display, as after a crash; false when it did not.
  bool Restart() {
    Stop();
    return Start(display_);
  }

  ~Xvfb() { Stop(); }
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
  // display empty: the first free one.
  bool Start(const std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe for Xvfb";
      return false;
    }
    base::proc::DetachedOptions options;
    options.stdout_fd = fds[1];
    // -displayfd: Xvfb picks a free display (or takes the one given) and writes its number once
    // it accepts clients.
    std::vector<std::string> argv = {"Xvfb"};
    if (!display.empty()) argv.push_back(display);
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
    // Generous: a loaded machine running the sanitizers starts it slowly.
    while (poll(&p, 1, 30'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not start";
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
};

}  // namespace vantrel::rdinput::rdinput_testing
