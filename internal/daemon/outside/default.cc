// The machine's IPv4 default route: the main table's default routes as rows, from the kernel or
// from `ip`, and the one choice every path ends in.
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/outside/rows.h"
#include "internal/daemon/plumbing/netlink_linux.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"
#include "internal/daemon/plumbing/system.h"

namespace vantrel::outside {
namespace {

namespace json = base::json;
using base::net::IP;

base::Error Reading(const base::Error& err) {
  return base::Errorf("outside: reading the route table Linux printed: %w", err);
}

// The objects of an array document as a decoder of a list of records reads them: white space or
// null is no rows, a null element an empty row, anything else a type error.
base::Result<std::vector<json::Json>> Records(std::string_view text) {
  std::vector<json::Json> out;
  base::Result<json::Json> doc = json::Parse(text);
  if (!doc) return base::Fail(Reading(doc.error()));
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return base::Fail(Reading(base::MakeError<json::UnmarshalTypeError>(
        json::KindName(*doc), "[]outside.linuxDefault", "")));
  }
  for (const json::Json& e : *doc) {
    if (e.is_null()) {
      out.emplace_back(json::Json::object());
    } else if (!e.is_object()) {
      return base::Fail(Reading(base::MakeError<json::UnmarshalTypeError>(
          json::KindName(e), "outside.linuxDefault", "")));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<Row>> RowsFrom(std::string_view answer) {
  std::vector<Row> rows;
  if (base::text::TrimSpace(answer).empty()) return rows;
  base::Result<std::vector<json::Json>> records = Records(answer);
  if (!records) return base::Fail(records.error());
  for (const json::Json& r : *records) {
    Row row;
    base::Error err = json::Get(r, "InterfaceAlias", &row.alias);
    if (!err) err = json::Get(r, "NextHop", &row.next_hop);
    if (!err) err = json::Get(r, "RouteMetric", &row.route_metric);
    if (!err) err = json::Get(r, "IfMetric", &row.if_metric);
    if (err) return base::Fail(Reading(err));
    rows.push_back(std::move(row));
  }
  return rows;
}

int Choose(const std::vector<Row>& rows) {
  int best = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].alias.empty()) continue;
    if (best < 0 ||
        rows[i].route_metric + rows[i].if_metric < rows[best].route_metric + rows[best].if_metric) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

Default ToDefault(const Row& row) {
  Default d;
  d.interface = row.alias;
  if (base::Result<IP> gw = IP::Parse(row.next_hop); gw && !gw->IsUnspecified()) d.gateway = *gw;
  d.addr = row.src;
  return d;
}

base::Result<std::vector<Row>> KernelRows() {
  if (plumbing::ForcedFallback()) return base::Fail(plumbing::sys::kErrForced);
  base::Result<plumbing::nl::Socket> s = plumbing::nl::Socket::Open(NETLINK_ROUTE);
  if (!s) return base::Fail(base::Errorf("outside: rtnetlink: %w", s.error()));
  plumbing::nl::Request req(RTM_GETROUTE, 0);
  req.Header<rtmsg>()->rtm_family = AF_INET;
  std::vector<Row> rows;
  base::Error err = s->Dump(req, [&](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = plumbing::nl::Payload<rtmsg>(nh);
    if (r == nullptr || r->rtm_family != AF_INET || r->rtm_dst_len != 0) return;
    if (r->rtm_type != RTN_UNICAST || (r->rtm_flags & RTM_F_CLONED)) return;
    plumbing::nl::Attrs a(nh, sizeof(rtmsg));
    if (a.U32(RTA_TABLE, r->rtm_table) != RT_TABLE_MAIN) return;
    Row row;
    int oif = static_cast<int>(a.U32(RTA_OIF));
    IP gateway = a.Address(RTA_GATEWAY, AF_INET);
    // A route over several paths: its first path stands for it.
    std::span<const uint8_t> mp = a.Get(RTA_MULTIPATH);
    if (oif == 0 && mp.size() >= sizeof(rtnexthop)) {
      rtnexthop hop;
      std::memcpy(&hop, mp.data(), sizeof hop);
      oif = hop.rtnh_ifindex;
      if (!gateway.IsValid() && hop.rtnh_len > sizeof(rtnexthop) && hop.rtnh_len <= mp.size()) {
        plumbing::nl::Attrs inner(mp.subspan(RTNH_ALIGN(sizeof(rtnexthop)),
                                             hop.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop))));
        gateway = inner.Address(RTA_GATEWAY, AF_INET);
      }
    }
    char name[IF_NAMESIZE] = {};
    if (oif > 0 && if_indextoname(static_cast<unsigned>(oif), name) != nullptr) row.alias = name;
    row.next_hop = gateway.IsValid() ? gateway.String() : "0.0.0.0";
    row.route_metric = a.U32(RTA_PRIORITY);
    row.src = a.Address(RTA_PREFSRC, AF_INET);
    rows.push_back(std::move(row));
  });
  if (err) return base::Fail(base::Errorf("outside: RTM_GETROUTE dump: %w", err));
  return rows;
}

base::Result<std::vector<Row>> CommandRows() {
  base::Result<std::string> answer =
      plumbing::RunQuery(base::Background(), "outside: asking Linux for the default route", "ip",
                         {"-N", "-json", "-4", "route", "show", "default", "table", "main"});
  if (!answer) return base::Fail(answer.error());
  base::Result<std::string> table = plumbing::DefaultRowsFromIP(*answer);
  if (!table) return base::Fail(table.error());
  base::Result<std::vector<Row>> rows = RowsFrom(*table);
  if (!rows) return rows;
  // The preferred sources, which the rows do not carry, in the same order.
  if (base::Result<json::Json> doc = json::Parse(*answer); doc && doc->is_array()) {
    for (size_t i = 0; i < doc->size() && i < rows->size(); ++i) {
      std::string src;
      if ((*doc)[i].is_object() && !json::Get((*doc)[i], "prefsrc", &src)) {
        if (base::Result<IP> ip = IP::Parse(src)) (*rows)[i].src = *ip;
      }
    }
  }
  return rows;
}

base::Result<std::vector<Row>> MachineRows() {
  if (base::Result<std::vector<Row>> rows = KernelRows()) return rows;
  return CommandRows();
}

base::Result<Default> DefaultFrom(std::string_view answer) {
  base::Result<std::vector<Row>> rows = RowsFrom(answer);
  if (!rows) return base::Fail(rows.error());
  int best = Choose(*rows);
  if (best < 0) return base::Fail(ErrNoDefaultRoute);
  Default d = ToDefault((*rows)[best]);
  d.addr = IP();
  return d;
}

base::Result<Default> DefaultRoute() {
  base::Result<std::vector<Row>> rows = MachineRows();
  if (!rows) return base::Fail(rows.error());
  int best = Choose(*rows);
  if (best < 0) return base::Fail(ErrNoDefaultRoute);
  return ToDefault((*rows)[best]);
}

base::Result<std::string> Way(const std::string& tun) {
  base::Result<std::vector<Row>> rows = MachineRows();
  if (!rows) return base::Fail(rows.error());
  std::erase_if(*rows, [&](const Row& r) { return r.alias == tun; });
  int best = Choose(*rows);
  if (best < 0) return base::Fail(ErrNoDefaultRoute);
  return (*rows)[best].alias;
}

}  // namespace vantrel::outside
