// The readers and adapters over fixture rows: what counts as an inbound connection, which
// prefix a row names, and what an answer that cannot be read gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::plumbing {
namespace {

using base::net::AddrPort;
using base::net::IP;
using base::net::Prefix;
using testing::HasSubstr;
using testing::StartsWith;

Prefix P(std::string_view text) { return *Prefix::Parse(text); }
IP A(std::string_view text) { return *IP::Parse(text); }
AddrPort AP(std::string_view text) { return *AddrPort::Parse(text); }

// A reader's result against either the rows wanted or the start of its error's text.
template <typename T>
void ExpectRead(const base::Result<std::vector<T>>& got, const std::vector<T>& want,
                const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(error));
  }
}

TEST(PlumbingReaders, RouteRows) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<Match> want;
    std::string error;  // the start of the error's text when the answer cannot be read
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, ""},
      {"white space", " \r\n\t", {}, ""},
      {"null", "null", {}, ""},
      {"empty array", "[]", {}, ""},
      {"keys in any case, in order, other keys ignored",
       R"([{"destinationprefix":"10.0.0.0/8","INTERFACEALIAS":"eth0","Metric":5},
           {"DestinationPrefix":"::/1","InterfaceAlias":"vantrel0","table":"100"}])",
       {{P("10.0.0.0/8"), "eth0", ""}, {P("::/1"), "vantrel0", "100"}},
       ""},
      {"bad prefix",
       R"([{"DestinationPrefix":"10.0.0.0/8","InterfaceAlias":"eth0"},
           {"DestinationPrefix":"10.0.0.0/33","InterfaceAlias":"eth0"}])",
       {},
       "plumbing: Linux named a destination this cannot read (\"10.0.0.0/33\"): "},
      {"not JSON", "[{", {}, "plumbing: reading the route answer Linux printed: "},
      {"an object, not a list", R"({"DestinationPrefix":"10.0.0.0/8"})", {},
       "plumbing: reading the route answer Linux printed: json: cannot unmarshal object"},
      {"a number for a text", R"([{"DestinationPrefix":10}])", {},
       "plumbing: reading the route answer Linux printed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRead(WinMatchesFrom(c.answer), c.want, c.error);
  }
}

TEST(PlumbingReaders, ConnectionRows) {
  const std::string listen22 =
      R"({"State":"Listen","LocalAddress":"0.0.0.0","LocalPort":22,"RemoteAddress":"0.0.0.0","RemotePort":0})";
  const std::string listen443v6 =
      R"({"state":"Listen","localaddress":"::","localport":443,"remoteaddress":"::","remoteport":0})";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<Session> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "  ", {}, ""},
      {"from another machine to a listening port, keys in any case",
       "[" + listen22 +
           R"(,{"STATE":"Established","LOCALADDRESS":"10.0.0.2","LOCALPORT":22,"REMOTEADDRESS":"192.0.2.7","REMOTEPORT":50000}])",
       {{AP("10.0.0.2:22"), AP("192.0.2.7:50000")}},
       ""},
      {"from loopback, to a port nobody listens on, outbound, other states",
       "[" + listen22 +
           R"(,{"State":"Established","LocalAddress":"127.0.0.1","LocalPort":22,"RemoteAddress":"127.0.0.1","RemotePort":40000},
              {"State":"Established","LocalAddress":"::1","LocalPort":22,"RemoteAddress":"::1","RemotePort":40001},
              {"State":"Established","LocalAddress":"10.0.0.2","LocalPort":23,"RemoteAddress":"192.0.2.7","RemotePort":40002},
              {"State":"Established","LocalAddress":"10.0.0.2","LocalPort":40003,"RemoteAddress":"192.0.2.7","RemotePort":22},
              {"State":"TimeWait","LocalAddress":"10.0.0.2","LocalPort":22,"RemoteAddress":"192.0.2.7","RemotePort":40004}])",
       {},
       ""},
      {"a listener of the other family still counts, a mapped remote is IPv4, zones go",
       "[" + listen443v6 +
           R"(,{"State":"Established","LocalAddress":"::ffff:10.0.0.2","LocalPort":443,"RemoteAddress":"::ffff:192.0.2.7","RemotePort":50001},
              {"State":"Established","LocalAddress":"fe80::2%eth0","LocalPort":443,"RemoteAddress":"fe80::7%eth0","RemotePort":50002},
              {"State":"Established","LocalAddress":"::ffff:10.0.0.2","LocalPort":443,"RemoteAddress":"::ffff:127.0.0.1","RemotePort":50003}])",
       {{AP("10.0.0.2:443"), AP("192.0.2.7:50001")}, {AP("[fe80::2]:443"), AP("[fe80::7]:50002")}},
       ""},
      {"one unreadable address fails the whole list",
       "[" + listen22 +
           R"(,{"State":"Established","LocalAddress":"10.0.0.2","LocalPort":22,"RemoteAddress":"192.0.2.7","RemotePort":1},
              {"State":"Established","LocalAddress":"10.0.0.2","LocalPort":22,"RemoteAddress":"nowhere","RemotePort":2}])",
       {},
       "plumbing: Linux named an address this cannot read (\"nowhere\"): "},
      {"a port beyond 65535", R"([{"State":"Listen","LocalPort":70000}])", {},
       "plumbing: reading the connection list Linux printed: "},
      {"not JSON", "Listen 22", {}, "plumbing: reading the connection list Linux printed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRead(WinInboundFrom(c.answer), c.want, c.error);
  }
}

