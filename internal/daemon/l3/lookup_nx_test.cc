// The system's own look-up behind the "resolve" door, for a name that does not exist. It needs a
// resolver that says so without asking anything outside this machine: nx_lookup_test.sh runs this
// test in private mount and network namespaces where the resolver file names a dnsmasq on the
// namespace's own loopback, which answers NXDOMAIN for everything under ".invalid". Elsewhere it
// is skipped.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "gtest/gtest.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/testutil_test.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
namespace net = base::net;

constexpr const char* kMissing = "nothing-here.invalid";

class RealLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VANTREL_TEST_NX_RESOLVER") == nullptr) {
      GTEST_SKIP() << "needs the private resolver of nx_lookup_test.sh";
    }
  }
};

base::Result<Addrs> AskThroughTheDoor(const std::string& name) {
  return dnstest::AskThroughTheDoor(
      name, [](const base::Context& ctx, const std::string& n) { return net::LookupIP(ctx, n); });
}

TEST_F(RealLookup, ANameThatDoesNotExistIsNx) {
  auto direct = net::LookupIP(base::Background(), kMissing);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), net::kErrNoSuchHost)) << direct.error().Message();
  EXPECT_EQ(direct.error().Message(), std::string("lookup ") + kMissing + ": no such host");

  auto asked = AskThroughTheDoor(kMissing);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(base::Is(asked.error(), ErrNoSuchName)) << asked.error().Message();
}

// The asking side's DNS server answers NXDOMAIN and keeps that answer for a minute.
TEST_F(RealLookup, TheAskingSideAnswersNxdomainForAMinute) {
  base::VirtualClock clock;
  auto asked = std::make_shared<std::atomic<int>>(0);
  Resolver r;
  r.names = NewNames(clock);
  r.suffix = "vantrel.internal";
  r.carry = [](const base::Context&, const std::string&) { return CarriedByExit; };
  r.exit = ExitAsker::New(
      [asked](const base::Context&, const std::string& name) {
        ++*asked;
        return AskThroughTheDoor(name);
      },
      [] { return base::Background(); }, clock);

  auto ask = [&] {
    auto reply = AnswerQuery(base::Background(), r, dnstest::Query(0x0707, kMissing));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return dnstest::ReadReply{};
    return dnstest::Read(*reply);
  };
  // Asked at once, 59 s later (kept), and 60 s after the answer (asked again).
  const std::vector<std::pair<base::Duration, int>> steps = {{0s, 1}, {59s, 1}, {1s, 2}};
  for (const auto& [after, questions] : steps) {
    SCOPED_TRACE(questions);
    clock.Advance(after);
    const auto got = ask();
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.header.rcode, dnsmsg::kRcodeNameError);
    EXPECT_TRUE(got.header.authoritative);
    EXPECT_TRUE(got.answers.empty());
    EXPECT_EQ(asked->load(), questions);
  }
}

}  // namespace
}  // namespace vantrel::l3
