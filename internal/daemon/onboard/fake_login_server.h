// Tests only: the control server's sign-in routes on loopback. POST /v1/login gives a token for
// the one account it knows and 401 for anything else, unless the test queued other statuses;
// POST /v1/login/google trades the code "good-code" for a token and an address.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"

namespace vantrel::onboard::testing {

class FakeLoginServer {
 public:
  FakeLoginServer(std::string email, std::string password)
      : email_(std::move(email)), password_(std::move(password)) {
    srv_ = base::http::Server::New(
        [this](base::http::ResponseWriter& w, base::http::Request& r) { Handle(w, r); });
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    url_ = "http://" + (*l)->LocalAddr().text;
    serve_ = base::Go("fake login server", [s = srv_, l = *l] { (void)s->Serve(l); });
  }
  ~FakeLoginServer() {
    (void)srv_->Close();
    serve_.Join();
  }

  const std::string& url() const { return url_; }
  // The next logins get these statuses, whatever they carry.
  void QueueStatus(int status) {
    std::lock_guard lk(mu_);
    queued_.push_back(status);
  }
  int logins() {
    std::lock_guard lk(mu_);
    return logins_;
  }
  // The device label of the last sign-in.
  std::string label() {
    std::lock_guard lk(mu_);
    return label_;
  }

 private:
  void Handle(base::http::ResponseWriter& w, base::http::Request& r) {
    std::string body;
    if (r.body_reader) (void)base::ReadAll(*r.body_reader, &body, 1 << 16);
    auto doc = base::json::ParseOrdered(body);
    auto text = [&](const char* key) {
      std::string v;
      if (doc) (void)base::json::Get(*doc, key, &v);
      return v;
    };
    w.header().Set("Content-Type", "application/json");
    std::lock_guard lk(mu_);
    label_ = text("device_label");
    if (r.method == "POST" && r.url.path == "/v1/login") {
      ++logins_;
      if (!queued_.empty()) {
        int status = queued_.front();
        queued_.pop_front();
        w.WriteHeader(status);
        (void)w.Write(R"({"error":"queued answer"})");
        return;
      }
      if (text("email") == email_ && text("password") == password_) {
        (void)w.Write(R"({"token":"token-for-)" + email_ + R"("})");
        return;
      }
      w.WriteHeader(401);
      (void)w.Write(R"({"error":"wrong email or password"})");
      return;
    }
    if (r.method == "POST" && r.url.path == "/v1/login/google") {
      if (text("code") == "good-code" && !text("code_verifier").empty()) {
        (void)w.Write(R"({"token":"google-token","email":"g@example.org"})");
        return;
      }
      w.WriteHeader(400);
      (void)w.Write(R"({"error":"bad code"})");
      return;
    }
    w.WriteHeader(404);
  }

  const std::string email_, password_;
  std::shared_ptr<base::http::Server> srv_;
  base::TaskHandle serve_;
  std::string url_;
  std::mutex mu_;
  std::deque<int> queued_;  // guarded by mu_
  int logins_ = 0;          // guarded by mu_
  std::string label_;       // guarded by mu_
};

}  // namespace vantrel::onboard::testing
