#include "internal/daemon/tun/tun.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "netstack/ip.h"
#include "netstack/offload.h"
#include "netstack/tcp.h"

namespace vantrel::tun {
namespace {

using namespace std::chrono_literals;

// Digests computed outside the code:
//   printf 'vantrel deterministic wintun adapter GUID v1\n%s' NAME | sha256sum
TEST(GUID, GoldenFromTheNamesDigest) {
  struct Case {
    std::string name;
    std::string digest16;  // the digest's first 16 bytes in hex
    std::string text;
  };
  const Case cases[] = {
      {"vantrel0", "509d78f656f43d3f4a0ef9bdabbc25f1", "{F6789D50-F456-3F3D-4A0E-F9BDABBC25F1}"},
      {"wg-test", "9891330e6ea41f461a8cdb58f5bfa03d", "{0E339198-A46E-461F-1A8C-DB58F5BFA03D}"},
  };
  for (const Case& c : cases) {
    const auto g = AdapterGUID(c.name);
    std::string hex;
    for (uint8_t b : g) hex += base::Sprintf("%02x", b);
    EXPECT_EQ(hex, c.digest16) << c.name;
    EXPECT_EQ(GUIDString(g), c.text) << c.name;
    EXPECT_EQ(AdapterGUID(c.name), g) << "the same name gives the same GUID";
  }
  EXPECT_NE(AdapterGUID("vantrel0"), AdapterGUID("vantrel1"));
}

TEST(Create, EmptyNameFailsAtOnce) {
  auto d = Create("");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "tun: no interface name");
}

TEST(RefusalError, ASentencePerHandleThatStillAnswers) {
  struct Case {
    bool read_ok, close_ok;
    const char* sentence;
  };
  const Case cases[] = {
      {false, false, "both the session's read-wait handle and our own close handle are gone"},
      {false, true,
       "the session's read-wait handle is gone, so the session ended without this package "
       "closing it"},
      {true, false, "our own close handle is gone, which nothing but Close should be able to do"},
      {true, true, "both handles are still valid, so the wait failed for some other reason"},
  };
  const base::Error cause = base::NewError("bad wait");
  for (const Case& c : cases) {
    base::Error e = internal::RefusalError("vantrel0", cause, c.read_ok, c.close_ok);
    EXPECT_EQ(e.Message(), std::string("tun: waiting on vantrel0: bad wait — ") + c.sentence);
    EXPECT_TRUE(base::Is(e, cause));
  }
}

// The recovery loop on the virtual clock: tries answer from a script, reports are collected,
// and the test moves the clock only once the loop has taken the previous step.
class RecoverTest : public ::testing::Test {
 protected:
  struct Seen {
    int attempt;
    std::string trigger, outcome;
    base::Duration since;
    bool has_err;
  };

  void Start(std::function<internal::TryResult(int)> script) {
    patience_.kick = base::MakeChan<std::string>(1);
    patience_.report = [this](const Retry& r) {
      reports_->Send(Seen{r.attempt, r.trigger, r.outcome, r.since, static_cast<bool>(r.err)});
    };
    task_ = base::Go("recover", [this, script] {
      int tries = 0;
      result_ = internal::Recover(base::NewError("poll failed"), patience_, closed_, clock_,
                                  [&] {
                                    auto r = script(++tries);
                                    tried_->Send(tries);
                                    return r;
                                  });
    });
    first_ = Next();
    ASSERT_TRUE(clock_.WaitForTimers(1, 10s));
  }

  Seen Next() {
    auto s = reports_->Recv();
    EXPECT_TRUE(s.has_value());
    return s.value_or(Seen{});
  }
  // Moves the clock one tick and waits until the loop has made its try.
  void Tick() {
    clock_.Advance(10s);
    EXPECT_TRUE(tried_->Recv().has_value());
  }
  void Kick(std::string why) {
    patience_.kick->Send(std::move(why));
    EXPECT_TRUE(tried_->Recv().has_value());
  }

  static internal::TryResult Refused() {
    return {internal::TryOutcome::kRefused, base::NewError("still failing")};
  }

