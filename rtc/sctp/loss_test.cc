// Loss repair on virtual time: a transfer through a path that loses one datagram in a hundred
// each way, retransmissions included, is repaired by fast retransmit, RACK and the probe
// timeout alone, without ever waiting for the retransmission timeout, under every controller.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/clock.h"
#include "base/format.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/test_ends.h"
#include "rtc/sctp/test_path.h"

namespace vantrel::sctp {
namespace {

using namespace std::chrono_literals;

// The TSNs of the DATA chunks a datagram carries.
std::vector<uint32_t> DataTSNs(const std::vector<uint8_t>& raw) {
  Packet p;
  if (p.Unmarshal(false, Bytes::Copy(raw))) return {};
  std::vector<uint32_t> tsns;
  for (const auto& c : p.chunks) {
    if (auto* d = dynamic_cast<ChunkPayloadData*>(c.get())) tsns.push_back(d->tsn);
  }
  return tsns;
}

// Every hundredth datagram each way is lost, and so is every third datagram that carries a
// retransmission, so that chunks are lost again after they were sent again.
struct FixedLoss {
  size_t n_ab = 0, n_ba = 0, n_rtx = 0;
  std::set<uint32_t> seen;
  size_t lost_again = 0;  // datagrams with a retransmission that were lost

  bool operator()(const std::vector<uint8_t>& raw, bool a_to_b) {
    if (!a_to_b) return ++n_ba % 100 == 0;
    bool rtx = false;
    for (uint32_t tsn : DataTSNs(raw)) rtx |= !seen.insert(tsn).second;
    if (rtx && ++n_rtx % 3 == 0) {
      lost_again++;
      return true;
    }
    return ++n_ab % 100 == 0;
  }
};

struct Case {
  const char* name;
  Config cfg;
  int messages;      // of 64 KiB
  double max_secs;  // 0: no bound (plain Reno halves its window at each loss, as it must)
};

Config Controller(const char* cc, bool loss_tolerant) {
  Config c;
  c.CongestionControl = cc;
  c.LossTolerant = loss_tolerant;
  return c;
}

TEST(LossRepair, OneInAHundredLostNeedsNoRetransmissionTimeout) {
  const Case cases[] = {
      {"reno", Controller("", false), 32, 0},
      {"loss-tolerant reno", Controller("", true), 64, 1.5},
      {"bbr", Controller("bbr", false), 64, 1.5},
  };
  std::vector<std::vector<uint8_t>> messages;
  for (int i = 0; i < 64; i++) messages.push_back(Message(65536, i));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::VirtualClock clock;
    End a("a", tc.cfg), b("b", tc.cfg);
    Establish(a, b, clock.Now());
    Path path(a, b, clock);
    path.rate = 12.5e6;  // 100 Mbit/s
    path.delay = 5ms;
    FixedLoss loss;
    path.drop = std::ref(loss);
    auto s = a.Open(1);
    // Written as the buffered amount falls below 1 MiB.
    const int kMessages = tc.messages;
    int written = 0;
    std::vector<std::vector<uint8_t>> got;
    auto top_up = [&] {
      while (written < kMessages && s->BufferedAmount() < (1u << 20)) {
        ASSERT_TRUE(s->Write(messages[written++]));
      }
    };
    top_up();
    Time t0 = clock.Now();
    ASSERT_TRUE(path.Run(
        t0 + 120s, [&] { return got.size() == static_cast<size_t>(kMessages); },
        [&](Time) {
          top_up();
          DrainInto(b, got);
        }));
    for (int i = 0; i < kMessages; i++) ASSERT_EQ(got[i], messages[i]) << i;
    EXPECT_GT(path.lost, static_cast<size_t>(kMessages / 2));
    EXPECT_GT(loss.lost_again, 5u);
    EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 0u);
    WireCounts w = a.core->wireCounts();
    EXPECT_EQ(w.T3Marked, 0u);
    // What was lost was found by the SACKs: fast retransmit or RACK.
    EXPECT_GT(a.core->stats().nFastRetrans.load() + w.RackMarked, path.lost / 2);
    // Not held up by the losses: 4 MiB at 100 Mbit/s take 0.34 s. Loss-tolerant Reno took
    // seven times as long when only heartbeats gave it the path's minimum RTT.
    if (tc.max_secs > 0) { EXPECT_LT(Secs(clock.Now() - t0), tc.max_secs); }
  }
}

