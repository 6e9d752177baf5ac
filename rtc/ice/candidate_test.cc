#include "rtc/ice/candidate.h"

#include <gtest/gtest.h>

#include "rtc/ice/pair.h"
#include "rtc/stun/attributes.h"

namespace vantrel::ice {
namespace {

using base::net::IP;

CandidatePtr Host(std::string addr, std::string network = "udp", int port = 5000,
                  TCPType tcp = TCPType::kUnspecified) {
  auto h = NewCandidateHost({"", network, addr, port, ComponentRTP, 0, "", tcp, false});
  EXPECT_TRUE(h) << (h ? "" : h.error().Message());
  return *h;
}

constexpr uint32_t P(uint32_t type, uint32_t local) { return (type << 24) + (local << 8) + 255; }

TEST(CandidatePriority, FormulaByKind) {
  auto srflx = [](std::string network, TCPType tcp = TCPType::kUnspecified) {
    auto s = *NewCandidateServerReflexive({"", network, "1.2.3.4", 9, ComponentRTP, 0, "", "", 0});
    if (tcp != TCPType::kUnspecified) {
      EXPECT_FALSE(s->AddExtension({"tcptype", std::string(String(tcp))}));
    }
    return CandidatePtr(s);
  };
  auto prflx = *NewCandidatePeerReflexive({"", "udp", "1.2.3.4", 9, ComponentRTP, 0, "", "", 0});
  auto relay = [](std::string proto) {
    return *NewCandidateRelay({"", "udp", "1.2.3.4", 9, ComponentRTP, 0, "", "", 0, proto, {}});
  };
  struct Case {
    const char* what;
    CandidatePtr c;
    uint32_t want;
  } cases[] = {
      {"host udp", Host("10.0.0.1"), P(126, 65535)},
      {"prflx udp", prflx, P(110, 65535)},
      {"srflx udp", srflx("udp"), P(100, 65535)},
      {"host tcp active", Host("10.0.0.1", "tcp", 9, TCPType::kActive), P(99, 57343)},
      {"host tcp passive", Host("10.0.0.1", "tcp", 9, TCPType::kPassive), P(99, 40959)},
      {"host tcp so", Host("10.0.0.1", "tcp", 9, TCPType::kSimultaneousOpen), P(99, 24575)},
      {"host tcp unspecified", Host("10.0.0.1", "tcp", 9), P(99, 8191)},
      {"srflx tcp so", srflx("tcp", TCPType::kSimultaneousOpen), P(73, 57343)},
      {"relay udp", relay("udp"), 1023},
      {"relay dtls", relay("dtls"), 767},
      {"relay tcp", relay("tcp"), 511},
      {"relay tls", relay("tls"), 255},
      {"relay TLS (case matters)", relay("TLS"), 1023},
      {"relay unknown", relay("sctp"), 1023},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c->Priority(), c.want) << c.what;

  // An override wins; component 0 reduces 256 - component modulo 2^16.
  auto o = *NewCandidateHost({"", "udp", "10.0.0.1", 1, ComponentRTP, 77, "", {}, false});
  EXPECT_EQ(o->Priority(), 77u);
  auto c0 = *NewCandidateHost({"", "udp", "10.0.0.1", 1, 0, 0, "", {}, false});
  EXPECT_EQ(c0->Priority(), (126u << 24) + (65535u << 8) + 256);
}

TEST(CandidateFoundation, CRCOfTypeAddressAndNetwork) {
  auto a = Host("10.0.0.1", "udp", 1000);
  auto b = Host("10.0.0.1", "udp", 2000);
  EXPECT_EQ(a->Foundation(), b->Foundation());
  const std::string joined = "host10.0.0.1udp4";
  EXPECT_EQ(a->Foundation(),
            std::to_string(stun::CRC32(std::span(
                reinterpret_cast<const uint8_t*>(joined.data()), joined.size()))));
  EXPECT_NE(a->Foundation(), Host("10.0.0.1", "tcp", 1000)->Foundation());
  auto space = *NewCandidateHost({"", "udp", "10.0.0.1", 1, 1, 0, " ", {}, false});
  EXPECT_EQ(space->Foundation(), " ");
}

TEST(CandidateKinds, ConstructorsAndNetworkTypes) {
  auto mdns = Host("abc.local", "tcp");
  EXPECT_EQ(mdns->GetNetworkType(), NetworkType::kUDP4);
  EXPECT_FALSE(mdns->addr().has_value());
  EXPECT_EQ(Host("10.0.0.1", "UDP")->GetNetworkType(), NetworkType::kUDP4);
  EXPECT_EQ(Host("10.0.0.1", "tcp6")->GetNetworkType(), NetworkType::kTCP4);
  EXPECT_EQ(Host("::ffff:10.0.0.1", "udp6")->GetNetworkType(), NetworkType::kUDP4);
  EXPECT_EQ(Host("2001:db8::1", "udp")->GetNetworkType(), NetworkType::kUDP6);

  auto bad = NewCandidateHost({"", "sctp", "10.0.0.1", 1, 1, 0, "", {}, false});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrDetermineNetworkType));
  EXPECT_EQ(bad.error().Message(), "unable to determine networkType from sctp 10.0.0.1");
  EXPECT_FALSE(NewCandidateHost({"", "udp", "not-an-ip", 1, 1, 0, "", {}, false}));

