// Tests only: a served API on loopback with a virtual settle clock, and a client that speaks to
// it as the app window does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/logger.h"
#include "internal/daemon/localapi/event_stream.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {

// Reaches inside the server where a test needs its event streams directly.
struct ServerTestAccess {
  using Stream = std::shared_ptr<Server::EventStream>;
  // A stream without a connection that never sends, so what reaches it stays queued; none once
  // the server is shut down.
  static Stream Subscribe(Server& s, bool diag = false) {
    auto st = std::make_shared<Server::EventStream>();
    st->diag = diag;
    int status = 0;
    std::string refusal;
    if (!s.Subscribe(st, &status, &refusal)) return nullptr;
    return st;
  }
  // The data of each event queued on a stream.
  static std::vector<std::string> Queued(Server& s, const Stream& st, bool diag = false) {
    std::vector<std::string> out;
    std::lock_guard lk(s.mu_);
    for (const auto& chunk : diag ? st->diags : st->states) {
      const size_t data = chunk->find("data: ") + 6;
      out.push_back(chunk->substr(data, chunk->find('\n', data) - data));
    }
    return out;
  }
  static void Unsubscribe(Server& s, const Stream& st) { s.Unsubscribe(st); }
  static bool Ended(Server& s, const Stream& st) {
    std::lock_guard lk(s.mu_);
    return st->ended;
  }
  static void Shutdown(Server& s) { s.Shutdown(); }
  static bool HasSubscribers(Server& s) { return s.HasSubscribers(); }
  // The i-th open stream, in the order they came.
  static Stream StreamAt(Server& s, size_t i) {
    std::lock_guard lk(s.mu_);
    return i < s.streams_.size() ? s.streams_[i] : nullptr;
  }
  static size_t Streams(Server& s) {
    std::lock_guard lk(s.mu_);
    return s.streams_.size();
  }
  static size_t Conns(Server& s) { return s.http_ ? s.http_->ConnCount() : 0; }
  // The publisher neither waits out a settle time nor runs a pass.
  static bool PublisherIdle(Server& s) {
    std::lock_guard lk(s.publish_mu_);
    return s.publishing_ == Server::Publishing::kIdle;
  }
};

namespace testing {

struct Answer {
  int status = 0;
  base::http::Header header;
  std::string body;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::MemorySink>();
    auto s = Server::New(base::Logger("daemon", log_), lang_, clock_);
    ASSERT_TRUE(s.has_value());
    server_ = *s;
    Prepare();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto served = server_->Serve(ctx_, 0);
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    addr_ = served->first;
    close_ = served->second;
    const std::string url = server_->URL();
    token_ = url.substr(url.find("token=") + 6);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (close_) close_();
  }
  // Runs before Serve.
  virtual void Prepare() {}

  Answer Do(std::string method, std::string path, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}, bool auth = true) {
    base::http::Request req;
    req.method = std::move(method);
    auto url = base::http::URL::Parse("http://" + addr_ + path);
    EXPECT_TRUE(url.has_value());
    req.url = *url;
    if (auth) req.header.Set("Authorization", "Bearer " + token_);
    for (auto& [k, v] : headers) {
      if (k == "Host") {
        req.host = v;
      } else {
        req.header.Set(k, v);
      }
    }
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.body = std::move(body);
    }
    req.ctx = base::Background();
    auto resp = client_.Do(std::move(req));
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return {};
    }
    Answer a;
    a.status = resp->status;
    a.header = resp->header;
    auto text = base::http::ReadBody(*resp);
    if (text) a.body = *text;
    return a;
  }

  // An open event stream, read event by event.
  class Stream {
   public:
    explicit Stream(base::http::Response resp) : resp_(std::move(resp)) {}
    int status() const { return resp_.status; }
    const base::http::Header& header() const { return resp_.header; }
    // The next event as (name, data), or nullopt when the stream ended.
    std::optional<std::pair<std::string, std::string>> Next() {
      while (true) {
        size_t end = buf_.find("\n\n");
        if (end != std::string::npos) {
          std::string ev = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          std::pair<std::string, std::string> out;
          size_t pos = 0;
          while (pos < ev.size()) {
            size_t nl = ev.find('\n', pos);
            std::string line = ev.substr(pos, nl == std::string::npos ? nl : nl - pos);
            if (line.starts_with("event: ")) out.first = line.substr(7);
            if (line.starts_with("data: ")) out.second = line.substr(6);
            if (nl == std::string::npos) break;
            pos = nl + 1;
          }
          return out;
        }
        char chunk[4096];
        auto n = resp_.body->Read(chunk, sizeof chunk);
        if (!n) return std::nullopt;
        buf_.append(chunk, *n);
      }
    }
    void Close() { (void)resp_.body->Close(); }

   private:
    base::http::Response resp_;
    std::string buf_;
  };

  std::unique_ptr<Stream> Events(std::string query = "") {
    base::http::Request req;
    req.url = *base::http::URL::Parse("http://" + addr_ + "/v1/events" + query);
    req.header.Set("Authorization", "Bearer " + token_);
    req.ctx = base::Background();
    auto resp = client_.Do(std::move(req));
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return nullptr;
    }
    return std::make_unique<Stream>(std::move(*resp));
  }

  // Wakes the publish task until it waits out a settle time. A wake that lands while the task
  // still finishes its last pass is taken into that pass, so it is sent again.
  void StartPass() {
    for (int i = 0; i < 400; ++i) {
      server_->Changed();
      if (clock_.WaitForTimers(1, std::chrono::milliseconds(50))) return;
    }
    FAIL() << "the publish task never armed its settle timer";
  }
  // Lets one publish pass run.
  void PublishPass() {
    StartPass();
    clock_.Advance(kSettle);
  }

  bool Logged(std::string_view needle) const {
    for (const auto& line : log_->Lines()) {
      if (line.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  base::VirtualClock clock_;
  std::function<std::string()> lang_;
  std::shared_ptr<base::MemorySink> log_;
  std::shared_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::function<void()> close_;
  std::string addr_;
  std::string token_;
  base::http::Client client_;
};

}  // namespace testing
}  // namespace vantrel::localapi
