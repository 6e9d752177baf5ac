// The DNS server on a loopback UDP socket, asked by dig (and, where dig cannot, by hand-made
// datagrams), with names the exit carries asked over a real socket pair through the "resolve"
// door's two sides.
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/l3/l3test/harness.h"
#include "internal/daemon/l3/testutil_test.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
namespace net = base::net;
using base::testwait::Eventually;

class Dig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::proc::LookPath("dig")) GTEST_SKIP() << "dig is not installed (bind9-dnsutils)";
    Resolver r;
    r.names = NewNames();
    r.suffix = "vantrel.internal";
    r.carry = [](const base::Context&, const std::string& name) {
      const std::string lower = base::text::ToLower(name);
      if (lower == "nas") return CarriedByDevice;
      if (lower.ends_with(".example")) return CarriedByExit;
      return NotCarried;
    };
    r.resolve = [](const base::Context&, const std::string&) -> base::Result<Addrs> {
      return base::Fail(base::NewError("no upstream here"));
    };
    // Each question to the exit crosses a fresh socket pair: this side asks, the far side
    // serves the door with its own lookup.
    r.exit = ExitAsker::New(
        [this](const base::Context&, const std::string& name) {
          return dnstest::AskThroughTheDoor(
              name, [this](const base::Context&, const std::string& n) { return ExitLookup(n); });
        },
        [] { return base::Background(); });
    exit_ = r.exit;
    auto h = l3test::UDPHarness::Start(r);
    ASSERT_TRUE(h) << h.error().Message();
    harness_ = std::move(*h);
  }

  // The exit's own lookup: it waits until `hold` lookups are waiting for it, so that a test can
  // see that simultaneous questions became one.
  base::Result<Addrs> ExitLookup(const std::string& name) {
    {
      std::lock_guard lk(mu_);
      exit_lookups_.push_back(name);
    }
    EXPECT_TRUE(Eventually([&] { return exit_->Waiting() >= hold_.load(); }));
    if (base::text::ToLower(name) == "missing.example") {
      return base::Fail(base::Errorf("lookup %s: %w", name, net::kErrNoSuchHost));
    }
    return Addrs{*net::IP::Parse("93.184.216.34"), *net::IP::Parse("10.0.0.5"),
                 *net::IP::Parse("2606:2800:220:1::")};
  }

  // dig's whole output for one question.
  std::string Ask(const std::string& name, const std::string& type = "A") {
    base::proc::Options o;
    o.argv = {"dig", "@127.0.0.1", "-p",       std::to_string(harness_->Port()),
              name,  type,         "+tries=1", "+time=10"};
    o.timeout = 30s;
    auto out = base::proc::Run(base::Background(), o);
    EXPECT_TRUE(out.Ok()) << out.Failure().Message();
    return out.stdout_data;
  }

  std::mutex mu_;
  std::vector<std::string> exit_lookups_;
  std::atomic<size_t> hold_{0};
  std::shared_ptr<ExitAsker> exit_;
  std::unique_ptr<l3test::UDPHarness> harness_;
};

std::string Flags(const std::string& dig) {
  std::smatch m;
  if (!std::regex_search(dig, m, std::regex(";; flags: ([a-z ]*);"))) return "";
  return m[1];
}

std::string Status(const std::string& dig) {
  std::smatch m;
  if (!std::regex_search(dig, m, std::regex("status: ([A-Z]+)"))) return "";
  return m[1];
}

// The answer section's records, as "name ttl class type data" with single blanks.
std::vector<std::string> Answers(const std::string& dig) {
  std::vector<std::string> out;
  const size_t start = dig.find(";; ANSWER SECTION:\n");
  if (start == std::string::npos) return out;
  size_t pos = start + 19;
  while (pos < dig.size() && dig[pos] != '\n') {
    const size_t end = dig.find('\n', pos);
    out.push_back(std::regex_replace(dig.substr(pos, end - pos), std::regex("\\s+"), " "));
    pos = end + 1;
  }
  return out;
}

