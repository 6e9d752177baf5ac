// The kernel paths over rtnetlink and sock_diag. Routes are laid as `ip route add` lays them
// (protocol "boot", on-link IPv4 routes with link scope), so that the command fallback leaves
// the same table behind.
#include <linux/fib_rules.h>
#include <linux/inet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/daemon/plumbing/netlink_linux.h"
#include "internal/daemon/plumbing/run.h"
#include "internal/daemon/plumbing/system.h"

namespace vantrel::plumbing::sys {
namespace {

using base::net::IP;
using base::net::Prefix;

int FamilyOf(const IP& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

base::Result<nl::Socket> RouteSocket() {
  if (ForcedFallback()) return base::Fail(kErrForced);
  return nl::Socket::Open(NETLINK_ROUTE);
}

// The kernel's interface for a name. Every failure wraps errRouteLookup.
base::Result<int> InterfaceIndex(nl::Socket& s, const std::string& alias) {
  // A name the kernel could not hold, or one that a terminating zero would cut short and so
  // turn into another interface's name.
  if (alias.empty() || alias.size() >= IFNAMSIZ || alias.find('\0') != std::string::npos) {
    return base::Fail(base::Errorf("%w: interface %q: %v", errRouteLookup, alias,
                                   base::Errno(EINVAL)));
  }
  nl::Request req(RTM_GETLINK, 0);
  req.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  req.AttrString(IFLA_IFNAME, alias);
  int index = 0;
  base::Error err = s.Call(req, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    if (const auto* ifi = nl::Payload<ifinfomsg>(nh)) index = ifi->ifi_index;
  });
  if (!err && index <= 0) err = base::Errno(ENODEV);
  if (err) return base::Fail(base::Errorf("%w: interface %q: %w", errRouteLookup, alias, err));
  return index;
}

// The name of an interface index.
base::Result<std::string> AliasOf(nl::Socket& s, int index) {
  nl::Request req(RTM_GETLINK, 0);
  auto* ifi = req.Header<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  std::string name;
  base::Error err = s.Call(req, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    std::span<const uint8_t> n = nl::Attrs(nh, sizeof(ifinfomsg)).Get(IFLA_IFNAME);
    name.assign(reinterpret_cast<const char*>(n.data()),
                strnlen(reinterpret_cast<const char*>(n.data()), n.size()));
  });
  if (!err && name.empty()) err = base::Errno(ENODEV);
  if (err) {
    return base::Fail(base::Errorf("plumbing: RTM_GETLINK for interface %d: %w", index, err));
  }
  return name;
}

std::string TableName(uint32_t table) {
  if (table == RT_TABLE_MAIN) return "main";
  if (table == RT_TABLE_LOCAL) return "local";
  return std::to_string(table);
}

// What a route message says: its prefix, its table, its first interface and gateway.
struct RouteRow {
  Prefix prefix;
  uint32_t table = 0;
  int oif = 0;
  IP gateway;
  uint32_t metric = 0;
  uint8_t type = 0;
  uint8_t protocol = 0;
  bool cloned = false;
};

RouteRow ReadRoute(const nlmsghdr* nh) {
  RouteRow row;
  const auto* r = nl::Payload<rtmsg>(nh);
  if (r == nullptr) return row;
  nl::Attrs a(nh, sizeof(rtmsg));
  const int family = r->rtm_family;
  const int max_bits = family == AF_INET ? 32 : 128;
  IP dst = a.Address(RTA_DST, family);
  if (!dst.IsValid()) {
    dst = family == AF_INET ? IP::V4(0, 0, 0, 0) : IP::V6({});
  }
  // A length the family cannot have names no prefix.
  if (r->rtm_dst_len <= max_bits) row.prefix = Prefix(dst, r->rtm_dst_len);
  row.table = a.U32(RTA_TABLE, r->rtm_table);
  row.oif = static_cast<int>(a.U32(RTA_OIF));
  row.gateway = a.Address(RTA_GATEWAY, family);
  if (!row.gateway.IsValid()) {
    std::span<const uint8_t> via = a.Get(RTA_VIA);
    if (via.size() >= sizeof(rtvia)) {
      sa_family_t vf;
      std::memcpy(&vf, via.data(), sizeof vf);
      std::span<const uint8_t> addr = via.subspan(sizeof(rtvia));
      if (vf == AF_INET && addr.size() >= 4) {
        row.gateway = IP::V4(addr[0], addr[1], addr[2], addr[3]);
      } else if (vf == AF_INET6 && addr.size() >= 16) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), addr.data(), 16);
        row.gateway = IP::V6(b);
      }
    }
  }
  // A route over several paths: its first path stands for it.
  std::span<const uint8_t> mp = a.Get(RTA_MULTIPATH);
  if (row.oif == 0 && mp.size() >= sizeof(rtnexthop)) {
    rtnexthop hop;
    std::memcpy(&hop, mp.data(), sizeof hop);
    row.oif = hop.rtnh_ifindex;
    if (!row.gateway.IsValid() && hop.rtnh_len > sizeof(rtnexthop) && hop.rtnh_len <= mp.size()) {
      nl::Attrs inner(mp.subspan(RTNH_ALIGN(sizeof(rtnexthop)),
                                 hop.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop))));
      row.gateway = inner.Address(RTA_GATEWAY, family);
    }
  }
  row.metric = a.U32(RTA_PRIORITY);
  row.type = r->rtm_type;
  row.protocol = r->rtm_protocol;
  row.cloned = (r->rtm_flags & RTM_F_CLONED) != 0;
  return row;
}

