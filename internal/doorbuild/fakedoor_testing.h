// Test helpers: door servers of the test's own that answer by script. FakeSess speaks the
// session link (it is a real sessrpc server); FakeFiles answers the file link's /rpc calls over
// plain HTTP. Both note every call and can be told to accept and never answer a method.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::doorbuild::testing {

// The scripted part both fakes share.
class Script {
 public:
  // An answer: the raw JSON result, or the error text that the far side sends.
  struct Reply {
    std::string result = "null";
    std::string error;
  };
  using Fn = std::function<Reply(const std::vector<std::string>& params)>;

  ~Script() { release_.Raise(); }

  void On(const std::string& method, Fn fn) {
    std::lock_guard lk(mu_);
    fns_[method] = std::move(fn);
  }
  void Answer(const std::string& method, std::string raw) {
    On(method, [raw](const std::vector<std::string>&) { return Script::Reply{raw, ""}; });
  }
  // Accepts the method and never answers (until the fake goes away).
  void Hang(const std::string& method) {
    std::lock_guard lk(mu_);
    hang_.insert(method);
  }
  // Every call so far, as "method" or "method param,param".
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count(const std::string& method) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const std::string& c : calls_) n += c == method || c.starts_with(method + " ");
    return n;
  }

  // Runs one call; unknown methods are refused as an older server refuses them.
  Reply Run(const std::string& method, const std::vector<std::string>& params) {
    Fn fn;
    bool hang = false;
    {
      std::lock_guard lk(mu_);
      std::string line = method;
      for (size_t i = 0; i < params.size(); ++i) line += (i ? "," : " ") + params[i];
      calls_.push_back(line);
      hang = hang_.contains(method);
      if (auto it = fns_.find(method); it != fns_.end()) fn = it->second;
    }
    if (hang) {
      release_.Wait();
      return {"null", "gone"};
    }
    if (!fn) return {"null", base::Sprintf("this server does not know %q", method)};
    return fn(params);
  }
  void Release() { release_.Raise(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Fn> fns_;
  std::set<std::string> hang_;
  std::vector<std::string> calls_;
  base::Signal release_;
};

class FakeSess {
 public:
  explicit FakeSess(const std::string& path) : script_(std::make_shared<Script>()) {
    auto served =
        sessrpc::Serve(path, [s = script_](sessrpc::PushFunc) { return std::make_shared<H>(s); });
    EXPECT_TRUE(served) << served.error().Message();
    if (served) server_ = *served;
  }
  ~FakeSess() { Stop(); }
  Script& script() { return *script_; }
  // Stops serving; the socket goes away.
  void Stop() {
    script_->Release();
    std::lock_guard lk(mu_);
    if (server_) (void)server_->Close();
  }

 private:
  struct H final : sessrpc::Handler {
    explicit H(std::shared_ptr<Script> s) : s(std::move(s)) {}
    base::Result<sessrpc::Value> Call(std::string_view method,
                                      const std::vector<std::string>& params) override {
      Script::Reply a = s->Run(std::string(method), params);
      if (!a.error.empty()) return base::Fail(base::NewError(a.error));
      return sessrpc::Value(sessrpc::RawJSON{a.result});
    }
    void Close(std::string_view) override {}
    std::shared_ptr<Script> s;
  };
  std::shared_ptr<Script> script_;
  std::mutex mu_;
  std::shared_ptr<sessrpc::Server> server_;
};

// Answers POST /rpc with {"id":1,"result":...} or {"id":1,"error":...}, one request per
// connection.
class FakeFiles {
 public:
  explicit FakeFiles(const std::string& path) : path_(path), script_(std::make_shared<Script>()) {
    auto ln = base::net::Listen("unix", path);
    EXPECT_TRUE(ln) << ln.error().Message();
    if (!ln) return;
    ln_ = *ln;
    accept_ = base::Go("fake files accept", [this] {
      while (true) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        tasks_.push_back(base::Go("fake files conn", [this, conn = *c] { Serve(conn); }));
      }
    });
  }
  ~FakeFiles() { Stop(); }
  Script& script() { return *script_; }
  void Stop() {
    script_->Release();
    if (!ln_) return;
    (void)ln_->Close();
    accept_.Join();
    std::vector<base::TaskHandle> tasks;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
    ln_.reset();
    ::unlink(path_.c_str());
  }

 private:
  void Serve(const std::shared_ptr<base::net::Conn>& conn) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = in.substr(0, head_end);
          for (char& ch : head) ch = static_cast<char>(std::tolower(ch));
          size_t at = head.find("content-length:");
          want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      auto n = conn->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      if (!n || *n == 0) return;
      in.append(buf, *n);
    }
    auto body = base::json::Parse(in.substr(head_end + 4, want));
    if (!body || !body->is_object()) return;
    std::vector<std::string> params;
    if (body->contains("params")) {
      for (const auto& p : (*body)["params"]) params.push_back(p.dump());
    }
    Script::Reply a = script_->Run(body->value("method", ""), params);
    std::string out = a.error.empty() ? "{\"id\":1,\"result\":" + a.result + "}"
                                      : "{\"id\":1,\"error\":" + base::json::Quote(a.error) + "}";
    std::string resp = base::Sprintf(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        "Connection: close\r\n\r\n%s",
        out.size(), out);
    (void)conn->Write(std::span(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
    (void)conn->Close();
  }

  std::string path_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::net::Conn>> conns_;
  std::vector<base::TaskHandle> tasks_;
};

}  // namespace vantrel::doorbuild::testing