TEST(PlumbingReaders, SessionText) {
  EXPECT_EQ((Session{AP("10.0.0.2:22"), AP("192.0.2.7:50000")}).String(),
            "192.0.2.7:50000 -> 10.0.0.2:22");
  EXPECT_EQ((Session{AP("[2001:db8::2]:22"), AP("[2001:db8::7]:50000")}).String(),
            "[2001:db8::7]:50000 -> [2001:db8::2]:22");
}

TEST(PlumbingReaders, InMainAndCovering) {
  EXPECT_TRUE((Match{P("0.0.0.0/0"), "eth0", ""}).InMain());
  EXPECT_TRUE((Match{P("0.0.0.0/0"), "eth0", "main"}).InMain());
  EXPECT_FALSE((Match{P("0.0.0.0/0"), "wg0", "100"}).InMain());
  EXPECT_FALSE((Match{P("127.0.0.0/8"), "lo", "local"}).InMain());
  const std::vector<Match> table = {{P("0.0.0.0/0"), "eth0", "main"},
                                    {P("::/0"), "eth0", "main"},
                                    {P("10.0.0.0/8"), "eth0", "main"},
                                    {P("10.20.0.0/16"), "vt0", "main"},
                                    {P("10.30.0.0/16"), "vt0", "main"}};
  EXPECT_EQ(Covering(table, A("10.20.1.1")), (std::vector<Match>{table[0], table[2], table[3]}));
  EXPECT_EQ(Covering(table, A("2001:db8::1")), (std::vector<Match>{table[1]}));
  // A mapped address is IPv6 to a prefix, as the kernel takes it.
  EXPECT_EQ(Covering(table, A("::ffff:10.20.1.1")), (std::vector<Match>{table[1]}));
}

// What `ip -N -json` prints, turned into rows: the family's /0 for "default", a full-length
// prefix for a bare address, table numbers named as the kernel's own tables are.
TEST(PlumbingAdapters, IPRoutes) {
  struct Case {
    std::string name;
    std::string ip_json;
    int family;
    std::vector<Match> want;
  };
  const std::vector<Case> cases = {
      {"default of each family, named or found from the row",
       R"([{"dst":"default","gateway":"10.9.0.1","dev":"v0","metric":100,"flags":[]}])", 4,
       {{P("0.0.0.0/0"), "v0", "main"}}},
      {"IPv6 default by the family given",
       R"([{"dst":"default","dev":"v0","metric":1024,"flags":[]}])", 6,
       {{P("::/0"), "v0", "main"}}},
      {"IPv6 default read off its preference",
       R"([{"dst":"default","dev":"v0","metric":1024,"flags":[],"pref":"medium"}])", 0,
       {{P("::/0"), "v0", "main"}}},
      {"IPv6 default read off its gateway",
       R"([{"dst":"default","gateway":"fe80::1","dev":"v0","flags":[]}])", 0,
       {{P("::/0"), "v0", "main"}}},
      {"host routes, tables by number",
       R"([{"dst":"10.60.0.0/16","dev":"v0","table":"100","scope":"253","flags":[]},
           {"type":"local","dst":"127.0.0.1","dev":"lo","table":"255","flags":[]},
           {"dst":"2001:db8::1","dev":"v0","table":"254","flags":[]}])",
       0,
       {{P("10.60.0.0/16"), "v0", "100"},
        {P("127.0.0.1/32"), "lo", "local"},
        {P("2001:db8::1/128"), "v0", "main"}}},
      {"several paths: the first names the interface",
       R"([{"dst":"10.8.0.0/16","flags":[],"nexthops":[{"gateway":"10.9.0.1","dev":"v1"},{"gateway":"10.9.0.2","dev":"v2"}]}])",
       4,
       {{P("10.8.0.0/16"), "v1", "main"}}},
      {"nothing", "", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> rows = IPRouteRows(c.ip_json, c.family);
    ASSERT_TRUE(rows) << rows.error().Message();
    base::Result<std::vector<Match>> got = WinMatchesFrom(*rows);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  base::Result<Match> first = MatchFrom(
      R"([{"dst":"10.50.0.0/16","dev":"v0","metric":256},{"dst":"default","dev":"v1"}])", 4);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (Match{P("10.50.0.0/16"), "v0", "main"}));
  for (std::string_view none : {"", "[]"}) {
    base::Result<Match> m = MatchFrom(none, 4);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "plumbing: Linux found no route at all");
  }
  base::Result<Match> broken = MatchFrom("[{\"dst\":", 4);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              StartsWith("plumbing: reading the route answer Linux printed: "));
}