  // A TCP host gets a TCP address; a TCP server-reflexive candidate still a UDP one.
  EXPECT_EQ(Host("10.0.0.1", "tcp")->addr()->kind, AddrKind::kTCP);
  auto s = *NewCandidateServerReflexive({"", "tcp", "10.0.0.1", 9, 1, 0, "", "", 0});
  EXPECT_EQ(s->GetNetworkType(), NetworkType::kTCP4);
  EXPECT_EQ(s->addr()->kind, AddrKind::kUDP);
  auto pr = *NewCandidatePeerReflexive({"", "tcp", "10.0.0.1", 9, 1, 0, "", "", 0});
  EXPECT_EQ(pr->addr()->kind, AddrKind::kTCP);
  ASSERT_TRUE(pr->RelatedAddress().has_value());
  EXPECT_EQ(*pr->RelatedAddress(), (CandidateRelatedAddress{"", 0}));

  auto given = *NewCandidateHost({"my-id", "udp", "10.0.0.1", 1, 1, 0, "", {}, false});
  EXPECT_EQ(given->ID(), "my-id");
  const std::string gen = Host("10.0.0.1")->ID();
  EXPECT_EQ(gen.size(), 42u);
  EXPECT_TRUE(gen.starts_with("candidate:"));
}

TEST(CandidateModel, ExtensionsEqualityAndText) {
  auto h = Host("10.0.0.1");
  EXPECT_FALSE(h->AddExtension({"tcptype", "ACTIVE"}));
  EXPECT_EQ(h->GetTCPType(), TCPType::kActive);
  EXPECT_EQ(h->Extensions(), (std::vector<CandidateExtension>{{"tcptype", "active"}}));
  Error e = h->AddExtension({"tcptype", "simultaneous"});
  EXPECT_TRUE(base::Is(e, errParseTCPType));
  EXPECT_EQ(e.Message(), "failed to parse TCP type: invalid or unsupported TCPtype simultaneous");
  EXPECT_TRUE(base::Is(h->AddExtension({"", "x"}), errParseExtension));
  EXPECT_FALSE(h->AddExtension({"ufrag", "a"}));
  EXPECT_FALSE(h->AddExtension({"ufrag", "b"}));
  EXPECT_EQ(h->Extensions().size(), 2u);
  EXPECT_EQ(h->GetExtension("ufrag")->value, "b");
  EXPECT_FALSE(Host("10.0.0.1")->GetExtension("tcptype").has_value());

  // Equality goes by the address text, so a case difference in IPv6 makes two candidates
  // unequal even with equal resolved addresses.
  auto lower = Host("2001:db8::a");
  auto upper = Host("2001:db8::A");
  EXPECT_TRUE(addrEqual(*lower->addr(), *upper->addr()));
  EXPECT_FALSE(lower->Equal(*upper));
  EXPECT_TRUE(lower->Equal(*Host("2001:db8::a")));
  EXPECT_FALSE(Host("10.0.0.1", "udp", 1)->Equal(*Host("10.0.0.1", "udp", 2)));

  EXPECT_EQ(Host("10.0.0.1")->String(), "udp4 host 10.0.0.1:5000 (resolved: 10.0.0.1:5000)");
  EXPECT_EQ(Host("fe80::1%eth0")->String(),
            "udp6 host [fe80::1%eth0]:5000 (resolved: [fe80::1%eth0]:5000)");
  auto s = *NewCandidateServerReflexive({"", "udp", "1.2.3.4", 9, 1, 0, "", "10.0.0.1", 5000});
  EXPECT_EQ(s->String(), "udp4 srflx 1.2.3.4:9 related 10.0.0.1:5000 (resolved: 1.2.3.4:9)");
  EXPECT_EQ(Host("x.local")->String(), "udp4 host x.local:5000 (resolved: <nil>)");
}

