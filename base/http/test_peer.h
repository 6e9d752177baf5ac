// Tests only: starts peer programs (curl, node, openssl) without a shell and reads what they
// print, line by line or whole.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/server.h"

extern char** environ;

namespace vantrel::base::http::testing {

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    Kill();
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Sends sig to the program (SIGHUP to make a server read its files again); false when it is
  // not running.
  bool Signal(int sig) { return pid_ > 0 && kill(pid_, sig) == 0; }

  // Starts argv with stdout (and stderr, when merge_stderr) on a pipe and stdin on another.
  bool Start(const std::vector<std::string>& argv, bool merge_stderr = false) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The next line printed (without its newline), or nullopt at the end or after `timeout`.
  std::optional<std::string> ReadLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Everything printed until the program closes its output (or `timeout`).
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return std::exchange(buf_, "");
  }

  // Writes one line to the program's standard input; false once it is closed.
  bool WriteLine(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The exit status, waiting for the program to end.
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// Runs argv to its end and returns (exit status, stdout).
inline std::pair<int, std::string> RunPeer(const std::vector<std::string>& argv,
                                           bool merge_stderr = false) {
  Peer p;
  if (!p.Start(argv, merge_stderr)) return {-1, ""};
  p.CloseStdin();
  std::string out = p.ReadAll();
  return {p.Wait(), out};
}

// Makes a test CA (dir/ca.pem, ca.key) and a P-256 server certificate it signs (dir/s.pem,
// s.key) for the subjectAltName `san` ("DNS:localhost,IP:127.0.0.1"). Returns "" or what failed.
inline std::string MakeTestCertificates(const std::string& dir, const std::string& san) {
  const std::string ec = "ec_paramgen_curve:P-256";
  if (std::FILE* f = std::fopen((dir + "/ext").c_str(), "w")) {
    std::fputs(("subjectAltName=" + san + "\n").c_str(), f);
    std::fclose(f);
  }
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
            dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=vantrel test CA"},
           {"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir + "/s.key",
            "-out", dir + "/s.csr", "-subj", "/CN=localhost"},
           {"openssl", "x509", "-req", "-in", dir + "/s.csr", "-CA", dir + "/ca.pem", "-CAkey",
            dir + "/ca.key", "-CAcreateserial", "-out", dir + "/s.pem", "-days", "2", "-extfile",
            dir + "/ext"}}) {
    auto [rc, out] = RunPeer(argv, true);
    if (rc != 0) return argv[1] + ": " + out;
  }
  return "";
}

// Closes the server and waits until its connection tasks have let go of their connections, so
// that no task outlives the test that started it.
inline void CloseAndWait(const std::shared_ptr<Server>& server) {
  (void)server->Close();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  (void)server->Shutdown(ctx);
  cancel();
}

// Everything a connection reads until the server closes it, or until 20 s have passed.
inline std::string ReadToEnd(net::Conn& conn) {
  (void)conn.SetReadDeadline(RealClock().Now() + std::chrono::seconds(20));
  std::string out;
  (void)ReadAll(conn, &out);
  return out;
}

// GET /hello answering "hello", and POST /echo answering its body (400 when it cannot be read).
inline ServeMux EchoRoutes() {
  ServeMux mux;
  mux.Handle("GET /hello", [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    if (Error err = ReadAll(*r.body_reader, &body)) return WriteError(w, err.Message(), 400);
    (void)w.Write(body);
  });
  return mux;
}

}  // namespace vantrel::base::http::testing
