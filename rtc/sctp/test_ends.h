// Test helpers: association cores driven directly, with their hooks recorded and their streams
// reaching the core without a lock or a thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "rtc/sctp/core.h"

namespace vantrel::sctp {
namespace testing_ends {

using base::Error;
using namespace std::chrono_literals;

// Streams of a core under test reach it directly: no lock, no thread.
struct DirectOwner : StreamOwner {
  AssociationCore* core = nullptr;
  base::Clock* clk = nullptr;
  WriteParams writeParams() override { return core->writeParams(); }
  Error sendPayloadData(std::optional<base::Time>, std::vector<ChunkRef> chunks) override {
    return core->sendPayloadData(std::move(chunks));
  }
  Error sendResetRequest(uint16_t si) override { return core->sendResetRequest(si); }
  base::Clock& clock() override { return *clk; }
};

// One core with its hooks recorded.
struct End {
  explicit End(std::string name, Config extra = {}, uint32_t tsn = 1000) {
    sink = std::make_shared<base::MemorySink>();
    Config c = std::move(extra);
    c.Name = std::move(name);
    c.LoggerFactory = std::make_shared<base::LoggerFactory>(sink, base::LogLevel::kTrace);
    c.applyDefaults();
    AssociationCore::Hooks h;
    h.close = [this] {
      closes++;
      return Error();
    };
    h.wakeWriteLoop = [this] { wakes++; };
    h.deliverHandshakeResult = [this](Error e) {
      results.push_back(e);
      return true;
    };
    h.abortSent = [this] { abort_failed++; };
    h.pushAccept = [this](std::shared_ptr<Stream> s) { accepted.push_back(std::move(s)); };
    core = std::make_unique<AssociationCore>(c, tsn, h);
    owner = std::make_shared<DirectOwner>();
    owner->core = core.get();
    owner->clk = &clock;
    core->setStreamOwner(owner);
  }

  std::shared_ptr<Stream> Open(uint16_t si) {
    auto s = core->OpenStream(si, PayloadTypeWebRTCBinary);
    EXPECT_TRUE(s);
    return *s;
  }
  // Runs the stream buffer releases the last acknowledgement left.
  void Releases() {
    for (auto& r : core->takeReleases()) r.stream->onBufferReleased(r.bytes);
    for (auto& s : core->takeReadables()) s->runReadableNotice();
  }

  // Decoded packets of the next outbound pass.
  std::vector<Packet> Out(base::Time now, bool* cont = nullptr) {
    Outbound o = core->gatherOutbound(now);
    if (cont) *cont = o.cont;
    raw_out = o.packets;
    std::vector<Packet> ps;
    for (auto& raw : o.packets) {
      Packet p;
      EXPECT_FALSE(p.Unmarshal(false, Bytes::Copy(raw)));
      ps.push_back(std::move(p));
    }
    return ps;
  }

  bool Logged(std::string_view text) const {
    for (const auto& l : sink->Lines()) {
      if (l.message == text) return true;
    }
    return false;
  }

  std::shared_ptr<base::MemorySink> sink;
  std::unique_ptr<AssociationCore> core;
  std::vector<Error> results;
  std::vector<std::shared_ptr<Stream>> accepted;
  std::shared_ptr<DirectOwner> owner;
  base::VirtualClock clock;
  std::vector<std::vector<uint8_t>> raw_out;
  int closes = 0, wakes = 0, abort_failed = 0;
};

// Moves every packet between the two ends until neither has anything to send.
inline int Pump(End& a, End& b, base::Time now) {
  int moved = 0;
  for (int round = 0; round < 20; round++) {
    Outbound oa = a.core->gatherOutbound(now);
    Outbound ob = b.core->gatherOutbound(now);
    if (oa.packets.empty() && ob.packets.empty()) break;
    for (auto& p : oa.packets) (void)b.core->handleInbound(Bytes::Own(std::move(p)), now), moved++;
    for (auto& p : ob.packets) (void)a.core->handleInbound(Bytes::Own(std::move(p)), now), moved++;
  }
  return moved;
}

inline std::vector<ChunkType> Types(const std::vector<Packet>& ps) {
  std::vector<ChunkType> t;
  for (const auto& p : ps) {
    for (const auto& c : p.chunks) t.push_back(c->typ);
  }
  return t;
}

inline void Establish(End& a, End& b, base::Time now) {
  a.core->initClient(now);
  Pump(a, b, now);
  ASSERT_EQ(a.core->state(), established);
  ASSERT_EQ(b.core->state(), established);
}

inline std::vector<uint8_t> Single(const End& from, std::shared_ptr<Chunk> c) {
  Packet p;
  p.sourcePort = p.destinationPort = 5000;
  p.verificationTag = from.core->peerVerificationTag();
  p.chunks = {std::move(c)};
  return *p.Marshal(true);
}

}  // namespace testing_ends
using namespace testing_ends;  // NOLINT
}  // namespace vantrel::sctp
