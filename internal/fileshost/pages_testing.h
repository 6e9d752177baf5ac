// What the page tests share: roots in a temporary folder, and requests sent to the page handler
// through its own in-process dialler, as raw HTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/message.h"
#include "base/task.h"
#include "internal/fileshost/pages.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::fileshost::testing {

struct Reply {
  int status = 0;
  std::string body;
  base::http::Header header;
};

class PagesFixture : public ::testing::Test {
 protected:
  // One root "Downloads" at <tmp>/dl receiving into itself, unless the test makes others.
  void SetUp() override {
    localfs::testing::MakeDir(dir("dl"));
    roots_ = {Root{.name = "Downloads", .path = dir("dl"), .inbox = "."}};
  }
  std::string dir(const std::string& rel) const { return tmp_ / rel; }

  std::shared_ptr<Pages> Make(base::Clock* clock = nullptr) {
    if (!pages_) {
      pages_ = std::make_shared<Pages>(
          roots_, [] { return std::string("desk"); }, [] { return std::string("en"); }, clock);
    }
    return pages_;
  }

  // One request: the method, the target, extra header lines ("Name: value\r\n" each), a body.
  Reply Do(const std::string& method, const std::string& target, const std::string& headers = "",
           const std::string& body = "", bool send_length = true) {
    Reply reply;
    auto dial = Make()->Dial(nullptr);
    auto conn = dial(base::Background(), "tcp", "localhost:4321");
    EXPECT_TRUE(conn.has_value());
    if (!conn) return reply;
    (void)(*conn)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost:4321\r\n" +
                      "Connection: close\r\n" + headers;
    if (send_length) req += base::Sprintf("Content-Length: %d\r\n", body.size());
    req += "\r\n" + body;
    // The pipe holds nothing: the request goes out while the answer is read.
    auto writer = base::Go("page request", [c = *conn, req] { (void)c->Write(req); });
    auto resp = base::http::ReadResponse(*conn, method);
    if (!resp) {
      reply.body = resp.error().Message();
    } else {
      reply.status = resp->response.status;
      reply.header = resp->response.header;
      auto b = base::http::ReadBody(resp->response);
      reply.body = b ? *b : "<unreadable>";
    }
    (void)(*conn)->Close();
    writer.Join();
    return reply;
  }

  localfs::testing::TempDir tmp_;
  std::vector<Root> roots_;
  std::shared_ptr<Pages> pages_;
};

}  // namespace vantrel::fileshost::testing
