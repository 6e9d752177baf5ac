// Checking address rewrite rules, their overlap warnings, and the mapper gathering asks.
#include "rtc/ice/address_rewrite.h"

#include <gtest/gtest.h>

#include "base/logger.h"

namespace vantrel::ice {
namespace {

using Mode = AddressRewriteMode;

AddressRewriteRule Rule(std::vector<std::string> external, std::string local = "",
                        CandidateType type = CandidateType::kUnspecified) {
  AddressRewriteRule r;
  r.External = std::move(external);
  r.Local = std::move(local);
  r.AsCandidateType = type;
  return r;
}

TEST(AddressRewriteRules, Sanitizing) {
  auto kept = sanitizeAddressRewriteRule(Rule({" 203.0.113.5 ", "203.0.113.5", ""}, " 10.0.0.1 "));
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->External, (std::vector<std::string>{"203.0.113.5"}));
  EXPECT_EQ(kept->Local, "10.0.0.1");
  EXPECT_EQ(kept->Mode, Mode::AddressRewriteReplace);

  for (const auto& bad : std::vector<AddressRewriteRule>{
           Rule({}), Rule({"  ", ""}), Rule({"203.0.113.0/24"}), Rule({"not-an-ip"}),
           Rule({"fe80::1%eth0"}), Rule({"203.0.113.5"}, "10.0.0.x")}) {
    auto r = sanitizeAddressRewriteRule(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidNAT1To1IPMapping));
    EXPECT_EQ(r.error().Message(), "invalid address rewrite mapping");
  }

  // The default mode is by type; a mode outside the table is refused.
  EXPECT_EQ(sanitizeAddressRewriteRule(Rule({"1.2.3.4"}, "", CandidateType::kRelay))->Mode,
            Mode::AddressRewriteAppend);
  EXPECT_EQ(sanitizeAddressRewriteRule(Rule({"1.2.3.4"}, "", CandidateType::kHost))->Mode,
            Mode::AddressRewriteReplace);
  auto three = Rule({"1.2.3.4"});
  three.Mode = Mode(3);
  EXPECT_FALSE(sanitizeAddressRewriteRule(three));

  auto types = sanitizeTransportNetworkTypes(
      {NetworkType::kUDP4, NetworkType::kUDP4, NetworkType::kTCP4});
  EXPECT_EQ(*types, (std::vector<NetworkType>{NetworkType::kUDP4, NetworkType::kTCP4}));
  EXPECT_TRUE(sanitizeTransportNetworkTypes({})->empty());
  for (int bad : {0, 5}) {
    auto r = sanitizeTransportNetworkTypes({NetworkType::kUDP4, NetworkType(bad)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid transport protocol type");
  }
}

TEST(AddressRewriteRules, OverlapWarnings) {
  auto warnings = [](const std::vector<AddressRewriteRule>& rules) {
    auto sink = std::make_shared<base::MemorySink>();
    warnOnAddressRewriteConflicts(base::Logger("ice", sink), rules);
    std::vector<std::string> out;
    for (const auto& l : sink->Lines()) out.push_back(l.message);
    return out;
  };
  EXPECT_EQ(warnings({Rule({"203.0.113.5"}), Rule({"203.0.113.6"})}),
            (std::vector<std::string>{
                "detected overlapping address rewrite rule (candidate=host iface=* cidr=* "
                "networks=* local=family:ipv4): existing external IPs [203.0.113.5], additional "
                "external IP 203.0.113.6"}));
  // Only the local address's family is in the scope.
  EXPECT_EQ(warnings({Rule({"203.0.113.5"}, "10.0.0.1"), Rule({"203.0.113.6"}, "10.0.0.2")}).size(),
            1u);
  EXPECT_TRUE(warnings({Rule({"203.0.113.5"}), Rule({"2001:db8::5"})}).empty());
  EXPECT_TRUE(warnings({Rule({"203.0.113.5"}), Rule({"203.0.113.5"})}).empty());
  // The networks key is sorted, so the order they are given in does not matter.
  auto a = Rule({"203.0.113.5"}), b = Rule({"203.0.113.6"});
  a.Networks = {NetworkType::kUDP6, NetworkType::kUDP4};
  b.Networks = {NetworkType::kUDP4, NetworkType::kUDP6};
  auto w = warnings({a, b});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("networks=udp4,udp6 "), std::string::npos) << w[0];
  // A third address in one scope lists every earlier one, sorted.
  w = warnings({Rule({"203.0.113.9"}), Rule({"203.0.113.5"}), Rule({"203.0.113.7"})});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[1].find("[203.0.113.5, 203.0.113.9], additional external IP 203.0.113.7"),
            std::string::npos)
      << w[1];
}

// What the mapper gives for a lookup, as texts, with whether a rule matched.
struct Lookup {
  std::vector<std::string> ips;
  bool matched = false;
  Mode mode = Mode::addressRewriteModeUnspecified;
  friend bool operator==(const Lookup&, const Lookup&) = default;
};
Lookup Find(const addressRewriteMapper& m, CandidateType t, const std::string& ip,
            const std::string& iface = "") {
  auto r = m.findExternalIPs(t, ip, iface);
  EXPECT_TRUE(r) << ip;
  if (!r) return {};
  Lookup out{{}, r->matched, r->mode};
  for (const auto& x : r->ips) out.ips.push_back(x.Unmap().String());
  return out;
}

