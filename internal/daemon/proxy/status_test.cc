#include "internal/daemon/proxy/status.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Eventually;
using proxytest::MemPair;
using proxytest::MemStream;

std::future<base::Result<bool>> StartWait(const base::Context& ctx, std::shared_ptr<Stream> s,
                                          base::Clock& clock) {
  return std::async(std::launch::async,
                    [ctx, s, &clock] { return AwaitStatusFlow(ctx, s, clock); });
}

TEST(Status, TheFirstMessageDecides) {
  struct Case {
    std::vector<uint8_t> message;  // empty: the server closes without a status
    bool want_flow;
    base::Error want_is;  // nil for success
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {{1}, false, {}, ""},
      {{6}, true, {}, ""},
      {{2}, false, ErrNoTarget, "the peer could not connect to the target"},
      {{3}, false, ErrDoorNotOffered, "that device does not offer this"},
      {{4}, false, ErrDoorNotUpYet, "that device has not opened this yet"},
      {{5}, false, ErrDoorLost, "that device had this open and lost it"},
      {{7}, false, ErrNotAdmitted, "the person on that device may not come in here"},
      {{0}, false, ErrNoStatus, "the peer sent no stream status within 30s: unexpected status 0"},
      {{8}, false, ErrNoStatus, "the peer sent no stream status within 30s: unexpected status 8"},
      {{6, 6}, false, ErrNoStatus,
       "the peer sent no stream status within 30s: first message was 2 bytes, want 1"},
      {{}, false, ErrStatusUnread,
       "the stream ended before the peer's status could be read: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_text);
    base::VirtualClock clock;
    auto [opener, server] = MemPair();
    if (c.message.empty()) {
      (void)server->Close();
    } else {
      ASSERT_TRUE(server->Write(c.message));
    }
    auto got = AwaitStatusFlow(base::Background(), opener, clock);
    if (!c.want_is) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want_flow);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want_is));
      EXPECT_EQ(got.error().Message(), c.want_text);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u) << "both timers are stopped on the way out";
    EXPECT_TRUE(opener->Asked().empty());
  }
}

TEST(Status, SilentPeerIsAskedOnceAtThreeSecondsAndGivenUpAtThirty) {
  base::VirtualClock clock;
  auto [opener, server] = MemPair();
  auto wait = StartWait(base::Background(), opener, clock);
  ASSERT_TRUE(clock.WaitForTimers(2, 10s));
  clock.Advance(3s - 1ns);
  EXPECT_TRUE(opener->Asked().empty());
  clock.Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return opener->Asked().size() == 1; }));
  EXPECT_EQ(opener->Asked()[0], 3s);
  clock.Advance(27s - 1ns);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ns);
  auto got = wait.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrNoStatus);
  EXPECT_EQ(opener->Asked().size(), 1u);
  (void)opener->Close();
}

TEST(Status, AnswerOfTheQuestionEndsTheWait) {
  base::VirtualClock clock;
  auto [opener, server] = MemPair();
  opener->SetUnanswered([](base::Duration) { return ErrPeerAbsent; });
  auto wait = StartWait(base::Background(), opener, clock);
  ASSERT_TRUE(clock.WaitForTimers(2, 10s));
  clock.Advance(3s);
  auto got = wait.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrPeerAbsent);
  (void)opener->Close();
}

TEST(Status, RouteLossEndsTheWaitAtOnceAndADownRouteIsAskedAtOnce) {
  {
    base::VirtualClock clock;
    auto [opener, server] = MemPair();
    auto wait = StartWait(base::Background(), opener, clock);
    ASSERT_TRUE(clock.WaitForTimers(2, 10s));
    opener->LoseRoute();
    auto got = wait.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrRouteLost);
    (void)opener->Close();
  }
  {
    base::VirtualClock clock;
    auto [opener, server] = MemPair();
    opener->SetRouteDown(true);
    ASSERT_TRUE(server->Write(std::vector<uint8_t>{1}));
    auto got = AwaitStatusFlow(base::Background(), opener, clock);
    ASSERT_TRUE(got);
    EXPECT_EQ(opener->Asked(), std::vector<base::Duration>{0s});
  }
}

TEST(Status, APlainStreamWaitsOnlyForStatusDeadlineOrContext) {
  // Over a local pipe there is no route to lose and nobody to ask.
  base::VirtualClock clock;
  {
    auto [a, b] = base::net::Pipe();
    auto s = std::make_shared<DirectStream>(a);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto wait = StartWait(ctx, s, clock);
    ASSERT_TRUE(clock.WaitForTimers(2, 10s));
    clock.Advance(29s);
    EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
    cancel();
    auto got = wait.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), base::kCanceled);
    (void)s->Close();
  }
  {
    auto [a, b] = base::net::Pipe();
    auto s = std::make_shared<DirectStream>(a);
    auto wait = StartWait(base::Background(), s, clock);
    ASSERT_TRUE(clock.WaitForTimers(2, 10s));
    ASSERT_FALSE(b->Write(std::string_view("\x06", 1)));
    auto got = wait.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }
}

