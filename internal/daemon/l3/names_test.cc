#include "internal/daemon/l3/names.h"

#include <string>
#include <vector>

#include "base/clock.h"
#include "gtest/gtest.h"
#include "internal/daemon/l3/plan.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
namespace net = base::net;

net::IP Addr(const std::string& text) { return *net::IP::Parse(text); }

// Addresses from the first lease to the end of the block.
constexpr size_t kBlockLeases = 131069;

TEST(Names, LeasesAreByExactNameAndMapBack) {
  base::VirtualClock clock;
  Names names(clock);
  EXPECT_EQ(names.Lease("nas")->String(), "198.18.0.3");
  EXPECT_EQ(names.Lease("printer")->String(), "198.18.0.4");
  EXPECT_EQ(names.Lease("nas")->String(), "198.18.0.3");
  EXPECT_EQ(names.Lease("NAS")->String(), "198.18.0.5");

  EXPECT_EQ(names.Name(Addr("198.18.0.3")), "nas");
  EXPECT_EQ(names.Name(Addr("198.18.0.5")), "NAS");
  EXPECT_EQ(names.Name(Addr("198.18.0.200")), std::nullopt);
  EXPECT_EQ(names.Name(Addr("::ffff:198.18.0.3")), std::nullopt);
  EXPECT_TRUE(names.Ours(Addr("198.19.255.255")));
  EXPECT_FALSE(names.Ours(Addr("198.20.0.0")));
}

TEST(Names, HostFor) {
  base::VirtualClock clock;
  Names names(clock);
  ASSERT_TRUE(names.Lease("nas"));
  const net::IP shared = Addr("93.184.216.35");
  names.Remember("Example.COM", std::vector<net::IP>{Addr("93.184.216.34"), shared});
  names.Remember("other.example", std::vector<net::IP>{shared});

  struct Case {
    std::string addr;
    bool table;
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"198.18.0.3", true, "nas", true},
      {"198.18.0.9", true, "198.18.0.9", false},
      {"93.184.216.34", true, "example.com", true},
      {"93.184.216.35", true, "93.184.216.35", true},  // two names: neither
      {"1.1.1.1", true, "1.1.1.1", true},
      {"2001:db8::1", true, "2001:db8::1", true},
      {"198.18.0.3", false, "198.18.0.3", false},
      {"93.184.216.34", false, "93.184.216.34", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + (c.table ? " with a table" : " without"));
    const Host h = HostFor(Addr(c.addr), c.table ? &names : nullptr);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.ok, c.ok);
  }
}

// Once the block is used up, a new name takes the idlest lease's address when that lease has
// gone unused for a minute, not only an hour.
TEST(Names, ABlockUsedUpRecyclesTheIdlestLeaseAfterAMinute) {
  base::VirtualClock clock;
  Names names(clock);
  net::IP last;
  for (size_t i = 0; i < kBlockLeases; ++i) last = *names.Lease("n" + std::to_string(i));
  EXPECT_EQ(last.String(), "198.19.255.255");
  const net::IP first = Addr("198.18.0.3");

  clock.Advance(59s);
  EXPECT_EQ(names.Lease("new"), std::nullopt);
  // n0 and n1 are used again; n2 is now the idlest.
  ASSERT_TRUE(names.Lease("n0"));
  ASSERT_TRUE(names.Name(Addr("198.18.0.4")));
  clock.Advance(1s);
  EXPECT_EQ(names.Lease("new"), Addr("198.18.0.5"));
  EXPECT_EQ(names.Name(Addr("198.18.0.5")), "new");
  EXPECT_FALSE(names.Leased("n2"));
  EXPECT_EQ(names.Lease("newer"), Addr("198.18.0.6"));
  // The leases used a second ago stay.
  EXPECT_EQ(names.Name(first), "n0");
  EXPECT_EQ(names.Name(Addr("198.18.0.4")), "n1");
}

TEST(Names, UseByAddressKeepsALease) {
  base::VirtualClock clock;
  Names names(clock);
  for (size_t i = 0; i < kBlockLeases; ++i) ASSERT_TRUE(names.Lease("n" + std::to_string(i)));
  clock.Advance(61min);
  for (size_t i = 1; i < kBlockLeases; ++i) {
    ASSERT_TRUE(names.Name(V4FromNumber(V4Number(FirstLease()) + i)));
  }
  ASSERT_TRUE(names.Name(FirstLease()));
  clock.Advance(1s);
  // Every lease was used 1 s ago or less: none may go.
  EXPECT_EQ(names.Lease("new"), std::nullopt);
}

TEST(Names, RememberedAddressesAreSweptWhenIdleAboveTheLimit) {
  base::VirtualClock clock;
  Names names(clock);
  uint32_t next = V4Number(Addr("20.0.0.1"));
  auto remember = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      names.Remember("host" + std::to_string(next), std::vector<net::IP>{V4FromNumber(next)});
      ++next;
    }
  };
  remember(10);
  clock.Advance(30min);
  remember(8183);
  EXPECT_EQ(names.Remembered(), 8193u);  // above the limit, but nothing idle yet
  clock.Advance(31min);
  remember(1);
  EXPECT_EQ(names.Remembered(), 8184u);
  EXPECT_EQ(names.RealName(Addr("20.0.0.1")), std::nullopt);
  EXPECT_EQ(names.RealName(Addr("20.0.0.11")), "host335544331");
}

}  // namespace
}  // namespace vantrel::l3
