// The vantrel program started as people and service managers start it, for the tests that run
// it as a process: its standard streams read on threads of their own, and a control server on
// loopback with one account.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/eventually_test.h"
#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/state/state.h"

extern char** environ;

namespace vantrel::programtest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads a descriptor to its end on a thread of its own, so the program never waits on us.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Drain() { Abandon(); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Waits for the end of the stream (the program and whatever inherited the descriptor ended).
  void Stop() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Stops reading now and closes the descriptor: the writer meets a pipe nobody reads.
  void Abandon() {
    abandon_ = true;
    Stop();
  }

 private:
  void Run() {
    char buf[4096];
    while (!abandon_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lk(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::atomic<bool> abandon_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

enum class Err { kPipe, kClosed, kGiven };

struct Start {
  Args args;
  Args env = {};  // in place of ours
  Err err = Err::kPipe;
  int err_fd = -1;                // for kGiven
  std::string bin = VANTREL_BIN;  // the executable, when another copy of it is to run
};

// A started vantrel: standard input on /dev/null, standard output on a pipe, standard error as
// asked.
class Program {
 public:
  explicit Program(const Start& s) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (s.err == Err::kPipe) {
      EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    switch (s.err) {
      case Err::kPipe:
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        break;
      case Err::kClosed:
        posix_spawn_file_actions_addclose(&fa, 2);
        break;
      case Err::kGiven:
        posix_spawn_file_actions_adddup2(&fa, s.err_fd, 2);
        break;
    }
    std::vector<std::string> argv = {s.bin};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Ours, with the given variables in place of our own.
    std::vector<std::string> env = s.env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view key = entry.substr(0, entry.find('=') + 1);
      const bool given = std::any_of(s.env.begin(), s.env.end(),
                                     [&](const std::string& g) { return g.starts_with(key); });
      if (!given) env.emplace_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, s.bin.c_str(), &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    close(out[1]);
    out_ = std::make_unique<Drain>(out[0]);
    if (s.err == Err::kPipe) {
      close(err[1]);
      err_ = std::make_unique<Drain>(err[0]);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }
  // Stops reading standard error: the program's next copies meet a pipe nobody reads.
  void CloseStderr() { err_->Abandon(); }

  // The exit status; -1 when a signal ended it, -2 when it had not ended within a minute.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (out_) out_->Stop();
        if (err_) err_->Stop();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }
  std::string Stdout() { return out_->Text(); }
  std::string Stderr() { return err_ ? err_->Text() : ""; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<Drain> out_, err_;
};

struct Ran {
  int status;
  std::string out, err;
};
inline Ran RunToEnd(const Start& s) {
  Program p(s);
  const int status = p.Wait();
  return {status, p.Stdout(), p.Stderr()};
}

// Ended: no such process, or one nobody has reaped yet.
inline bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(") ");
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// "vantrel: 2006/01/02 15:04:05 message".
inline const std::regex kLine(R"(vantrel: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_program_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  std::string Dir(const std::string& name) { return tmp_ + "/" + name; }
  std::string tmp_;
};

// A control server on loopback with one account, and daemons started against it with a stored
// session.
class DaemonRunTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    Args argv = {VANTREL_CONTROL_BIN, "--data",   Dir("control"),    "--listen",
                 "127.0.0.1:0",       "--signup", "--password-cost", "1000",
                 "--log-level",       "warn"};
    for (const std::string& f : ServerFlags()) argv.push_back(f);
    ASSERT_TRUE(server_.Start(argv));
    while (auto line = server_.ReadLine(std::chrono::seconds(30))) {
      if (line->starts_with("listening on ")) {
        url_ = line->substr(13);
        break;
      }
    }
    ASSERT_FALSE(url_.empty());
    base::http::Client http;
    base::http::Request req;
    req.method = "POST";
    req.url = *base::http::URL::Parse(url_ + "/v1/signup");
    req.body = R"({"email":"run@example.com","password":"correct horse battery"})";
    req.header.Set("Content-Type", "application/json");
    auto resp = http.Do(std::move(req));
    ASSERT_TRUE(resp && resp->status == 201);
    client::Client api(url_);
    auto token = api.Login(base::Background(), "run@example.com", "correct horse battery", "t");
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }

  // Flags the control server is started with beyond the fixture's own.
  virtual Args ServerFlags() const { return {}; }

  // A state directory with the stored session.
  std::string Stored(const std::string& name) {
    const std::string d = Dir(name);
    state::State st;
    st.token = token_;
    EXPECT_FALSE(state::Save(d, st));
    return d;
  }
  Args Env(const std::string& journal_stream = "") const {
    return {"VANTREL_SERVER_URL=" + url_, "VANTREL_STUN_URL=stun:127.0.0.1:3478",
            "JOURNAL_STREAM=" + journal_stream};
  }
  static bool Registered(const std::string& d) {
    return base::testwait::Eventually([&] {
      return ReadFile(d + "/vantrel.log").find("registered as device ") != std::string::npos;
    });
  }
  // The log's lines are all stamped, and it tells the build, the zone and the registration.
  static void ExpectStartLines(const std::string& log) {
    const std::vector<std::string> lines = Lines(log);
    ASSERT_GE(lines.size(), 4u) << log;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_THAT(lines[0], ::testing::HasSubstr(" vantrel 2.4.5 ("));
    EXPECT_TRUE(std::regex_search(
        lines[1], std::regex(R"( log times are local time: [+-]\d{2}:\d{2} \(.*\), and every )"
                             R"(line below is stamped with no offset$)")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( registered as device \S+ \(LINUX\)\n)")));
    EXPECT_EQ(Count(log, "registered as device "), 1) << log;
  }

  base::http::testing::Peer server_;
  std::string url_;
  std::string token_;
};

}  // namespace vantrel::programtest