// A host candidate on network type 7 cannot be built; its foundation would use "Unknown".
TEST(CandidateModel, UnknownNetworkTypeText) {
  EXPECT_EQ(String(static_cast<NetworkType>(7)), "Unknown");
  EXPECT_EQ(String(static_cast<CandidateType>(9)), "Unknown candidate type");
  EXPECT_EQ(String(static_cast<TCPType>(9)), "Unknown");
}

TEST(CandidatePair, PriorityByRoleAndOverride) {
  auto local = *NewCandidateHost({"", "udp", "10.0.0.1", 1, 1, 100, "", {}, false});
  auto remote = *NewCandidateHost({"", "udp", "10.0.0.2", 1, 1, 200, "", {}, false});
  const uint64_t k = 4294967295ULL;
  CandidatePair controlling(1, true, local, remote);
  CandidatePair controlled(2, false, local, remote);
  EXPECT_EQ(controlling.priority(), 100 * k + 2 * 200);
  EXPECT_EQ(controlled.priority(), 100 * k + 2 * 200 + 1);

  auto max_l = *NewCandidateHost({"", "udp", "10.0.0.1", 1, 1, 0xFFFFFFFF, "", {}, false});
  auto max_r = *NewCandidateHost({"", "udp", "10.0.0.2", 1, 1, 0xFFFFFFFF, "", {}, false});
  CandidatePair top(3, true, max_l, max_r);
  EXPECT_EQ(top.priority(), 0xFFFFFFFFULL * k + 2 * 0xFFFFFFFFULL);

  // A replaced peer-reflexive remote keeps the pair's old priority.
  CandidatePair replaced(4, true, local, remote);
  replaced.priorityOverride = controlling.priority();
  replaced.hasPriorityOverride = true;
  replaced.Remote = *NewCandidateHost({"", "udp", "10.0.0.2", 1, 1, 999, "", {}, false});
  EXPECT_EQ(replaced.priority(), controlling.priority());

  base::VirtualClock clock;
  replaced.UpdatePacketSent(0, clock.Now());
  EXPECT_EQ(replaced.packetsSent.load(), 0u);
  EXPECT_EQ(replaced.lastPacketSentAt.Load(), base::Time{});
  replaced.UpdatePacketSent(10, clock.Now());
  replaced.UpdateRoundTripTime(std::chrono::milliseconds(5), clock.Now());
  clock.Advance(std::chrono::seconds(1));
  replaced.UpdateRoundTripTime(std::chrono::milliseconds(7), clock.Now());
  EXPECT_EQ(replaced.packetsSent.load(), 1u);
  EXPECT_EQ(replaced.bytesSent.load(), 10u);
  EXPECT_EQ(replaced.responsesReceived.load(), 2u);
  EXPECT_EQ(replaced.totalRoundTripTime.load(), 12'000'000);
  EXPECT_EQ(replaced.lastResponseReceivedAt.Load() - replaced.firstResponseReceivedAt.Load(),
            std::chrono::seconds(1));

  EXPECT_TRUE(equal(nullptr, nullptr));
  EXPECT_FALSE(equal(&controlling, nullptr));
  EXPECT_TRUE(equal(&controlling, &controlled));
  EXPECT_EQ(String(static_cast<CandidatePair*>(nullptr)), "");
  EXPECT_EQ(controlling.String(),
            "prio 429496729900 (local, prio 100) udp4 host 10.0.0.1:1 (resolved: 10.0.0.1:1) <-> "
            "udp4 host 10.0.0.2:1 (resolved: 10.0.0.2:1) (remote, prio 200), state: waiting, "
            "nominated: false, nominateOnBindingSuccess: false");
}

TEST(Enums, TextForms) {
  EXPECT_EQ(String(CandidatePairState::kInProgress), "in-progress");
  EXPECT_EQ(String(static_cast<CandidatePairState>(0)), "Unknown candidate pair state");
  EXPECT_EQ(String(ConnectionState::kUnknown), "Invalid");
  EXPECT_EQ(String(ConnectionState::kDisconnected), "Disconnected");
  EXPECT_EQ(String(GatheringState::kUnknown), "Unknown");
  EXPECT_EQ(String(ContinualGatheringPolicy::kGatherContinually), "gather_continually");
  EXPECT_EQ(String(static_cast<Role>(5)), "unknown");
  EXPECT_EQ(*UnmarshalRole("controlled"), Role::kControlled);
  auto bad = UnmarshalRole("Controlling");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), errUnknownRole));
  EXPECT_EQ(bad.error().Message(), "unknown role \"Controlling\"");
  EXPECT_EQ(MarshalText(Role::kControlling), "controlling");
  EXPECT_EQ((CandidateRelatedAddress{"10.0.0.1", 5}).String(), " related 10.0.0.1:5");
}

}  // namespace
}  // namespace vantrel::ice