  base::VirtualClock clock_;
  base::Signal closed_;
  Patience patience_;
  std::shared_ptr<base::Chan<Seen>> reports_ = base::MakeChan<Seen>(64);
  std::shared_ptr<base::Chan<int>> tried_ = base::MakeChan<int>(64);
  base::TaskHandle task_;
  base::Error result_;
  Seen first_;
};

TEST_F(RecoverTest, RecoversOnTheThirdTick) {
  Start([](int n) { return n < 3 ? Refused() : internal::TryResult{internal::TryOutcome::kRecovered, {}}; });
  EXPECT_EQ(first_.attempt, 0);
  EXPECT_EQ(first_.trigger, "first");
  EXPECT_EQ(first_.outcome, "refused");
  EXPECT_TRUE(first_.has_err);
  for (int i = 1; i <= 3; i++) {
    Tick();
    Seen s = Next();
    EXPECT_EQ(s.attempt, i);
    EXPECT_EQ(s.trigger, "tick");
    EXPECT_EQ(s.outcome, i < 3 ? "refused" : "recovered");
    EXPECT_EQ(s.has_err, i < 3);
    EXPECT_EQ(s.since, 10s * i);
  }
  task_.Join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the ticker is stopped on the way out";
}

TEST_F(RecoverTest, AfterTheQuietPointOnlyKickedTriesAreReported) {
  Start([](int) { return Refused(); });
  // Five minutes of ticks: 30 tries, each reported, the last at exactly 5m0s... which is the
  // quiet point itself, so it is the first one left out.
  for (int i = 1; i < 30; i++) {
    Tick();
    Seen s = Next();
    EXPECT_EQ(s.attempt, i);
  }
  for (int i = 0; i < 5; i++) Tick();
  Kick("resume");
  Seen s = Next();
  EXPECT_EQ(s.attempt, 35);
  EXPECT_EQ(s.trigger, "resume");
  EXPECT_EQ(s.outcome, "refused");
  EXPECT_EQ(s.since, 340s);
  Tick();
  Kick("net");
  s = Next();
  EXPECT_EQ(s.attempt, 37);
  EXPECT_EQ(s.trigger, "net");
  EXPECT_FALSE(reports_->TryRecv().has_value()) << "no tick was reported past the quiet point";
  closed_.Raise();
  task_.Join();
  EXPECT_TRUE(base::Is(result_, ErrClosed));
}

TEST_F(RecoverTest, AClosingTryEndsWithTheClosedError) {
  Start([](int n) { return n < 2 ? Refused() : internal::TryResult{internal::TryOutcome::kClosed, {}}; });
  Tick();
  EXPECT_EQ(Next().outcome, "refused");
  Kick("resume");
  task_.Join();
  EXPECT_TRUE(base::Is(result_, ErrClosed));
  EXPECT_FALSE(reports_->TryRecv().has_value()) << "a closed try is not reported";
}

// A device over one end of a socket pair of datagrams: the other end plays the kernel.
struct Pair {
  std::shared_ptr<Device> dev;
  int kernel = -1;

  explicit Pair(internal::Hooks hooks = {}) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    auto d = internal::FromFd(sv[0], "vtest0", std::move(hooks));
    EXPECT_TRUE(d);
    dev = *d;
    kernel = sv[1];
  }
  ~Pair() {
    if (dev) (void)dev->Close();
    ::close(kernel);
  }
  void Send(size_t n, uint8_t fill) {
    std::vector<uint8_t> p(n, fill);
    ASSERT_EQ(::send(kernel, p.data(), n, 0), static_cast<ssize_t>(n));
  }
};

TEST(Device, APacketTooLongFailsOneReadAndTheNextGetsTheNext) {
  Pair p;
  p.Send(1500, 0xaa);
  p.Send(60, 0xbb);
  std::vector<uint8_t> buf(1000);
  auto r = p.dev->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tun: vtest0: a 1500 byte packet does not fit a 1000 byte buffer");
  r = p.dev->Read(buf);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 60u);
  EXPECT_EQ(buf[0], 0xbb);
}

TEST(Device, WritesWholePacketsAndDropsWhenTheQueueIsFull) {
  Pair p;
  auto w = p.dev->Write({});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u) << "an empty packet touches nothing";
  std::vector<uint8_t> pkt(1400, 1);
  // Nobody reads the kernel's end: the queue fills, and every write still reports the packet.
  size_t sent = 0;
  for (int i = 0; i < 2000; i++) {
    auto r = p.dev->Write(pkt);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, pkt.size());
    sent++;
  }
  uint8_t buf[2000];
  size_t got = 0;
  while (::recv(p.kernel, buf, sizeof buf, MSG_DONTWAIT) == 1400) got++;
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, sent) << "the queue should have filled, dropping the rest";
}

