// An X server of a test's (or a benchmark's) own: Xvfb on the first free display.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/proc/proc.h"

namespace vantrel::rdinput::rdinput_testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size; display() is empty when it did not start,
  // and why() says why.
  explicit Xvfb(int width = 1024, int height = 768) {
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "no pipe for Xvfb";
      return;
    }
    base::proc::DetachedOptions options;
    options.stdout_fd = fds[1];
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd: Xvfb picks a free display and writes its number once it accepts clients.
    auto server = base::proc::SpawnDetached(
        {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
        options);
    close(fds[1]);
    if (!server) {
      close(fds[0]);
      why_ = "Xvfb cannot be started: " + server.error().Message();
      return;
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
      return;
    }
    display_ = ":" + number;
  }

  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }

  // Ends the server, as a crash or a log-out would.
  void Stop() {
    if (!server_) return;
    kill(server_->Pid(), SIGTERM);
    (void)server_->Wait();
    server_.reset();
  }

 private:
  std::optional<base::proc::Detached> server_;
  std::string display_;
  std::string why_;
};

}  // namespace vantrel::rdinput::rdinput_testing