TEST(AddressRewriteMapper, Lookups) {
  const auto H = CandidateType::kHost;
  const Lookup none{};
  // A catch-all sits in the family of its external address.
  auto m = *newAddressRewriteMapper({Rule({"203.0.113.7"})});
  EXPECT_EQ(Find(*m, H, "10.1.1.1"), (Lookup{{"203.0.113.7"}, true, Mode::AddressRewriteReplace}));
  EXPECT_EQ(Find(*m, H, "fd00::1"), none);
  EXPECT_EQ(Find(*m, CandidateType::kServerReflexive, "10.1.1.1"), none);
  EXPECT_FALSE(m->findExternalIPs(H, "10.1.1", ""));

  // Specificity: a range beats a global catch-all only when the lookup names no interface.
  auto ranged = Rule({"203.0.113.2"});
  ranged.CIDR = "10.0.0.0/8";
  m = *newAddressRewriteMapper({Rule({"203.0.113.1"}), ranged});
  EXPECT_EQ(Find(*m, H, "10.1.2.3").ips, (std::vector<std::string>{"203.0.113.2"}));
  EXPECT_EQ(Find(*m, H, "10.1.2.3", "eth0").ips, (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(Find(*m, H, "192.168.1.1").ips, (std::vector<std::string>{"203.0.113.1"}));

  // An explicit entry for the address wins over any catch-all, whichever comes first.
  auto on_eth0 = Rule({"203.0.113.3"});
  on_eth0.Iface = "eth0";
  on_eth0.CIDR = "10.0.0.0/8";
  for (bool explicit_first : {true, false}) {
    auto exact = Rule({"203.0.113.4"}, "10.0.0.5");
    m = explicit_first ? *newAddressRewriteMapper({exact, on_eth0})
                       : *newAddressRewriteMapper({on_eth0, exact});
    EXPECT_EQ(Find(*m, H, "10.0.0.5", "eth0").ips, (std::vector<std::string>{"203.0.113.4"}));
    EXPECT_EQ(Find(*m, H, "10.0.0.6", "eth0").ips, (std::vector<std::string>{"203.0.113.3"}));
    EXPECT_EQ(Find(*m, H, "10.0.0.6", "eth1"), none);
  }

  // An IPv6 external address on an IPv4-only rule is dropped, leaving an empty IPv4 catch-all:
  // in replace mode it suppresses the IPv4 host candidates.
  auto v4_only = Rule({"2001:db8::1"});
  v4_only.Networks = {NetworkType::kUDP4};
  m = *newAddressRewriteMapper({v4_only});
  EXPECT_EQ(Find(*m, H, "10.0.0.1"), (Lookup{{}, true, Mode::AddressRewriteReplace}));
  EXPECT_EQ(Find(*m, H, "fd00::1"), none);

  // An external address joins the family of the local address it maps.
  m = *newAddressRewriteMapper({Rule({"2001:db8::9"}, "10.0.0.9", CandidateType::kRelay)});
  EXPECT_EQ(Find(*m, CandidateType::kRelay, "10.0.0.9"),
            (Lookup{{"2001:db8::9"}, true, Mode::AddressRewriteAppend}));

  // Lookups hand out copies.
  m = *newAddressRewriteMapper({Rule({"203.0.113.7"})});
  auto first = *m->findExternalIPs(H, "10.0.0.1", "");
  first.ips.clear();
  EXPECT_EQ(Find(*m, H, "10.0.0.1").ips, (std::vector<std::string>{"203.0.113.7"}));
}

TEST(AddressRewriteMapper, BuildFailuresAndNoMapper) {
  EXPECT_EQ(*newAddressRewriteMapper({}), nullptr);
  auto no_family = Rule({"203.0.113.1"});
  no_family.Networks = {NetworkType(9)};
  EXPECT_EQ(*newAddressRewriteMapper({no_family}), nullptr);

  auto outside = Rule({"203.0.113.1"}, "192.168.1.10");
  outside.CIDR = "10.0.0.0/8";
  auto r = newAddressRewriteMapper({outside});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidNAT1To1IPMapping));
  EXPECT_TRUE(r.error().Message().ends_with(": Invalid local IP is outside CIDR"))
      << r.error().Message();

  auto bad_cidr = Rule({"203.0.113.1"});
  bad_cidr.CIDR = "10.0.0.0/99";
  EXPECT_TRUE(base::Is(newAddressRewriteMapper({bad_cidr}).error(), ErrInvalidNAT1To1IPMapping));
  EXPECT_TRUE(base::Is(newAddressRewriteMapper({Rule({"1.2.3.4/10.0.0.1"})}).error(),
                       ErrInvalidNAT1To1IPMapping));
  auto prflx = newAddressRewriteMapper({Rule({"1.2.3.4"}, "", CandidateType::kPeerReflexive)});
  EXPECT_TRUE(base::Is(prflx.error(), ErrUnsupportedNAT1To1IPCandidateType));
}

}  // namespace
}  // namespace vantrel::ice