// A plain stream over a real loopback connection: the status, then the payload behind it.
TEST(Status, OverLoopbackTCP) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  auto conn = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().text);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  auto s = std::make_shared<DirectStream>(*conn);
  ASSERT_FALSE((*server)->Write(std::string_view("\x01", 1)));
  auto got = AwaitStatusFlow(base::Background(), s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  ASSERT_FALSE((*server)->Write("hello"));
  std::string text;
  uint8_t buf[16];
  while (text.size() < 5) {
    auto n = s->Read(buf);
    ASSERT_TRUE(n);
    text.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(text, "hello");
  EXPECT_FALSE(s->Close());
  (void)(*server)->Close();
  (void)(*ln)->Close();
}

TEST(Status, RefusalMatchesBothSentinels) {
  const base::Error door = RefusedHere(ErrDoorNotOffered);
  EXPECT_TRUE(base::Is(door, ErrNotAdmitted));
  EXPECT_TRUE(base::Is(door, ErrDoorNotOffered));
  EXPECT_FALSE(base::Is(door, ErrNoTarget));
  EXPECT_EQ(door.Message(),
            "that device did not let you in: there is no permission for this there (its owner "
            "or an admin can give one)");
}

TEST(Status, WithStatusAnswersOpens) {
  struct Case {
    uint8_t status;
    bool want_flow;
    base::Error want_is;
    base::Error also_is;
  };
  for (const Case& c : {Case{1, false, {}, {}}, Case{6, true, {}, {}},
                        Case{7, false, ErrNotAdmitted, ErrNoTarget},
                        Case{2, false, ErrNoTarget, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    std::shared_ptr<MemStream> opened, server;
    std::string device_asked;
    Opener opener = WithStatus([&](std::string_view device) -> OpenFunc {
      device_asked = device;
      return [&](const base::Context&, const Target& t) -> base::Result<std::shared_ptr<Stream>> {
        EXPECT_EQ(t, (Target{"127.0.0.1", 22}));
        std::tie(opened, server) = MemPair();
        EXPECT_TRUE(server->Write(std::vector<uint8_t>{c.status}));
        return opened;
      };
    });
    auto got = opener("nas")(base::Background(), Target{"127.0.0.1", 22});
    EXPECT_EQ(device_asked, "nas");
    if (c.want_is) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.want_is));
      if (c.also_is) {
        EXPECT_TRUE(base::Is(got.error(), c.also_is));
        EXPECT_EQ(got.error().Message(), RefusedHere(ErrNoTarget).Message());
      }
      EXPECT_TRUE(opened->Closed()) << "a failed open closes its stream";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(dynamic_cast<FlowStream*>(got->get()) != nullptr, c.want_flow);
    if (!c.want_flow) {
      EXPECT_EQ(*got, opened);
    }
    (void)(*got)->Close();
  }
  // An open that fails is handed back unchanged.
  const base::Error boom = base::NewError("boom");
  Opener failing = WithStatus([&](std::string_view) -> OpenFunc {
    return [&](const base::Context&, const Target&) -> base::Result<std::shared_ptr<Stream>> {
      return base::Fail(boom);
    };
  });
  auto got = failing("x")(base::Background(), Target{"h", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);
}

TEST(Stream, DirectStreamIsAlwaysLiveWithNothingBuffered) {
  auto [a, b] = base::net::Pipe();
  DirectStream s(a);
  auto reply = std::async(std::launch::async, [b = b] {
    uint8_t buf[8];
    auto n = b->Read(buf);
    EXPECT_TRUE(n);
    return b->Write(std::string_view(reinterpret_cast<char*>(buf), *n));
  });
  ASSERT_EQ(s.Write("ping"), 4u);
  uint8_t buf[8];
  ASSERT_EQ(s.Read(buf), 4u);
  EXPECT_FALSE(reply.get());
  EXPECT_EQ(s.BufferedAmount(), 0u);
  EXPECT_TRUE(s.Live());
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(s.BufferedAmount(), 0u);
  EXPECT_TRUE(s.Live()) << "live even after its connection closed";
  EXPECT_FALSE(s.Read(buf));
  EXPECT_FALSE(s.Write("x"));
}

TEST(Stream, AMessageLongerThanTheReadBufferFailsTheRead) {
  auto [a, b] = MemPair();
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(kMaxMessage + 1, 'x')));
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(kMaxMessage, 'y')));
  std::vector<uint8_t> buf(kMaxMessage);
  auto first = b->Read(buf);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), proxytest::kErrShortBuffer);
  EXPECT_EQ(b->Read(buf), kMaxMessage);
}

}  // namespace
}  // namespace vantrel::proxy
