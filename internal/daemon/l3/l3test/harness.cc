#include "internal/daemon/l3/l3test/harness.h"

#include <time.h>

#include <array>
#include <utility>
#include <vector>

namespace vantrel::l3test {

namespace net = base::net;

base::Result<std::unique_ptr<UDPHarness>> UDPHarness::Start(l3::Resolver r, base::Clock& clock) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pc) return base::Fail(pc.error());
  return std::make_unique<UDPHarness>(std::move(*pc), std::move(r), clock);
}

UDPHarness::UDPHarness(std::shared_ptr<net::PacketConn> pc, l3::Resolver r, base::Clock& clock)
    : pc_(std::move(pc)), ctx_(base::WithCancel(base::Background())) {
  if (auto ap = pc_->LocalAddr().IPPort()) {
    local_ = *ap;
    port_ = ap->Port();
  }
  (void)pc_->SetReadBuffer(4 << 20);
  (void)pc_->SetWriteBuffer(4 << 20);
  server_ = l3::DNSServer::Start(
      ctx_.first, std::move(r),
      [pc = pc_](std::span<l3::DNSReply> replies) {
        std::vector<net::PacketConn::Message> msgs(replies.size());
        for (size_t i = 0; i < replies.size(); ++i) {
          msgs[i].buf = replies[i].bytes;
          msgs[i].addr = replies[i].flow.client;
        }
        // A client gone meanwhile loses its reply, as it would on the TUN.
        size_t sent = 0;
        while (sent < msgs.size()) {
          size_t n = 0;
          const base::Error err = pc->WriteBatch(std::span(msgs).subspan(sent), &n);
          sent += n;
          if (!err) break;
          if (base::Is(err, net::kErrClosed)) break;
          ++sent;  // skip the one that failed
        }
      },
      clock);
  reader_ = base::Go("dns harness read", [this] { ReadLoop(); });
}

UDPHarness::~UDPHarness() {
  ctx_.second();
  (void)pc_->Close();
  reader_.Join();
  server_->Stop();
}

uint64_t UDPHarness::Dropped() {
  const l3::DNSStats s = Stats();
  return s.dropped_flows + s.dropped_busy + s.dropped_queue;
}

UDPHarness::Slowest UDPHarness::TakeSlowest() {
  std::lock_guard lk(slowest_mu_);
  return std::exchange(slowest_, Slowest{});
}

namespace {

base::Duration Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void UDPHarness::ReadLoop() {
  constexpr size_t kBatch = 64;
  std::vector<std::array<uint8_t, 65536>> bufs(kBatch);
  std::array<net::PacketConn::Message, kBatch> msgs;
  std::array<l3::DNSDatagram, kBatch> datagrams;
  while (true) {
    for (size_t i = 0; i < kBatch; ++i) {
      msgs[i] = net::PacketConn::Message();
      msgs[i].buf = bufs[i];
    }
    auto n = pc_->ReadBatch(msgs);
    if (!n) {
      if (base::Is(n.error(), net::kErrClosed)) return;
      continue;
    }
    // Empty datagrams are datagrams too: the server finds no query in them.
    for (size_t i = 0; i < *n; ++i) {
      datagrams[i] = l3::DNSDatagram{{msgs[i].addr, local_},
                                     std::span<const uint8_t>(msgs[i].buf.data(), msgs[i].n)};
    }
    const base::Duration wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_THREAD_CPUTIME_ID);
    server_->Deliver(std::span(datagrams.data(), *n));
    const Slowest took{Now(CLOCK_MONOTONIC) - wall, Now(CLOCK_THREAD_CPUTIME_ID) - cpu, *n};
    std::lock_guard lk(slowest_mu_);
    if (took.wall > slowest_.wall) slowest_ = took;
  }
}

}  // namespace vantrel::l3test