// One datagram in fifty is held back 5 ms on a path with a round trip of 8 ms, besides 1 % loss.
// The held chunks are marked lost at first, but the duplicates the peer then reports widen the
// reordering window beyond the hold, so that few are sent again for nothing; and the late
// acknowledgement of a chunk that was sent again never marks the chunks in flight after it.
TEST(LossRepair, ReorderingIsNotTakenForLoss) {
  const Case cases[] = {
      {"loss-tolerant reno", Controller("", true), 64, 0},
      {"bbr", Controller("bbr", false), 64, 0},
  };
  std::vector<uint8_t> message = Message(65536, 7);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::VirtualClock clock;
    End a("a", tc.cfg), b("b", tc.cfg);
    Establish(a, b, clock.Now());
    Path path(a, b, clock);
    path.rate = 40e6;
    path.delay = 4ms;
    path.loss = 0.01;
    size_t n = 0, held = 0;
    path.hold = [&](const std::vector<uint8_t>&, bool a_to_b) -> base::Duration {
      if (!a_to_b || ++n % 50 != 0) return base::Duration(0);
      held++;
      return 5ms;
    };
    auto s = a.Open(1);
    int written = 0;
    size_t got = 0;
    std::vector<uint8_t> buf(70000);
    auto top_up = [&] {
      while (written < tc.messages && s->BufferedAmount() < (4u << 20)) {
        ASSERT_TRUE(s->Write(message));
        written++;
      }
    };
    top_up();
    ASSERT_TRUE(path.Run(
        clock.Now() + 60s, [&] { return got == static_cast<size_t>(tc.messages); },
        [&](Time) {
          top_up();
          while (!b.accepted.empty() && b.accepted[0]->readable()) {
            auto r = b.accepted[0]->ReadSCTP(buf);
            ASSERT_FALSE(r.err);
            ASSERT_EQ(r.n, message.size());
            got++;
          }
        }));
    EXPECT_GT(held, 50u);
    // Chunks that reached b twice: sent again although they had not been lost.
    uint64_t spurious = b.core->stats().nDupDATAs.load();
    EXPECT_LT(spurious, held / 3) << "held " << held;
    EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 0u);
  }
}

// Two chunks are lost and lost again when first sent again, while the reader takes all it can:
// the receiver's buffer fills behind the first hole and the peer's window closes. The second
// hole is not the first chunk after the acknowledged point, so it cannot go as a zero-window
// probe; it fills a hole the peer takes at zero window, and goes as soon as it is found lost,
// not at the retransmission timeout.
TEST(LossRepair, SecondHoleIsNotHeldByTheClosedPeerWindow) {
  const Case cases[] = {
      {"loss-tolerant reno", Controller("", true), 400, 0.8},
      {"bbr", Controller("bbr", false), 400, 0.8},
  };
  for (const auto& tc : cases) {
    for (uint32_t gap : {1u, 3u}) {
      SCOPED_TRACE(base::Sprintf("%s, holes %d apart", tc.name, gap));
      base::VirtualClock clock;
      Config small = tc.cfg;
      small.MaxReceiveBufferSize = 16384;
      End a("a", tc.cfg), b("b", small);
      Establish(a, b, clock.Now());
      Path path(a, b, clock);
      path.rate = 12.5e6;
      path.delay = 5ms;
      uint32_t first = a.core->myNextTSN();
      const std::set<uint32_t> holes = {first + 40, first + 40 + gap};
      std::map<uint32_t, int> sends;
      path.drop = [&](const std::vector<uint8_t>& raw, bool a_to_b) {
        bool lose = false;
        if (a_to_b) {
          for (uint32_t tsn : DataTSNs(raw)) lose |= ++sends[tsn] <= 2 && holes.count(tsn) > 0;
        }
        return lose;
      };
      auto s = a.Open(1);
      std::vector<uint8_t> m = Message(1000, 3);
      int written = 0;
      std::vector<std::vector<uint8_t>> got;
      auto top_up = [&] {
        while (written < tc.messages && s->BufferedAmount() < (1u << 18)) {
          ASSERT_TRUE(s->Write(m));
          written++;
        }
      };
      top_up();
      Time t0 = clock.Now();
      ASSERT_TRUE(path.Run(
          t0 + 60s, [&] { return got.size() == static_cast<size_t>(tc.messages); },
          [&](Time) {
            top_up();
            DrainInto(b, got);
          }));
      for (uint32_t h : holes) EXPECT_GE(sends[h], 3) << h;
      EXPECT_EQ(path.lost, 4u);
      EXPECT_EQ(a.core->stats().nT3Timeouts.load(), 0u);
      EXPECT_EQ(a.core->wireCounts().T3Marked, 0u);
      // 400 kB through a 16 KiB window on a 10 ms round trip take about 0.3 s; a wait for the
      // retransmission timeout takes more than 1 s.
      EXPECT_LT(Secs(clock.Now() - t0), tc.max_secs);
    }
  }
}

}  // namespace
}  // namespace vantrel::sctp
