// Streams with SSRCs no description declared: how their first packets name them, and what a peer
// connection does with them when a real peer sends them over SRTP.
#include "rtc/webrtc/undeclared_media.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rtc/rtp/packet.h"

namespace vantrel::webrtc {
namespace {

constexpr uint8_t kMid = 1, kRid = 2, kRsid = 3;

// One packet of a recorded stream: its mid, rid and repaired rid extensions (empty: left out),
// or padding only.
struct Recorded {
  std::string mid, rid, rsid;
  bool padding = false;
};

std::vector<uint8_t> Bytes(const Recorded& r, uint16_t seq) {
  rtp::Header h;
  h.PayloadType = 96;
  h.SequenceNumber = seq;
  h.SSRC = 0x1234;
  auto set = [&](uint8_t id, const std::string& v) {
    if (!v.empty()) ASSERT_FALSE(h.SetExtension(id, std::vector<uint8_t>(v.begin(), v.end())));
  };
  set(kMid, r.mid);
  set(kRid, r.rid);
  set(kRsid, r.rsid);
  if (r.padding) {
    h.Padding = true;
    h.PaddingSize = 200;
    return rtp::MarshalPacket(h, {});
  }
  return rtp::MarshalPacket(h, std::vector<uint8_t>{0x10, 1, 2, 3});
}

std::vector<Recorded> Repeat(int n, const Recorded& r) { return std::vector<Recorded>(n, r); }
std::vector<Recorded> Then(std::vector<Recorded> a, const std::vector<Recorded>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimulcastProbe, RecordedStreams) {
  using V = simulcastProbe::Verdict;
  const Recorded plain, padding{"", "", "", true}, named{"0", "hi", ""};
  struct Case {
    std::string name;
    std::vector<Recorded> packets;
    V want;
    size_t used;  // packets taken until the verdict
    int counted;
    Recorded ids;
  };
  const std::vector<Case> cases = {
      {"named at once", {named}, V::kFound, 1, 0, named},
      {"repair stream", {{"1", "", "lo"}}, V::kFound, 1, 0, {"1", "", "lo"}},
      {"named on the tenth", Then(Repeat(9, plain), {named}), V::kFound, 10, 9, named},
      {"ten unnamed fail", Repeat(12, plain), V::kFailed, 10, 10, plain},
      // Padding (a bandwidth probe before the media) does not use up passes.
      {"padding not counted", Then(Then(Repeat(9, plain), Repeat(30, padding)), {named}), V::kFound,
       40, 9, named},
      {"padding then ten unnamed", Then(Repeat(30, padding), Repeat(10, plain)), V::kFailed, 40, 10,
       plain},
      // Padding that carries the extensions names the stream like any packet.
      {"named padding", {{"0", "hi", "", true}}, V::kFound, 1, 0, named},
      // Mid and rid must come in one packet: what a packet lacks is not taken from an earlier one.
      {"mid and rid apart",
       Then(Repeat(5, {"0", "", ""}), Repeat(5, {"", "hi", ""})),
       V::kFailed,
       10,
       10,
       {"", "hi", ""}},
      {"rid without mid", Repeat(3, {"", "hi", ""}), V::kMore, 3, 3, {"", "hi", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulcastProbe probe(kMid, kRid, kRsid);
    V got = V::kMore;
    size_t used = 0;
    for (const Recorded& r : c.packets) {
      auto v = probe.Add(Bytes(r, static_cast<uint16_t>(used)));
      ASSERT_TRUE(v) << v.error().Message();
      got = *v;
      ++used;
      if (got != V::kMore) break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(probe.counted(), c.counted);
    EXPECT_EQ(probe.mid(), c.ids.mid);
    EXPECT_EQ(probe.rid(), c.ids.rid);
    EXPECT_EQ(probe.rsid(), c.ids.rsid);
  }

  simulcastProbe probe(kMid, kRid, kRsid);
  EXPECT_FALSE(probe.Add(std::vector<uint8_t>{0x80, 0x60, 0, 1}));
}

}  // namespace
}  // namespace vantrel::webrtc