base::Result<Match> ToMatch(nl::Socket& s, const RouteRow& row) {
  Match m{row.prefix, "", TableName(row.table)};
  if (row.oif > 0) {
    base::Result<std::string> alias = AliasOf(s, row.oif);
    if (!alias) return base::Fail(alias.error());
    m.dev = *alias;
  }
  return m;
}

// One dump of a family's routes, table by table as the kernel keeps them.
base::Result<std::vector<RouteRow>> DumpRoutes(nl::Socket& s, int family) {
  nl::Request req(RTM_GETROUTE, 0);
  req.Header<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
  std::vector<RouteRow> rows;
  base::Error err = s.Dump(req, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = nl::Payload<rtmsg>(nh);
    if (r == nullptr || r->rtm_family != family) return;
    RouteRow row = ReadRoute(nh);
    if (!row.cloned) rows.push_back(std::move(row));
  });
  if (err) return base::Fail(base::Errorf("plumbing: RTM_GETROUTE dump: %w", err));
  return rows;
}

base::Error RouteFailure(std::string_view verb, const Prefix& prefix, const std::string& alias,
                         const IP& gateway, const base::Error& err);

// What one route message names beside its prefix: the interface (0: none), the gateway, its
// kind, table and metric.
struct RouteFields {
  int index = 0;
  IP gateway;
  uint8_t type = RTN_UNICAST;
  uint32_t table = RT_TABLE_MAIN;
  uint32_t metric = kMetric;

  // A route of the main table through the interface (and the gateway, when valid).
  static RouteFields On(int index, const IP& gateway, uint32_t table = RT_TABLE_MAIN) {
    RouteFields s;
    s.index = index;
    s.gateway = gateway;
    s.table = table;
    return s;
  }
  static RouteFields Block() {
    RouteFields s;
    s.type = RTN_UNREACHABLE;
    s.metric = kBlockMetric;
    return s;
  }
};

