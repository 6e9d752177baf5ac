// The machine's IP configuration as the daemon changes and reads it: the TUN's address, routes
// into an interface or through a gateway, the closed IPv6 halves, and the questions the exit
// routing asks before and while it lays its routes (which route carries a destination, which
// routes of the main table cover it, which inbound TCP connections a capture would cut, which
// IPv4 default routes exist).
//
// Every operation asks the kernel first (rtnetlink, sock_diag) and falls back to `ip` or `ss`
// run from an argv with a 20 s limit (run.h). The package keeps no state: every operation is a
// plain function of its arguments and the machine, and may run from several tasks at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"

namespace vantrel::plumbing {

// What the exit routing gets for the per-interface scoped routes, which are not laid here.
VANTREL_SENTINEL(ErrUnsupported, "plumbing: not supported on this platform");

// Wraps every failure to turn an interface name into the kernel's interface: for a removal it
// means the interface is gone, which is final.
VANTREL_SENTINEL(errRouteLookup, "plumbing: rtnetlink route");

// Several questions asked at once did not give one answer line each.
VANTREL_SENTINEL(errProbeShape,
                 "plumbing: asking several questions at once did not answer each one");

// ---- Routes and addresses -------------------------------------------------------------------
//
// Routes go into the main table with metric 256 and the protocol kProtocol. Without a gateway a
// route is on-link. Laying replaces a route of the same prefix and metric; removing matches prefix, interface, gateway
// (when given) and metric. A removal whose route is not there (ESRCH) or whose interface is
// gone (ErrRouteLookup) fails at once; other kernel failures fall back to `ip`. A lay whose
// kernel path fails runs `ip route add`, then `ip route replace`, and returns both errors when
// both fail.

// Gives the interface the address with the prefix's length, replacing it when it is held.
base::Error Address(const base::Context& ctx, const std::string& alias,
                    const base::net::Prefix& prefix);
// Lays an on-link route for the prefix into the interface.
base::Error Route(const base::Context& ctx, const std::string& alias,
                  const base::net::Prefix& prefix);
// Lays a route for the prefix through the gateway on the interface; an invalid (absent)
// gateway lays what Route lays.
base::Error RouteVia(const base::Context& ctx, const std::string& alias,
                     const base::net::Prefix& prefix, const base::net::IP& gateway);
base::Error Unroute(const base::Context& ctx, const std::string& alias,
                    const base::net::Prefix& prefix);
base::Error UnrouteVia(const base::Context& ctx, const std::string& alias,
                       const base::net::Prefix& prefix, const base::net::IP& gateway);
// Closes an IPv6 prefix into the device (an on-link route there, so that it goes nowhere
// else), and opens it again.
base::Error Unreachable(const base::Context& ctx, const std::string& alias,
                        const base::net::Prefix& prefix);
base::Error Reachable(const base::Context& ctx, const std::string& alias,
                      const base::net::Prefix& prefix);
// Every route and rule laid here carries this protocol ("proto 118" in `ip route`): the daemon's
// own are told from everyone else's by it, by a person who takes them out and by a daemon that
// finds what an earlier one left.
inline constexpr uint8_t kProtocol = 118;
// The metric of a block, above the 256 of every other route laid here: a route of the same
// prefix laid beside it wins while it stands, and the block takes over once that route goes.
inline constexpr uint32_t kBlockMetric = 4096;
// The table of the scoped routes, and the priority of the rule, one per interface, that sends
// the sockets bound to that interface into it (and no other socket).
inline constexpr uint32_t kScopedTable = 118;
inline constexpr uint32_t kScopedRulePriority = 118;

// Lays an unreachable route for the prefix (either family), on no interface, at kBlockMetric:
// what it covers fails at once instead of leaving on another line, unless a route of the prefix
// with a lower metric stands beside it. Laying it again changes nothing. And takes it out again.
base::Error Block(const base::Context& ctx, const base::net::Prefix& prefix);
base::Error Unblock(const base::Context& ctx, const base::net::Prefix& prefix);
// Lays the prefix through the gateway on the interface for the sockets bound to that interface
// alone: a route in kScopedTable and a rule at kScopedRulePriority for the interface. The
// daemon's own sockets are bound to the physical interface, and a block in the main table would
// otherwise stop them as it stops everyone else's. Taking out the interface's last one takes
// its rule out with it.
base::Error Scope(const base::Context& ctx, const std::string& alias,
                  const base::net::Prefix& prefix, const base::net::IP& gateway);
base::Error Unscope(const base::Context& ctx, const std::string& alias,
                    const base::net::Prefix& prefix, const base::net::IP& gateway);

// One route of the daemon's protocol.
struct OurRoute {
  std::string dev;  // empty for a block
  base::net::Prefix prefix;
  base::net::IP gateway;
  friend bool operator==(const OurRoute&, const OurRoute&) = default;
};

// What the daemon's protocol holds in the tables now: the blocks, the routes of the main table
// through a gateway (escapes), and the scoped routes; other routes of the protocol (the TUN's)
// are left out. After a run that ended without taking its routes out, what it left.
struct Ours {
  std::vector<base::net::Prefix> blocks;
  std::vector<OurRoute> escapes;
  std::vector<OurRoute> scoped;
};
base::Result<Ours> OursNow(const base::Context& ctx);

// ---- Route and connection queries ---------------------------------------------------------

// A routing answer: the matching route's own prefix, its interface and its table ("main",
// "local", or the table's number).
struct Match {
  base::net::Prefix prefix;
  std::string dev;
  std::string table;