TEST_F(Dig, DeviceNames) {
  std::string out = Ask("nas.vantrel.internal.");
  EXPECT_EQ(Status(out), "NOERROR");
  EXPECT_EQ(Flags(out), "qr rd ra");
  EXPECT_EQ(Answers(out), std::vector<std::string>{"nas.vantrel.internal. 30 IN A 198.18.0.3"});

  out = Ask("NAS.Vantrel.Internal");
  EXPECT_EQ(Answers(out), std::vector<std::string>{"NAS.Vantrel.Internal. 30 IN A 198.18.0.4"});

  out = Ask("ghost.vantrel.internal");
  EXPECT_EQ(Status(out), "NXDOMAIN");
  EXPECT_EQ(Flags(out), "qr aa rd");
  EXPECT_TRUE(Answers(out).empty());

  for (const std::string type : {"AAAA", "MX"}) {
    out = Ask("nas.vantrel.internal", type);
    EXPECT_EQ(Status(out), "NOERROR") << type;
    EXPECT_EQ(Flags(out), "qr rd ra") << type;
    EXPECT_NE(out.find("ANSWER: 0,"), std::string::npos) << out;
  }

  out = Ask("elsewhere.org");
  EXPECT_EQ(Status(out), "SERVFAIL");
}

TEST_F(Dig, NamesTheExitCarries) {
  std::string out = Ask("www.example");
  EXPECT_EQ(Status(out), "NOERROR");
  EXPECT_EQ(Answers(out), std::vector<std::string>{"www.example. 60 IN A 93.184.216.34"});
  out = Ask("missing.example");
  EXPECT_EQ(Status(out), "NXDOMAIN");
  EXPECT_EQ(Flags(out), "qr aa rd");

  // Three spellings of one name at once: one question crosses to the exit.
  hold_ = 3;
  std::vector<std::future<std::string>> digs;
  for (const std::string name : {"nas.example", "NAS.example", "Nas.Example"}) {
    digs.push_back(std::async(std::launch::async, [this, name] { return Ask(name); }));
  }
  for (auto& d : digs) {
    out = d.get();
    EXPECT_EQ(Status(out), "NOERROR");
    ASSERT_EQ(Answers(out).size(), 1u) << out;
    EXPECT_TRUE(Answers(out)[0].ends_with(" 60 IN A 93.184.216.34"));
  }
  std::lock_guard lk(mu_);
  EXPECT_EQ(exit_lookups_.size(), 3u);  // www, missing, and one for the three
}

// What dig cannot send: two questions, with and without recursion desired.
TEST_F(Dig, TwoQuestionsGetOneAnswerAndKeepRecursionDesired) {
  auto pc = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(pc);
  const net::AddrPort server(net::IP::V4(127, 0, 0, 1), harness_->Port());
  for (bool rd : {true, false}) {
    SCOPED_TRACE(rd);
    const uint16_t id = rd ? 0x0101 : 0x0202;
    ASSERT_FALSE((*pc)->WriteTo(
        dnstest::Query(id, rd, {{"Nas.Vantrel.internal"}, {"printer.vantrel.internal"}}), server));
    std::vector<uint8_t> buf(4096);
    ASSERT_FALSE((*pc)->SetReadDeadline(base::RealClock().Now().Add(20s)));
    auto n = (*pc)->ReadFrom(buf);
    ASSERT_TRUE(n);
    buf.resize(n->n);
    auto got = dnstest::Read(buf);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.header.id, id);
    EXPECT_EQ(got.header.recursion_desired, rd);
    EXPECT_TRUE(got.header.recursion_available);
    EXPECT_EQ(got.header.questions, 1);
    EXPECT_EQ(got.question.name, "Nas.Vantrel.internal.");
    EXPECT_EQ(got.answers, (std::vector<dnstest::Record>{{"198.18.0.3", 30}}));
  }
}

}  // namespace
}  // namespace vantrel::l3