// The route message shared by laying and deleting, as `ip route ... proto 118` builds it.
nl::Request RouteRequest(uint16_t type, uint16_t flags, const Prefix& prefix,
                         const RouteFields& fields) {
  nl::Request req(type, flags);
  auto* r = req.Header<rtmsg>();
  const int family = FamilyOf(prefix.Addr());
  const IP& gateway = fields.gateway;
  r->rtm_family = static_cast<uint8_t>(family);
  r->rtm_dst_len = static_cast<uint8_t>(prefix.Bits());
  r->rtm_table = static_cast<uint8_t>(fields.table <= 0xff ? fields.table : RT_TABLE_UNSPEC);
  r->rtm_protocol = kProtocol;
  r->rtm_type = fields.type;
  if (type == RTM_DELROUTE) {
    r->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  } else {
    r->rtm_scope = family == AF_INET && !gateway.IsValid() && fields.type == RTN_UNICAST
                       ? RT_SCOPE_LINK
                       : RT_SCOPE_UNIVERSE;
  }
  req.AttrIP(RTA_DST, prefix.Addr());
  req.AttrU32(RTA_TABLE, fields.table);
  if (fields.index > 0) req.AttrU32(RTA_OIF, static_cast<uint32_t>(fields.index));
  if (gateway.IsValid()) {
    if (FamilyOf(gateway) == family) {
      req.AttrIP(RTA_GATEWAY, gateway);
    } else {
      std::vector<uint8_t> via(sizeof(rtvia));
      sa_family_t gf = static_cast<sa_family_t>(FamilyOf(gateway));
      std::memcpy(via.data(), &gf, sizeof gf);
      if (gateway.Is4()) {
        auto b = gateway.As4();
        via.insert(via.end(), b.begin(), b.end());
      } else {
        via.insert(via.end(), gateway.Bytes16().begin(), gateway.Bytes16().end());
      }
      req.Attr(RTA_VIA, via.data(), via.size());
    }
  }
  req.AttrU32(RTA_PRIORITY, fields.metric);
  return req;
}

// Creates the route, or replaces the one of the same prefix and metric.
base::Error AddOrSet(nl::Socket& s, const Prefix& prefix, const RouteFields& fields,
                     const std::string& alias) {
  nl::Request add = RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, prefix, fields);
  base::Error err = s.Call(add);
  if (!err) return {};
  if (base::ErrnoOf(err) != EEXIST) {
    return RouteFailure("add", prefix, alias, fields.gateway, err);
  }
  nl::Request set = RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, prefix, fields);
  err = s.Call(set);
  if (err) return RouteFailure("set", prefix, alias, fields.gateway, err);
  return {};
}

// The rule that sends sockets bound to the interface into the scoped table.
nl::Request ScopedRule(uint16_t type, uint16_t flags, const std::string& alias, int family) {
  nl::Request req(type, flags);
  auto* h = req.Header<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(family);
  h->action = FR_ACT_TO_TBL;
  h->table = RT_TABLE_UNSPEC;
  req.AttrU32(FRA_PRIORITY, kScopedRulePriority);
  req.AttrU32(FRA_TABLE, kScopedTable);
  req.AttrString(FRA_OIFNAME, alias);
  uint8_t proto = kProtocol;
  req.Attr(FRA_PROTOCOL, &proto, sizeof proto);
  return req;
}

base::Error RouteFailure(std::string_view verb, const Prefix& prefix, const std::string& alias,
                         const IP& gateway, const base::Error& err) {
  return base::Errorf("plumbing: %s route %s on %s via %v: %w", verb, prefix, alias, gateway, err);
}

const char* StateName(uint8_t state) {
  switch (state) {
    case TCP_LISTEN:
      return "Listen";
    case TCP_ESTABLISHED:
      return "Established";
    default:
      return nullptr;
  }
}

IP DiagAddress(int family, const __be32* words) {
  const auto* b = reinterpret_cast<const uint8_t*>(words);
  if (family == AF_INET) return IP::V4(b[0], b[1], b[2], b[3]);
  std::array<uint8_t, 16> v6;
  std::memcpy(v6.data(), b, 16);
  return IP::V6(v6);
}

}  // namespace

base::Error LayRoute(const std::string& alias, const Prefix& prefix, const IP& gateway) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  base::Result<int> index = InterfaceIndex(*s, alias);
  if (!index) return index.error();
  return AddOrSet(*s, prefix, RouteFields::On(*index, gateway), alias);
}

base::Error DeleteRoute(const std::string& alias, const Prefix& prefix, const IP& gateway) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  base::Result<int> index = InterfaceIndex(*s, alias);
  if (!index) return index.error();
  nl::Request del =
      RouteRequest(RTM_DELROUTE, 0, prefix, RouteFields::On(*index, gateway));
  if (base::Error err = s->Call(del)) return RouteFailure("delete", prefix, alias, gateway, err);
  return {};
}

base::Error LayBlock(const Prefix& prefix) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  return AddOrSet(*s, prefix, RouteFields::Block(),
                  "no interface");
}