  bool InMain() const { return table.empty() || table == "main"; }
  friend bool operator==(const Match&, const Match&) = default;
};

// An established inbound TCP connection.
struct Session {
  base::net::AddrPort local;
  base::net::AddrPort remote;

  // "192.0.2.7:50000 -> 10.0.0.2:22": the remote end first, IPv6 addresses in brackets.
  std::string String() const;
  friend bool operator==(const Session&, const Session&) = default;
};

// One question for AskAtOnce. For `ip`, one line of its batch mode ("route get fibmatch
// 192.0.2.1"); every `ip` question of one call shares one run, and each must print exactly one
// line. For `ss`, its arguments separated by blanks; each runs on its own.
struct Statement {
  enum class Tool { kIp, kSs };
  Tool tool = Tool::kIp;
  std::string line;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// The answers of one pre-lay round.
struct PreLay {
  Match route;                    // the route that would carry the destination
  std::vector<Session> sessions;  // the inbound connections
  // The kernel path: the IPv4 default routes of the main table as rows of "InterfaceAlias",
  // "NextHop", "RouteMetric" and "IfMetric" (always 0). The command path: the raw answer of
  // the extra statement.
  std::string defaults;
};

// The route that would carry the destination now (the source is not used). The answer is the
// matching route itself, with its table.
base::Result<Match> RouteFor(const base::Context& ctx, const base::net::IP& destination,
                             const base::net::IP& source);
// Every route of the main table whose prefix contains the destination, in the table's order.
base::Result<std::vector<Match>> MainMatches(const base::Context& ctx,
                                             const base::net::IP& destination);
// The established TCP connections whose local port is a listening port of the machine and
// whose remote end is not a loopback address.
base::Result<std::vector<Session>> InboundTCP(const base::Context& ctx);
// The pre-lay round through the kernel alone: the route, the connections, the default routes.
base::Result<PreLay> PreLayProbeWin32(const base::Context& ctx, const base::net::IP& destination);
// The pre-lay round through the commands: the route, the connections and the extra statement.
base::Result<PreLay> PreLayProbe(const base::Context& ctx, const base::net::IP& destination,
                                 const Statement& extra);
// The route of each distinct destination. All are asked of the kernel; at its first failure
// all are asked again in one `ip` run. Never a partial map.
base::Result<std::map<base::net::IP, Match>> RoutesFor(
    const base::Context& ctx, const std::vector<base::net::IP>& destinations);
// One answer per statement, in order.
base::Result<std::vector<std::string>> AskAtOnce(const base::Context& ctx,
                                                 const std::vector<Statement>& statements);

// Whether a netlink notice's port id (its nlmsg_pid) is that of a recent socket of this
// process: the kernel tells of a change with the id of the socket that asked for it, so the
// notice is of a change made here.
bool MadeHere(uint32_t port_id);

// ---- Statements and readers (rows.cc) -----------------------------------------------------

// The route statement: "route get fibmatch ADDR".
Statement FindRouteStmt(const base::net::IP& destination);
// The connection statement (`ss`).
Statement ConnectionStmt();
// The route statement, the connection statement and the extra one, in that order.
std::vector<Statement> PreLayStmts(const base::net::IP& destination, const Statement& extra);
std::vector<Statement> RouteStmts(const std::vector<base::net::IP>& destinations);

// Rows in the shape every path writes: a JSON array of objects, keys in any letter case,
// other keys ignored. Route rows: "DestinationPrefix", "InterfaceAlias", "Table". Connection
// rows: "State" ("Listen", "Established", ...), "LocalAddress", "LocalPort", "RemoteAddress",
// "RemotePort". An answer that is only white space holds no rows.
base::Result<std::vector<Match>> WinMatchesFrom(std::string_view answer);
base::Result<std::vector<Session>> WinInboundFrom(std::string_view answer);

// `ip -json` route rows turned into route rows: "default" is the family's /0 (family 4 or 6;
// 0 reads the family off the row), a bare address is a host route, a missing table is "main",
// and numbered tables 254 and 255 are "main" and "local".
base::Result<std::string> IPRouteRows(std::string_view ip_json, int family);
// What `ip -N -json route show table all proto 118` printed for each family, read as OursNow
// gives it.
base::Result<Ours> OursFrom(std::string_view v4_json, std::string_view v6_json);
// `ss -H -t -a -n` lines turned into connection rows.
base::Result<std::string> SSConnRows(std::string_view ss_text);
// `ip -json` default routes turned into default-route rows (interface metric 0).
base::Result<std::string> DefaultRowsFromIP(std::string_view ip_json);

// The first route of an `ip` route answer; an answer without routes is an error.
base::Result<Match> MatchFrom(std::string_view answer, int family);
// The inbound sessions of an `ss` answer.
base::Result<std::vector<Session>> InboundFrom(std::string_view answer);

// The routes whose prefix contains the address, in order.
std::vector<Match> Covering(const std::vector<Match>& matches, const base::net::IP& address);

}  // namespace vantrel::plumbing
