#include "cmd/daemon/verify.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/proxy/proxytest/twin.h"

namespace vantrel::daemoncmd {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages(const base::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.Lines()) out.push_back(l.message);
  return out;
}

// The calling side's channel and the raw far end of it.
struct pair {
  std::shared_ptr<proxytest::TwinConn> near, far;
  std::shared_ptr<proxy::DataChannel> mine;
  std::shared_ptr<proxy::RawChannel> theirs;
};

pair open(base::Clock& clock) {
  auto [near, far] = proxytest::Twin(clock);
  auto arrived = base::MakeChan<std::shared_ptr<proxy::DataChannel>>(1);
  far->OnDataChannel([arrived](std::shared_ptr<proxy::DataChannel> dc) { arrived->TrySend(dc); });
  proxy::DataChannelInit init;
  init.id = 1;
  auto mine = near->CreateDataChannel("vantrel", init);
  EXPECT_TRUE(mine);
  std::optional<std::shared_ptr<proxy::DataChannel>> theirs;
  EXPECT_EQ(base::Select({base::OnRecv(arrived, theirs), base::OnTimeout(20s)}), 0);
  auto raw = (*theirs)->DetachWithDeadline();
  EXPECT_TRUE(raw);
  return {near, far, *mine, *raw};
}

std::string readOne(proxy::RawChannel& raw) {
  std::array<uint8_t, 64> buf{};
  auto m = raw.ReadDataChannel(buf);
  return m ? std::string(reinterpret_cast<char*>(buf.data()), m->n) : "";
}

TEST(Echo, TheReplyIsLoggedQuotedAndVerifiesTheTunnel) {
  base::VirtualClock clock;
  pair p = open(clock);
  auto sink = std::make_shared<base::MemorySink>();
  base::Error err;
  auto task = base::Go("echo", [&] {
    err = echo(base::Background(), p.mine, base::Logger("daemon", sink), clock);
  });
  EXPECT_EQ(readOne(*p.theirs), "ping");
  const std::string reply = "pong\nINFO daemon: forged";
  ASSERT_TRUE(p.theirs->WriteDataChannel(
      std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), false));
  task.Join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(messages(*sink), (std::vector<std::string>{"peer says: \"pong\\nINFO daemon: forged\"",
                                                       "tunnel verified: round trip complete"}));
  p.near->Close();
}

TEST(Echo, SilenceCancelAndAClosedChannel) {
  struct row {
    const char* name;
    std::function<void(base::VirtualClock&, pair&, base::CancelFunc&)> then;
    std::string want;  // empty: no error
  };
  const std::vector<row> rows = {
      {"the peer stays silent for 30 s",
       [](base::VirtualClock& clock, pair&, base::CancelFunc&) {
         ASSERT_TRUE(clock.WaitForTimers(1, 20s));
         clock.Advance(kReplyWait);
       },
       "no reply from the peer within 30s"},
      {"the context ends while waiting",
       [](base::VirtualClock&, pair&, base::CancelFunc& cancel) { cancel(); }, ""},
      {"the channel closes while waiting",
       [](base::VirtualClock&, pair& p, base::CancelFunc&) { (void)p.theirs->Close(); },
       "waiting for the reply: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::VirtualClock clock;
    pair p = open(clock);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error err;
    auto task = base::Go("echo", [&, ctx = ctx] {
      err = echo(ctx, p.mine, base::Logger(), clock);
    });
    EXPECT_EQ(readOne(*p.theirs), "ping");
    r.then(clock, p, cancel);
    task.Join();
    if (r.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(r.want)) << err.Message();
    }
    cancel();
    p.near->Close();
  }
}

TEST(RoundTrip, NeedsAnOpenConnectionWithAChannel) {
  base::Error err = roundTrip(base::Background(), nullptr, base::Logger());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection is not open");
}

}  // namespace
}  // namespace vantrel::daemoncmd
