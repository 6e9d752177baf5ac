#include "internal/daemon/self/self.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::self {
namespace {

TEST(HolderTest, EmptyUntilSet) {
  Holder h;
  EXPECT_EQ(h.Get(), Identity{});
  EXPECT_EQ(h.Token(), "");

  h.Set({.device_id = "dev", .token = "t1", .email = "a@x.org"});
  h.SetToken("t2");
  EXPECT_EQ(h.Get(), (Identity{.device_id = "dev", .token = "t2", .email = "a@x.org"}));
  EXPECT_EQ(h.DeviceID(), "dev");
  EXPECT_EQ(h.Email(), "a@x.org");

  Holder fresh;
  fresh.SetToken("only");
  EXPECT_EQ(fresh.Get(), (Identity{.device_id = "", .token = "only", .email = ""}));
}

TEST(HolderTest, SourcesReadTheHolderOnEveryCall) {
  auto h = std::make_shared<Holder>();
  Source token = TokenOf(h), device = DeviceIDOf(h), email = EmailOf(h);
  EXPECT_EQ(token(), "");
  h->Set({.device_id = "d", .token = "t", .email = "e"});
  EXPECT_EQ(token(), "t");
  EXPECT_EQ(device(), "d");
  EXPECT_EQ(email(), "e");

  EXPECT_EQ(TokenOf(nullptr)(), "");
  EXPECT_EQ(DeviceIDOf(nullptr)(), "");
  EXPECT_EQ(EmailOf(nullptr)(), "");
  EXPECT_EQ(Fixed("other-token")(), "other-token");
}

// Every reader sees one whole identity: the device id, token and e-mail of a single Set.
TEST(HolderTest, ReadersNeverMixIdentities) {
  auto h = std::make_shared<Holder>();
  h->Set({.device_id = "d0", .token = "t0", .email = "e0"});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(w * 10000 + i);
        h->Set({.device_id = "d" + n, .token = "t" + n, .email = "e" + n});
      }
    });
  }
  std::atomic<int> bad{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        const Identity id = h->Get();
        if (id.device_id.substr(1) != id.token.substr(1) ||
            id.token.substr(1) != id.email.substr(1)) {
          ++bad;
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vantrel::self
