// Fuzz target for the association's handling of what a peer sends once established: DATA and
// I-DATA, SACKs, FORWARD TSN and I-FORWARD-TSN among the rest. Two cores are established on a
// virtual clock, one of them with messages in flight; the input is a sequence of records, each
// a few chunk bytes handed to one of the cores as a packet (right tag, right checksum), after
// which the two cores exchange what they have to send and the readable streams are drained.
//
// Record: flags (1 byte), length (1 byte), chunk bytes. Flags: bit 0 picks the core that
// receives; bit 1 lets 250 ms pass and runs the timers; bit 2 has the receiving core's stream
// queue a message first (unordered when bit 3 is set, abandoned after its first transmission
// when bit 4 is set). The first byte picks I-DATA (bit 0), TSNs near the wrap (bit 1) and BBR in
// place of Reno (bit 2).
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "rtc/sctp/core.h"
#include "rtc/sctp/crc32c.h"

namespace {

namespace sctp = vantrel::sctp;
namespace base = vantrel::base;
using namespace std::chrono_literals;

struct Owner : sctp::StreamOwner {
  sctp::AssociationCore* core = nullptr;
  base::Clock* clk = nullptr;
  WriteParams writeParams() override { return core->writeParams(); }
  base::Error sendPayloadData(std::optional<base::Time>, std::vector<sctp::ChunkRef> c) override {
    return core->sendPayloadData(std::move(c));
  }
  base::Error sendResetRequest(uint16_t si) override { return core->sendResetRequest(si); }
  base::Clock& clock() override { return *clk; }
};

struct End {
  End(const char* name, bool idata, bool bbr, uint32_t tsn, base::Clock* clk) {
    sctp::Config c;
    c.Name = name;
    if (bbr) c.CongestionControl = "bbr";
    c.LoggerFactory =
        std::make_shared<base::LoggerFactory>(base::NullSink(), base::LogLevel::kError);
    c.enableInterleaving = idata;
    c.enableInterleavingSet = true;
    c.MaxReceiveBufferSize = 64 * 1024;
    c.applyDefaults();
    sctp::AssociationCore::Hooks h;
    h.close = [] { return base::Error(); };
    h.wakeWriteLoop = [] {};
    h.deliverHandshakeResult = [](base::Error) { return true; };
    h.abortSent = [] {};
    h.pushAccept = [this](std::shared_ptr<sctp::Stream> s) { streams.push_back(std::move(s)); };
    core = std::make_unique<sctp::AssociationCore>(c, tsn, h);
    owner = std::make_shared<Owner>();
    owner->core = core.get();
    owner->clk = clk;
    core->setStreamOwner(owner);
  }
  ~End() {
    core->closeAllTimers();
    core->onReadLoopEnded(base::kEOF);
  }
  void Releases() {
    for (auto& r : core->takeReleases()) r.stream->onBufferReleased(r.bytes);
  }
  void Drain() {
    static std::vector<uint8_t> buf(256 * 1024);
    for (auto& s : streams) {
      while (s->readable()) (void)s->ReadSCTP(buf);
    }
  }
  std::unique_ptr<sctp::AssociationCore> core;
  std::shared_ptr<Owner> owner;
  std::vector<std::shared_ptr<sctp::Stream>> streams;
};

void Pump(End& a, End& b, base::Time now) {
  for (int round = 0; round < 8; round++) {
    auto oa = a.core->gatherOutbound(now);
    auto ob = b.core->gatherOutbound(now);
    if (oa.packets.empty() && ob.packets.empty()) break;
    for (auto& p : oa.packets) (void)b.core->handleInbound(sctp::Bytes::Own(std::move(p)), now);
    for (auto& p : ob.packets) (void)a.core->handleInbound(sctp::Bytes::Own(std::move(p)), now);
    a.Releases();
    b.Releases();
    a.Drain();
    b.Drain();
  }
}

void Queue(End& e, bool unordered, bool rexmit, size_t size) {
  auto s = e.core->OpenStream(unordered ? 2 : 1, sctp::PayloadTypeWebRTCBinary);
  if (!s) return;
  (*s)->SetReliabilityParams(unordered, rexmit ? sctp::ReliabilityTypeRexmit : 0, 0);
  std::vector<uint8_t> msg(size, 0x5a);
  (void)(*s)->Write(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool idata = data[0] & 1;
  // TSNs that wrap within a few thousand chunks when bit 1 is set.
  uint32_t tsn = (data[0] & 2) ? 0xfffffff0u : 1000;
  bool bbr = data[0] & 4;
  data++, size--;
  base::VirtualClock clock;
  End a("a", idata, bbr, tsn, &clock), b("b", idata, bbr, tsn + 7, &clock);
  a.core->initClient(clock.Now());
  Pump(a, b, clock.Now());
  if (a.core->state() != sctp::established || b.core->state() != sctp::established) return 0;
  // Messages in flight from a, some of them not yet acknowledged.
  Queue(a, false, false, 3000);
  Queue(a, true, false, 2000);
  {
    auto oa = a.core->gatherOutbound(clock.Now());
    if (!oa.packets.empty()) {
      (void)b.core->handleInbound(sctp::Bytes::Own(std::move(oa.packets.front())), clock.Now());
    }
  }

  while (size >= 2) {
    uint8_t flags = data[0];
    size_t n = std::min<size_t>(data[1], size - 2);
    const uint8_t* chunk = data + 2;
    data += 2 + n, size -= 2 + n;
    End& to = (flags & 1) ? b : a;
    End& from = (flags & 1) ? a : b;
    if (flags & 2) {
      clock.Advance(250ms);
      a.core->handleTimers(clock.Now());
      b.core->handleTimers(clock.Now());
    }
    if (flags & 4) Queue(to, flags & 8, flags & 16, 100 + n * 40);
    std::vector<uint8_t> raw(12 + n);
    raw[0] = 0x13, raw[1] = 0x88, raw[2] = 0x13, raw[3] = 0x88;  // ports 5000
    uint32_t tag = from.core->peerVerificationTag();
    for (int i = 0; i < 4; i++) raw[4 + i] = static_cast<uint8_t>(tag >> (24 - 8 * i));
    std::copy(chunk, chunk + n, raw.begin() + 12);
    uint32_t sum = sctp::GeneratePacketChecksum(raw);
    for (int i = 0; i < 4; i++) raw[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    (void)to.core->handleInbound(sctp::Bytes::Own(std::move(raw)), clock.Now());
    to.Releases();
    to.Drain();
    Pump(a, b, clock.Now());
  }
  return 0;
}