// A packet of each family as the stack writes it: IPv4 or IPv6, TCP with `opt` option bytes, or
// UDP.
std::vector<uint8_t> Packet(bool v6, uint8_t proto, size_t payload, size_t opt = 12) {
  const auto src = v6 ? netstack::Addr::From6(std::array<uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}.data())
                      : netstack::Addr::From4(std::array<uint8_t, 4>{198, 18, 0, 1}.data());
  const auto dst = v6 ? netstack::Addr::From6(std::array<uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}.data())
                      : netstack::Addr::From4(std::array<uint8_t, 4>{198, 18, 0, 9}.data());
  const size_t ip = netstack::IPHeaderSize(src);
  const size_t l4 = proto == netstack::kProtoTCP ? netstack::kTCPHeader + opt : 8;
  std::vector<uint8_t> p(ip + l4 + payload);
  if (proto == netstack::kProtoTCP) p[ip + 12] = static_cast<uint8_t>((l4 / 4) << 4);
  netstack::WriteIPHeader(p.data(), src, dst, proto, l4 + payload, 1, 0);
  return p;
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

TEST(VnetHeader, SaysWhatTheStackLeftToTheKernelForBothFamilies) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    netstack::PacketMeta meta;
    bool ok;
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
  };
  const Case cases[] = {
      {"v4 plain", false, 6, {}, true, 0, 0, 0, 0, 0, 0},
      {"v4 partial", false, 6, {.csum_partial = true}, true, 1, 0, 0, 0, 20, 16},
      {"v4 long", false, 6, {.gso_size = 1448, .csum_partial = true}, true, 1, 1, 52, 1448, 20, 16},
      {"v6 long", true, 6, {.gso_size = 1428, .csum_partial = true}, true, 1, 4, 72, 1428, 40, 16},
      {"v6 udp partial", true, 17, {.csum_partial = true}, true, 1, 0, 0, 0, 40, 6},
      {"udp cut", false, 17, {.gso_size = 1000}, false, 0, 0, 0, 0, 0, 0},
      {"icmp partial", false, 1, {.csum_partial = true}, false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Packet(c.v6, c.proto, 3000);
    uint8_t h[internal::kVnetHeader];
    ASSERT_EQ(internal::EncodeVnetHeader(p, c.meta, h), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h[0], c.flags);
    EXPECT_EQ(h[1], c.gso_type);
    EXPECT_EQ(LE16(h + 2), c.hdr_len);
    EXPECT_EQ(LE16(h + 4), c.gso_size);
    EXPECT_EQ(LE16(h + 6), c.csum_start);
    EXPECT_EQ(LE16(h + 8), c.csum_offset);
  }
  uint8_t h[internal::kVnetHeader];
  EXPECT_FALSE(internal::EncodeVnetHeader(std::vector<uint8_t>(30, 0x20), {.csum_partial = true}, h))
      << "no IP version";
}