// Lines as `ss -H -t -a -n` prints them: interfaces after addresses, stars for any address
// or port, IPv6 in brackets and IPv4-mapped remotes.
TEST(PlumbingAdapters, SSLines) {
  const std::string ss =
      "LISTEN 0      5           127.0.0.1%lo:2223            0.0.0.0:*    \n"
      "ESTAB  0      0           127.0.0.1%lo:2223          127.0.0.1:51606\n"
      "ESTAB  0      0               10.9.0.2:38434          10.9.0.3:2222 \n"
      "LISTEN 0      5          [fe80::99]%v0:2224               [::]:*    \n"
      "LISTEN 0      5                      *:2222                  *:*    \n"
      "TIME-WAIT 0   0               10.9.0.2:2222           10.9.0.3:4000 \n"
      "ESTAB  0      0      [::ffff:10.9.0.2]:2222  [::ffff:10.9.0.3]:38434\n"
      "ESTAB  0      0                  [::1]:2222              [::1]:50764\n"
      "ESTAB  0      0          [fe80::99]%v0:2224         [fe80::98]:40438\n"
      "\n";
  base::Result<std::vector<Session>> got = InboundFrom(ss);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Session>{{AP("10.9.0.2:2222"), AP("10.9.0.3:38434")},
                                        {AP("[fe80::99]:2224"), AP("[fe80::98]:40438")}}));

  base::Result<std::vector<Session>> none = InboundFrom("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  base::Result<std::vector<Session>> bad = InboundFrom("ESTAB 0 0 10.9.0.2\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith("plumbing: reading the connection list Linux printed: "));
  base::Result<std::vector<Session>> bad_port = InboundFrom("ESTAB 0 0 10.9.0.2:99999 1.2.3.4:1");
  ASSERT_FALSE(bad_port);
}

TEST(PlumbingAdapters, DefaultRoutes) {
  base::Result<std::string> rows = DefaultRowsFromIP(
      R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","metric":100,"flags":[]},
          {"dst":"default","dev":"wwan0","flags":[]}])");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows,
            R"([{"InterfaceAlias":"eth0","NextHop":"192.168.1.1","RouteMetric":100,"IfMetric":0},)"
            R"({"InterfaceAlias":"wwan0","NextHop":"0.0.0.0","RouteMetric":0,"IfMetric":0}])");
  base::Result<std::string> empty = DefaultRowsFromIP("\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "[]");
}

// What `ip -N -json route show table all proto 118` prints, as the lab's kernel printed it.
TEST(PlumbingAdapters, OursFromTheCommand) {
  base::Result<Ours> ours = OursFrom(
      R"([{"dst":"0.0.0.0/1","gateway":"10.9.0.2","dev":"e0","table":"118","metric":256,"flags":[]},
          {"type":"7","dst":"0.0.0.0/1","metric":4096,"flags":[]},
          {"type":"7","dst":"128.0.0.0/1","metric":256,"flags":[]},
          {"dst":"1.2.3.4","gateway":"10.9.0.2","dev":"e0","metric":256,"flags":[]},
          {"dst":"198.18.0.0/15","dev":"vantrel0","scope":"link","metric":256,"flags":[]}])",
      R"([{"type":"7","dst":"::/1","dev":"lo","metric":4096,"flags":[],"pref":"medium"}])");
  ASSERT_TRUE(ours) << ours.error().Message();
  // A block at another metric is no block of this daemon's, and an on-link route no escape.
  EXPECT_EQ(ours->blocks, (std::vector<Prefix>{P("0.0.0.0/1"), P("::/1")}));
  EXPECT_EQ(ours->escapes, (std::vector<OurRoute>{{"e0", P("1.2.3.4/32"), A("10.9.0.2")}}));
  EXPECT_EQ(ours->scoped, (std::vector<OurRoute>{{"e0", P("0.0.0.0/1"), A("10.9.0.2")}}));
  EXPECT_FALSE(OursFrom("{", "[]"));
}

TEST(PlumbingStatements, Shapes) {
  EXPECT_EQ(FindRouteStmt(A("192.0.2.1")).line, "route get fibmatch 192.0.2.1");
  EXPECT_EQ(FindRouteStmt(A("fe80::1%eth0")).line, "route get fibmatch fe80::1");
  Statement extra{Statement::Tool::kIp, "route show default table main"};
  std::vector<Statement> pre = PreLayStmts(A("192.0.2.1"), extra);
  ASSERT_EQ(pre.size(), 3u);
  EXPECT_EQ(pre[0], FindRouteStmt(A("192.0.2.1")));
  EXPECT_EQ(pre[1], ConnectionStmt());
  EXPECT_EQ(pre[1].tool, Statement::Tool::kSs);
  EXPECT_EQ(pre[2], extra);
  std::vector<Statement> routes = RouteStmts({A("192.0.2.1"), A("2001:db8::1")});
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].line, "route get fibmatch 2001:db8::1");
}

}  // namespace
}  // namespace vantrel::plumbing
