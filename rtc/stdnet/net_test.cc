#include "rtc/stdnet/net.h"

#include <gtest/gtest.h>

namespace vantrel::stdnet {
namespace {

using base::net::IP;

IP P(const char* s) { return *IP::Parse(s); }

TEST(AddrsByIndex, FilesRecordsUnderTheirKey) {
  std::vector<AdapterRecord> records = {
      // Index 0 files under the IPv6 index.
      {0, 7, {{P("fe80::1"), 64}}, {}},
      // Two records with one key join in record order; anycast addresses are bare.
      {3, 0, {{P("10.0.0.1"), 24}}, {P("10.0.0.200")}},
      {3, 3, {{P("2001:db8::1"), 64}}, {}},
      // A prefix length beyond the family's bits gives an address without a mask.
      {4, 0, {{P("10.9.0.1"), 33}, {P("2001:db8::9"), 129}, {P("10.9.0.2"), 32}}, {}},
  };
  auto t = AddrsByIndex(records);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ(t->at(7), (std::vector<Address>{{P("fe80::1"), 64}}));
  EXPECT_EQ(t->at(3), (std::vector<Address>{
                          {P("10.0.0.1"), 24}, {P("10.0.0.200"), -1}, {P("2001:db8::1"), 64}}));
  EXPECT_EQ(t->at(4), (std::vector<Address>{
                          {P("10.9.0.1"), -1}, {P("2001:db8::9"), -1}, {P("10.9.0.2"), 32}}));
  EXPECT_EQ(t->at(4)[0].String(), "10.9.0.1");
  EXPECT_EQ(t->at(4)[2].String(), "10.9.0.2/32");

  std::vector<AdapterRecord> bad = {{1, 0, {{IP(), 8}}, {}}};
  EXPECT_FALSE(AddrsByIndex(bad));
}

TEST(MergeInterfaces, TableFallbackAndErrors) {
  std::vector<PlatformInterface> platform = {{1, 65536, "lo", {}, kFlagUp | kFlagLoopback},
                                             {7, 1500, "eth0", {0, 1, 2, 3, 4, 5}, kFlagUp}};
  int queries = 0;
  PerInterfaceQuery query = [&](const PlatformInterface& p) -> Result<std::vector<Address>> {
    ++queries;
    if (p.name == "eth0") return base::Fail(base::NewError("query failed"));
    return std::vector<Address>{{P("127.0.0.1"), 8}};
  };

  // An index missing from the table gives an empty list, never the per-interface query.
  AddressTable table{{7, {{P("fe80::1"), 64}}}};
  auto m = MergeInterfaces(platform, table, query);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)[0].addrs.empty());
  EXPECT_TRUE(base::Is((*m)[0].Addrs().error(), kErrNoAddress));
  EXPECT_EQ((*m)[0].Addrs().error().Message(), "no address assigned");
  EXPECT_EQ((*m)[1].addrs.size(), 1u);
  EXPECT_EQ(queries, 0);

  // An empty table (a query that found nothing) gives every interface an empty list.
  auto e = MergeInterfaces(platform, AddressTable{}, query);
  ASSERT_TRUE(e);
  EXPECT_TRUE((*e)[1].addrs.empty());

  // A failed table falls back to the per-interface query, whose first failure fails the merge.
  Result<AddressTable> failed = base::Fail(base::NewError("table failed"));
  auto f = MergeInterfaces(platform, failed, query);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "query failed");
  EXPECT_EQ(queries, 2);
}

TEST(Net, RefreshKeepsOldListOnErrorAndNeverChangesPublishedOnes) {
  int round = 0;
  Platform p;
  p.interfaces = [&]() -> Result<std::vector<PlatformInterface>> {
    ++round;
    if (round == 3) return base::Fail(base::NewError("listing failed"));
    return std::vector<PlatformInterface>{{round, 1500, "if" + std::to_string(round), {}, kFlagUp}};
  };
  p.address_records = [&]() -> Result<std::vector<AdapterRecord>> {
    return std::vector<AdapterRecord>{{static_cast<uint32_t>(round), 0, {{P("10.0.0.1"), 8}}, {}}};
  };
  p.interface_addrs = [](const PlatformInterface&) -> Result<std::vector<Address>> {
    return std::vector<Address>{};
  };
  auto net = Net::New(p);
  ASSERT_TRUE(net);
  InterfaceList first = (*net)->Interfaces();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "if1");
  ASSERT_FALSE((*net)->UpdateInterfaces());
  InterfaceList second = (*net)->Interfaces();
  EXPECT_EQ((*second)[0].name, "if2");
  EXPECT_EQ((*first)[0].name, "if1");  // the earlier list is untouched
  EXPECT_EQ((*second)[0].addrs.size(), 1u);
  EXPECT_TRUE((*net)->UpdateInterfaces());
  EXPECT_EQ((*net)->Interfaces(), second);

  p.interfaces = [] () -> Result<std::vector<PlatformInterface>> {
    return base::Fail(base::NewError("no"));
  };
  EXPECT_FALSE(Net::New(p));
}

// The kernel's own answer always has a loopback interface with 127.0.0.1.
TEST(Net, SystemHasLoopback) {
  auto net = Net::New();
  ASSERT_TRUE(net) << net.error().Message();
  bool found = false;
  for (const Interface& i : *(*net)->Interfaces()) {
    if (!(i.flags & kFlagLoopback)) continue;
    for (const Address& a : i.addrs) found = found || a == Address{P("127.0.0.1"), 8};
  }
  EXPECT_TRUE(found);
}

TEST(Net, ResolveAndDialFromALocalAddress) {
  auto net = *Net::New();
  auto a = net->ResolveUDPAddr("udp4", "127.0.0.1:3478");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "127.0.0.1:3478");
  EXPECT_FALSE(net->ResolveUDPAddr("udp6", "127.0.0.1:3478"));
  auto ln = net->ListenTCP("tcp4", *base::net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln);
  auto remote = base::net::AddrPort::Parse((*ln)->LocalAddr().text);
  auto c = net->DialTCP(base::Background(), "tcp4", *base::net::AddrPort::Parse("127.0.0.1:0"),
                        *remote);
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->RemoteAddr().text, (*c)->LocalAddr().text);
  (void)(*c)->Close();
  (void)(*s)->Close();
  (void)(*ln)->Close();
  // A refused connect fails rather than hanging.
  EXPECT_FALSE(net->DialTCP(base::Background(), "tcp4", {}, *remote));
}

}  // namespace
}  // namespace vantrel::stdnet
