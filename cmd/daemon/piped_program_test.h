// A program started by a test with its three standard streams on the test's pipes: what is
// written to its input, what it prints on its output and error, its signals and its status. It
// starts with every signal unblocked and SIGPIPE at its default, whatever the test process does
// with them, so that a write to a closed pipe is seen as a program run by a shell would see it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::pipedtest {

// Where the program's standard output goes: a pipe the test reads, or a pipe whose reading end
// is already closed (a reader that went away).
enum class Output { kRead, kClosed };

class PipedProgram {
 public:
  // args[0] is a path or a name looked up on PATH; env: NAME=value entries put before ours;
  // dir: the working folder, empty for ours.
  explicit PipedProgram(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, const std::string& dir = "",
                        Output output = Output::kRead) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (output == Output::kClosed) {
      close(out[0]);
      out[0] = -1;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> argv = args, envs = env;
    for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    if (out[0] >= 0) out_thread_ = std::thread([this, fd = out[0]] { Drain(fd, &out_); });
    err_thread_ = std::thread([this, fd = err[0]] { Drain(fd, &err_); });
  }
  // A program still running is killed.
  virtual ~PipedProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  void Write(const std::string& text) { EXPECT_TRUE(TryWrite(text)); }
  // For a program that may have stopped reading: whether all of text went in.
  bool TryWrite(const std::string& text) {
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  bool Running() const { return pid_ > 0; }
  // The exit status; -1 for a signal, -2 when it had not ended within `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    for (int i = 0; i < limit.count() * 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (out_thread_.joinable()) out_thread_.join();
        err_thread_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }
  std::string Out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  void Drain(int fd, std::string* into) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into->append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

}  // namespace vantrel::pipedtest