base::Error DeleteBlock(const Prefix& prefix) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  nl::Request del = RouteRequest(RTM_DELROUTE, 0, prefix,
                                 RouteFields::Block());
  if (base::Error err = s->Call(del)) return RouteFailure("delete", prefix, "no interface", IP(), err);
  return {};
}

base::Error LayScoped(const std::string& alias, const Prefix& prefix, const IP& gateway) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  base::Result<int> index = InterfaceIndex(*s, alias);
  if (!index) return index.error();
  const RouteFields fields = RouteFields::On(*index, gateway, kScopedTable);
  if (base::Error err = AddOrSet(*s, prefix, fields, alias)) return err;
  nl::Request rule = ScopedRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, alias,
                                FamilyOf(prefix.Addr()));
  base::Error err = s->Call(rule);
  if (!err || base::ErrnoOf(err) == EEXIST) return {};
  return base::Errorf("plumbing: add rule oif %s lookup %d: %w", alias, kScopedTable, err);
}

base::Error DeleteScoped(const std::string& alias, const Prefix& prefix, const IP& gateway) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  base::Result<int> index = InterfaceIndex(*s, alias);
  if (!index) return index.error();
  const int family = FamilyOf(prefix.Addr());
  nl::Request del = RouteRequest(
      RTM_DELROUTE, 0, prefix,
      RouteFields::On(*index, gateway, kScopedTable));
  if (base::Error err = s->Call(del)) return RouteFailure("delete", prefix, alias, gateway, err);
  // The rule goes with the interface's last scoped route.
  base::Result<std::vector<RouteRow>> rows = DumpRoutes(*s, family);
  if (!rows) return rows.error();
  for (const RouteRow& row : *rows) {
    if (row.table == kScopedTable && row.oif == *index) return {};
  }
  nl::Request rule = ScopedRule(RTM_DELRULE, 0, alias, family);
  base::Error err = s->Call(rule);
  if (!err || base::ErrnoOf(err) == ENOENT) return {};
  return base::Errorf("plumbing: delete rule oif %s lookup %d: %w", alias, kScopedTable, err);
}

base::Result<Ours> OursNow() {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return base::Fail(s.error());
  Ours out;
  for (int family : {AF_INET, AF_INET6}) {
    base::Result<std::vector<RouteRow>> rows = DumpRoutes(*s, family);
    if (!rows) return base::Fail(rows.error());
    for (const RouteRow& row : *rows) {
      if (row.protocol != kProtocol || !row.prefix.IsValid()) continue;
      if (row.table == RT_TABLE_MAIN && row.type == RTN_UNREACHABLE &&
          row.metric == kBlockMetric) {
        out.blocks.push_back(row.prefix);
        continue;
      }
      if (row.type != RTN_UNICAST || !row.gateway.IsValid() || row.oif <= 0) continue;
      if (row.table != RT_TABLE_MAIN && row.table != kScopedTable) continue;
      base::Result<std::string> alias = AliasOf(*s, row.oif);
      if (!alias) return base::Fail(alias.error());
      OurRoute r{*alias, row.prefix, row.gateway};
      (row.table == kScopedTable ? out.scoped : out.escapes).push_back(std::move(r));
    }
  }
  return out;
}

base::Error LayAddress(const std::string& alias, const Prefix& prefix) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return s.error();
  base::Result<int> index = InterfaceIndex(*s, alias);
  if (!index) return index.error();
  for (uint16_t flags : {NLM_F_CREATE | NLM_F_EXCL, NLM_F_CREATE | NLM_F_REPLACE}) {
    nl::Request req(RTM_NEWADDR, flags);
    auto* ifa = req.Header<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(FamilyOf(prefix.Addr()));
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<uint32_t>(*index);
    req.AttrIP(IFA_LOCAL, prefix.Addr());
    req.AttrIP(IFA_ADDRESS, prefix.Addr());
    base::Error err = s->Call(req);
    if (!err) return {};
    if (base::ErrnoOf(err) != EEXIST || (flags & NLM_F_REPLACE)) {
      return base::Errorf("plumbing: %s address %s on %s: %w",
                          (flags & NLM_F_REPLACE) ? "set" : "add", prefix, alias, err);
    }
  }
  return {};
}

