// What the remote tools' tests share: a scripted session server on the session link, reached
// through the fake daemon's door "sess", and a Server whose doors go through that daemon.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/sync.h"
#include "internal/daemon/ipc/door.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/vanmcp/remote.h"
#include "internal/vanmcp/testutil_test.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::vanmcp {

// A session server with fixed answers: per method a raw result, a refusal, or no answer until
// the test ends. Every call is recorded; a method it has no answer for is refused as the real
// server refuses a method it does not know.
class FarScript {
 public:
  struct Reply {
    std::string result = "null";
    std::string error;
    bool hang = false;
    static Reply Ok(std::string result) { return Reply{std::move(result), "", false}; }
    static Reply Err(std::string error) { return Reply{"null", std::move(error), false}; }
    static Reply Hang() { return Reply{"null", "", true}; }
  };
  struct Seen {
    std::string method;
    std::vector<std::string> params;
  };

  explicit FarScript(std::string path) {
    auto srv = sessrpc::Server::Serve(path, [this](sessrpc::PushFunc) {
      return std::make_shared<H>(this);
    });
    if (srv) srv_ = *srv;
  }
  ~FarScript() {
    release_.Raise();
    if (srv_) {
      (void)srv_->Close();
      srv_->Wait();
    }
  }
  bool ok() const { return srv_ != nullptr; }
  void Answer(const std::string& method, Reply r) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(r);
  }
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Connections taken, and those that have ended.
  std::pair<int, int> Conns() {
    std::lock_guard lock(mu_);
    return {opened_, closed_};
  }
  void Forget() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // The one parameter of the last call, parsed.
  base::json::Json Last() {
    std::lock_guard lock(mu_);
    if (calls_.empty() || calls_.back().params.empty()) return nullptr;
    return parse(calls_.back().params[0]);
  }

 private:
  class H final : public sessrpc::Handler {
   public:
    explicit H(FarScript* f) : f_(f) {
      std::lock_guard lock(f_->mu_);
      ++f_->opened_;
    }
    base::Result<sessrpc::Value> Call(std::string_view method,
                                      const std::vector<std::string>& params) override {
      Reply r;
      bool known = false;
      {
        std::lock_guard lock(f_->mu_);
        f_->calls_.push_back({std::string(method), params});
        if (auto it = f_->replies_.find(std::string(method)); it != f_->replies_.end()) {
          r = it->second;
          known = true;
        }
      }
      if (!known) return base::Fail(base::Errorf("세션 서버가 모르는 문이다: %s", method));
      if (r.hang) f_->release_.Wait();
      if (!r.error.empty()) return base::Fail(base::NewError(r.error));
      return sessrpc::Value(sessrpc::RawJSON{r.result});
    }
    void Close(std::string_view) override {
      std::lock_guard lock(f_->mu_);
      ++f_->closed_;
    }

   private:
    FarScript* f_;
  };

  std::shared_ptr<sessrpc::Server> srv_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Seen> calls_;
  int opened_ = 0;
  int closed_ = 0;
  base::Signal release_;
};

// beta offers sessions and files; Alpha offers neither.
inline ipc::Snapshot remoteSnapshot() {
  ipc::Snapshot s = accountSnapshot();
  s.model.devices[0].capabilities = {"SESS", "FILES"};
  s.model.devices[0].version = "1.4.2";
  return s;
}

// A Server on remoteSnapshot whose doors the fake daemon opens.
inline std::shared_ptr<Server> doorServer(const std::string& daemon_socket) {
  auto s = std::make_shared<Server>();
  s->Version = "2.4.5";
  s->Fetch = [](const base::Context&) -> base::Result<ipc::Snapshot> { return remoteSnapshot(); };
  s->Door = [daemon_socket](const base::Context& ctx, const std::string& device,
                            const std::string& door)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto conn = ipc::OpenDoor(ctx, daemon_socket, device, door);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<base::net::Conn>(*conn);
  };
  return s;
}

inline std::string textOf(const base::Result<std::string>& r) {
  return r ? *r : r.error().Message();
}

}  // namespace vantrel::vanmcp