TEST(VnetHeader, ReadsWhatTheKernelVouchesFor) {
  struct Case {
    const char* name;
    uint8_t bytes[internal::kVnetHeader];
    netstack::PacketMeta want;
  };
  const Case cases[] = {
      {"plain", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"partial", {1, 0, 0, 0, 0, 0, 20, 0, 16, 0}, {.csum_ok = true}},
      {"data valid", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {.csum_ok = true}},
      {"tcpv4", {1, 1, 52, 0, 0xa8, 0x05, 20, 0, 16, 0}, {.gso_size = 1448, .csum_ok = true}},
      {"tcpv6 ecn", {1, 0x84, 72, 0, 0x94, 0x05, 40, 0, 16, 0}, {.gso_size = 1428, .csum_ok = true}},
      {"udp l4", {1, 5, 48, 0, 0xe8, 0x03, 40, 0, 6, 0}, {.gso_size = 1000, .csum_ok = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const netstack::PacketMeta m = internal::DecodeVnetHeader(c.bytes);
    EXPECT_EQ(m.gso_size, c.want.gso_size);
    EXPECT_EQ(m.csum_ok, c.want.csum_ok);
    EXPECT_FALSE(m.csum_partial);
  }
}

TEST(Device, ADeviceWithoutTheHeaderTurnsNoOffloadOnAndCutsForItself) {
  Pair p;
  EXPECT_FALSE(p.dev->EnableOffloads({.csum = true, .tso = true, .uso = true}).csum);
  auto pkt = Packet(false, netstack::kProtoTCP, 2500);
  auto& t = pkt[20 + 13];
  t = netstack::kACK;
  auto w = p.dev->Write(pkt, {.gso_size = 1000, .csum_partial = true});
  ASSERT_TRUE(w) << w.error().Message();
  uint8_t buf[2000];
  std::vector<ssize_t> got;
  for (ssize_t n; (n = ::recv(p.kernel, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.push_back(n);
  EXPECT_EQ(got, (std::vector<ssize_t>{20 + 32 + 1000, 20 + 32 + 1000, 20 + 32 + 500}));
}

TEST(Device, CloseWakesAWaitingReaderAndThenReturns) {
  base::Signal waiting;
  std::atomic<bool> woke{false};
  internal::Hooks hooks;
  hooks.poll = [&](pollfd* f, unsigned long n, int t) {
    if (t < 0) waiting.Raise();
    const int r = ::poll(f, n, t);
    if (t < 0) woke = true;
    return r;
  };
  Pair p(hooks);
  std::atomic<bool> returned{false};
  base::Error read_err;
  auto reader = base::Go("reader", [&] {
    std::vector<uint8_t> buf(65535);
    auto r = p.dev->Read(buf);
    if (!r) read_err = r.error();
    returned = true;
  });
  ASSERT_TRUE(waiting.WaitFor(10s));
  EXPECT_FALSE(returned.load());
  ASSERT_FALSE(p.dev->Close());
  EXPECT_TRUE(woke.load()) << "Close returns only after the reader left its wait";
  reader.Join();
  EXPECT_TRUE(base::Is(read_err, ErrClosed));
  EXPECT_EQ(read_err.Message(), "file already closed");
  std::vector<uint8_t> buf(100);
  EXPECT_TRUE(base::Is(p.dev->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(base::Is(p.dev->Write(buf).error(), ErrClosed));
  EXPECT_TRUE(base::Is(p.dev->WaitReadable(-1), ErrClosed));
  EXPECT_FALSE(p.dev->Close()) << "a second Close returns the first's result";
}

TEST(Device, AFailingWaitIsRetriedUntilItWorks) {
  base::VirtualClock clock;
  std::atomic<int> polls{0};
  internal::Hooks hooks;
  hooks.clock = &clock;
  // The wait fails, then the tries of two ticks; the third tick's try works.
  hooks.poll = [&](pollfd* f, unsigned long n, int t) {
    if (polls.fetch_add(1) < 3) {
      errno = ENOMEM;
      return -1;
    }
    return ::poll(f, n, t);
  };
  Pair p(hooks);
  auto reports = base::MakeChan<Retry>(16);
  SetPatience(*p.dev, Patience{nullptr, [&](const Retry& r) { reports->Send(r); }});
  p.Send(80, 0x45);
  size_t n = 0;
  auto reader = base::Go("reader", [&] {
    std::vector<uint8_t> buf(2000);
    // The packet is already there: the first read takes it without a wait.
    auto r = p.dev->Read(buf);
    n = r ? *r : 0;
    r = p.dev->Read(buf);  // now the ring is empty, and the wait fails
    n += r ? *r : 0;
  });
  auto first = reports->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->trigger, "first");
  EXPECT_EQ(first->err.Message(),
            "tun: waiting on vtest0: cannot allocate memory — both handles are still valid, so "
            "the wait failed for some other reason");
  ASSERT_TRUE(clock.WaitForTimers(1, 10s));
  for (int i = 1; i <= 3; i++) {
    clock.Advance(10s);
    auto r = reports->Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempt, i);
    EXPECT_EQ(r->outcome, i < 3 ? "refused" : "recovered");
  }
  p.Send(90, 0x60);
  reader.Join();
  EXPECT_EQ(n, 170u) << "Read goes on receiving once the wait works again";
}

}  // namespace
}  // namespace vantrel::tun
