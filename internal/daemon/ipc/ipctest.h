// Test helpers of the control socket: a temporary run directory, fake actions that note every
// call, and a plain HTTP exchange over the socket.
#pragma once

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/client.h"
#include "base/net/conn.h"
#include "internal/daemon/ipc/server.h"

namespace vantrel::ipc::ipctest {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/ipc_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The calls made, as "Name(arg,...)", and what the next call fails with.
class Calls {
 public:
  base::Error Note(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    return fail_;
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  void Fail(base::Error err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  base::Error fail_;
};

inline std::string B(bool on) { return on ? "true" : "false"; }

class FakeActions final : public Actions {
 public:
  explicit FakeActions(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  base::Error AddAccount(const base::Context&, const std::string& e, const std::string& p,
                         const std::string& n) override {
    return c_->Note("AddAccount(" + e + "," + p + "," + n + ")");
  }
  // The socket's peer, as the route hands it over.
  base::Error AddAccountFor(const base::Context&, const std::string& e, const std::string& p,
                            const std::string& n, std::optional<uid_t> caller) override {
    return c_->Note("AddAccount(" + e + "," + p + "," + n + ") by " +
                    (caller ? std::to_string(*caller) : std::string("nobody")));
  }
  base::Error Delete(const base::Context&, const std::string& d) override {
    return c_->Note("Delete(" + d + ")");
  }
  base::Error ForgetAccount(const base::Context&, const std::string& e) override {
    return c_->Note("ForgetAccount(" + e + ")");
  }
  base::Error HurrySignaling() override { return c_->Note("HurrySignaling()"); }
  base::Error Rename(const base::Context&, const std::string& d, const std::string& n) override {
    return c_->Note("Rename(" + d + "," + n + ")");
  }
  base::Error SetDiagRecord(const base::Context&, bool on) override {
    return c_->Note("SetDiagRecord(" + B(on) + ")");
  }
  base::Error SetEngineOn(const base::Context&, bool on) override {
    return c_->Note("SetEngineOn(" + B(on) + ")");
  }
  base::Error SetExit(const base::Context&, const std::string& d) override {
    return c_->Note("SetExit(" + d + ")");
  }
  base::Error SetKillSwitch(const base::Context&, bool on) override {
    return c_->Note("SetKillSwitch(" + B(on) + ")");
  }
  base::Error SetLanguage(const std::string& code) override {
    return c_->Note("SetLanguage(" + code + ")");
  }
  base::Error SetOfferExit(const base::Context&, bool on) override {
    return c_->Note("SetOfferExit(" + B(on) + ")");
  }
  base::Error SetOfferFiles(const base::Context&, bool on) override {
    return c_->Note("SetOfferFiles(" + B(on) + ")");
  }
  base::Error SetOfferRemoteDesktop(const base::Context&, bool on) override {
    return c_->Note("SetOfferRemoteDesktop(" + B(on) + ")");
  }
  base::Error SetOfferSessions(const base::Context&, bool on) override {
    return c_->Note("SetOfferSessions(" + B(on) + ")");
  }
  base::Error StartExit(const base::Context&, const std::string& d) override {
    return c_->Note("StartExit(" + d + ")");
  }
  base::Error StartTunnel(const base::Context&, const std::string& d) override {
    return c_->Note("StartTunnel(" + d + ")");
  }
  base::Error Tunnel(const base::Context&, const std::string& d, bool on) override {
    return c_->Note("Tunnel(" + d + "," + B(on) + ")");
  }
  base::Error UseAccount(const base::Context&, const std::string& e) override {
    return c_->Note("UseAccount(" + e + ")");
  }
  base::Result<AddressReport> WhereWeGo(const base::Context&) override {
    if (base::Error err = c_->Note("WhereWeGo()")) return base::Fail(err);
    AddressReport r;
    r.direct = "198.51.100.7";
    r.exit_device = "box";
    r.exit_on = true;
    return r;
  }

 private:
  std::shared_ptr<Calls> c_;
};

// One exchange over the socket, without the client's interpretation.
struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

inline Answer Exchange(const std::string& path, std::string method, std::string route,
                       std::optional<std::string> body = std::nullopt) {
  base::http::ClientOptions opts;
  opts.transport.max_idle_per_host = 0;
  opts.transport.dial = [path](const base::Context& ctx, std::string_view, std::string_view) {
    return base::net::Dial(ctx, "unix", path);
  };
  base::http::Client c(opts);
  base::http::Request req;
  req.method = std::move(method);
  req.url = *base::http::URL::Parse("http://unix" + route);
  req.ctx = base::Background();
  if (body) req.body = *body;
  auto resp = c.Do(std::move(req));
  if (!resp) return Answer{-1, {}, resp.error().Message()};
  Answer a{resp->status, resp->header, ""};
  a.body = base::http::ReadBody(*resp).value_or("<unreadable>");
  return a;
}

// Starts this test binary again running one test, with `env` added to the environment and, when
// given, as another user. Everything the child needs is built before the fork, so the child
// only makes system calls. -1 when it cannot start; the child exits 5 when it cannot run.
inline pid_t SpawnSelf(const std::string& filter, const std::vector<std::string>& env,
                       std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return -1;
  exe[n] = 0;
  std::string flag = "--gtest_filter=" + filter;
  std::vector<std::string> vars = env;
  for (char** e = environ; *e != nullptr; e++) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, flag.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->second) != 0 || setuid(as->first) != 0)) {
      _exit(4);
    }
    execve(exe, argv, envp.data());
    _exit(5);
  }
  return pid;
}

}  // namespace vantrel::ipc::ipctest
