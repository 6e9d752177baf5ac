// The daemon benches' processes: programs started with standard error read line by line, and the
// development control server with one account.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "internal/daemon/client/client.h"

extern char** environ;

namespace vantrel::benchdaemon {

// A started program with standard error on a pipe we read line by line.
class Started {
 public:
  Started(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    err_ = err[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads standard error until a line holds `what` (true), or it ends or 30 s pass.
  bool WaitFor(const std::string& what, std::optional<std::string>* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) {
          if (found) *found = line;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads standard error until a line holds `what`: that line, or nullopt when it ends or 30 s
  // pass.
  std::optional<std::string> LineWith(const std::string& what) {
    std::optional<std::string> found;
    (void)WaitFor(what, &found);
    return found;
  }
  // SIGTERM to exit: the time it took and the exit status. Standard error is no longer read, so
  // a copy to it cannot hold the stop up.
  std::pair<double, int> TimedStop() {
    close(err_);
    err_ = -1;
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  // Ends it with SIGTERM; its exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
};

// Starts vantrel-control on loopback with its data in `data`; the URL it serves, or "".
inline std::string StartControl(base::http::testing::Peer& server, const std::string& control_bin,
                                const std::string& data) {
  if (!server.Start({control_bin, "--data", data, "--listen", "127.0.0.1:0", "--signup",
                     "--password-cost", "1000", "--log-level", "warn"})) {
    return "";
  }
  while (auto line = server.ReadLine(std::chrono::seconds(30))) {
    if (line->starts_with("listening on ")) return line->substr(13);
  }
  return "";
}

// Signs an account up and in; its token, or nullopt.
inline std::optional<std::string> SignUp(const std::string& url, const std::string& email,
                                         const std::string& password) {
  base::http::Client http;
  base::http::Request req;
  req.method = "POST";
  req.url = *base::http::URL::Parse(url + "/v1/signup");
  req.body = R"({"email":")" + email + R"(","password":")" + password + R"("})";
  req.header.Set("Content-Type", "application/json");
  auto resp = http.Do(std::move(req));
  if (!resp || resp->status != 201) return std::nullopt;
  client::Client api(url);
  auto token = api.Login(base::Background(), email, password, "bench");
  if (!token) return std::nullopt;
  return *token;
}

}  // namespace vantrel::benchdaemon