base::Result<Match> BestRoute(const IP& destination) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return base::Fail(s.error());
  const IP dst = destination.WithZone("");
  nl::Request req(RTM_GETROUTE, 0);
  auto* r = req.Header<rtmsg>();
  const int family = FamilyOf(dst);
  r->rtm_family = static_cast<uint8_t>(family);
  r->rtm_dst_len = family == AF_INET ? 32 : 128;
  // The matching route itself rather than the kernel's host answer for the destination, and
  // the table the lookup found it in (without the second flag every answer claims main).
  r->rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
  if (dst.IsValid()) req.AttrIP(RTA_DST, dst);
  std::optional<RouteRow> row;
  base::Error err = s->Call(req, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type == RTM_NEWROUTE && !row) row = ReadRoute(nh);
  });
  if (!err && !row) err = base::Errno(ENOENT);
  if (err) return base::Fail(base::Errorf("plumbing: RTM_GETROUTE for %s: %w", destination, err));
  return ToMatch(*s, *row);
}

base::Result<std::vector<Match>> MainTable(int family) {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return base::Fail(s.error());
  base::Result<std::vector<RouteRow>> rows = DumpRoutes(*s, family);
  if (!rows) return base::Fail(rows.error());
  std::vector<Match> out;
  for (const RouteRow& row : *rows) {
    if (row.table != RT_TABLE_MAIN || !row.prefix.IsValid()) continue;
    base::Result<Match> m = ToMatch(*s, row);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

base::Result<std::string> ConnectionRows() {
  if (ForcedFallback()) return base::Fail(kErrForced);
  base::Result<nl::Socket> s = nl::Socket::Open(NETLINK_SOCK_DIAG);
  if (!s) return base::Fail(base::Errorf("plumbing: SOCK_DIAG_BY_FAMILY: %w", s.error()));
  base::json::Writer w;
  w.BeginArray();
  for (int family : {AF_INET, AF_INET6}) {
    nl::Request req(SOCK_DIAG_BY_FAMILY, 0);
    auto* d = req.Header<inet_diag_req_v2>();
    d->sdiag_family = static_cast<uint8_t>(family);
    d->sdiag_protocol = IPPROTO_TCP;
    d->idiag_states = (1u << TCP_LISTEN) | (1u << TCP_ESTABLISHED);
    base::Error err = s->Dump(req, [&](const nlmsghdr* nh) {
      if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
      const auto* m = nl::Payload<inet_diag_msg>(nh);
      if (m == nullptr) return;
      const char* state = StateName(m->idiag_state);
      if (state == nullptr) return;
      w.BeginObject()
          .String("State", state)
          .String("LocalAddress", DiagAddress(m->idiag_family, m->id.idiag_src).String())
          .Int("LocalPort", ntohs(m->id.idiag_sport))
          .String("RemoteAddress", DiagAddress(m->idiag_family, m->id.idiag_dst).String())
          .Int("RemotePort", ntohs(m->id.idiag_dport))
          .EndObject();
    });
    if (err) return base::Fail(base::Errorf("plumbing: SOCK_DIAG_BY_FAMILY: %w", err));
  }
  w.EndArray();
  return w.Finish();
}

base::Result<std::string> DefaultRows() {
  base::Result<nl::Socket> s = RouteSocket();
  if (!s) return base::Fail(s.error());
  base::Result<std::vector<RouteRow>> rows = DumpRoutes(*s, AF_INET);
  if (!rows) return base::Fail(rows.error());
  base::json::Writer w;
  w.BeginArray();
  for (const RouteRow& row : *rows) {
    // Blackhole and unreachable defaults lead nowhere and have no interface to name.
    if (row.table != RT_TABLE_MAIN || row.prefix.Bits() != 0 || row.type != RTN_UNICAST) continue;
    base::Result<std::string> alias = AliasOf(*s, row.oif);
    if (!alias) return base::Fail(alias.error());
    w.BeginObject()
        .String("InterfaceAlias", *alias)
        .String("NextHop", row.gateway.IsValid() ? row.gateway.String() : "0.0.0.0")
        .Int("RouteMetric", row.metric)
        .Int("IfMetric", 0)
        .EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace vantrel::plumbing::sys
