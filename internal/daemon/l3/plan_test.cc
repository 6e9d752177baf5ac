#include "internal/daemon/l3/plan.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::l3 {
namespace {

namespace net = base::net;

net::IP Addr(const std::string& text) { return *net::IP::Parse(text); }

TEST(Plan, AddressesFollowTheBlock) {
  EXPECT_EQ(FakeRange().String(), "198.18.0.0/15");
  EXPECT_EQ(DeviceAddr().String(), "198.18.0.1");
  EXPECT_EQ(DevicePrefix().String(), "198.18.0.1/15");
  EXPECT_EQ(ResolverAddr().String(), "198.18.0.2");
  EXPECT_EQ(FirstLease().String(), "198.18.0.3");
  EXPECT_EQ(V4FromNumber(V4Number(Addr("198.18.0.255")) + 1).String(), "198.18.1.0");
  for (const net::IP& ip : {DeviceAddr(), ResolverAddr(), Addr("198.19.255.255")}) {
    EXPECT_TRUE(FakeRange().Contains(ip)) << ip.String();
  }
}

TEST(Plan, Global) {
  const std::vector<std::string> global = {"8.8.8.8",       "192.88.99.1", "172.32.0.1",
                                           "93.184.216.34", "198.20.0.1",  "223.255.255.255"};
  const std::vector<std::string> not_global = {
      "198.18.0.1",           "198.18.0.2",  "198.18.0.7",   "198.19.255.255", "100.64.1.1",
      "192.0.0.170",          "192.0.2.1",   "198.51.100.9", "203.0.113.5",    "240.0.0.1",
      "255.255.255.255",      "0.0.0.0",     "0.1.2.3",      "127.0.0.1",      "10.1.2.3",
      "172.31.255.255",       "192.168.1.1", "169.254.1.1",  "224.0.0.251",    "::ffff:8.8.8.8",
      "2001:4860:4860::8888", "::1"};
  for (const auto& text : global) EXPECT_TRUE(Global(Addr(text))) << text;
  for (const auto& text : not_global) EXPECT_FALSE(Global(Addr(text))) << text;
  EXPECT_FALSE(Global(net::IP()));
}

}  // namespace
}  // namespace vantrel::l3
