// The statements, the row readers and the adapters that turn `ip -json` rows and `ss` lines
// into rows. Every path, kernel or command, ends in the same readers, so their rules (what
// counts as inbound, which prefix a row names) are written once.
#include <sys/socket.h>

#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::plumbing {
namespace {

namespace json = base::json;
using base::net::AddrPort;
using base::net::IP;
using base::net::Prefix;

base::Error ReadingRoutes(const base::Error& err) {
  return base::Errorf("plumbing: reading the route answer Linux printed: %w", err);
}
base::Error ReadingConnections(const base::Error& err) {
  return base::Errorf("plumbing: reading the connection list Linux printed: %w", err);
}

// The objects of an array document, as a decoder of a list of records reads them: an answer
// of white space or null is no rows, a null element an empty record, anything else a type
// error naming `type`. Failures are worded by `reading`.
base::Result<std::vector<json::Json>> Records(std::string_view text, std::string_view type,
                                              base::Error (*reading)(const base::Error&)) {
  std::vector<json::Json> out;
  if (base::text::TrimSpace(text).empty()) return out;
  base::Result<json::Json> doc = json::Parse(text);
  if (!doc) return base::Fail(reading(doc.error()));
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return base::Fail(reading(base::MakeError<json::UnmarshalTypeError>(
        json::KindName(*doc), base::Sprintf("[]plumbing.%s", type), "")));
  }
  for (const json::Json& e : *doc) {
    if (e.is_null()) {
      out.emplace_back(json::Json::object());
      continue;
    }
    if (!e.is_object()) {
      return base::Fail(reading(base::MakeError<json::UnmarshalTypeError>(
          json::KindName(e), base::Sprintf("plumbing.%s", type), "")));
    }
    out.push_back(e);
  }
  return out;
}

// An address as the readers take it: its zone dropped, an IPv4-mapped address as IPv4.
base::Result<IP> RowAddr(const std::string& text) {
  base::Result<IP> ip = IP::Parse(text);
  if (!ip) return ip;
  return ip->WithZone("").Unmap();
}

std::string TableName(std::string_view t) {
  if (t.empty() || t == "254") return "main";
  if (t == "255") return "local";
  return std::string(t);
}

// "192.0.2.1%eth0:22", "[fe80::1]%eth0:22", "*:22", "0.0.0.0:*" → address text and port.
bool SplitSSEndpoint(std::string_view text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (p == "*") {
    *port = 0;
  } else {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    *port = static_cast<uint16_t>(v);
  }
  // The interface a socket is bound to follows the address; it is no part of it.
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    h = h.substr(1, close - 1);
  } else if (size_t pct = h.find('%'); pct != std::string_view::npos) {
    h = h.substr(0, pct);
  }
  *host = std::string(h);
  return true;
}

std::string SSState(std::string_view s) {
  if (s == "LISTEN") return "Listen";
  if (s == "ESTAB") return "Established";
  return std::string(s);
}

}  // namespace

std::string Session::String() const { return remote.String() + " -> " + local.String(); }

Statement FindRouteStmt(const IP& destination) {
  return {Statement::Tool::kIp, "route get fibmatch " + destination.WithZone("").String()};
}

Statement ConnectionStmt() { return {Statement::Tool::kSs, "-H -t -a -n"}; }

std::vector<Statement> PreLayStmts(const IP& destination, const Statement& extra) {
  return {FindRouteStmt(destination), ConnectionStmt(), extra};
}

std::vector<Statement> RouteStmts(const std::vector<IP>& destinations) {
  std::vector<Statement> out;
  out.reserve(destinations.size());
  for (const IP& d : destinations) out.push_back(FindRouteStmt(d));
  return out;
}

base::Result<std::vector<Match>> WinMatchesFrom(std::string_view answer) {
  base::Result<std::vector<json::Json>> rows = Records(answer, "winRoute", ReadingRoutes);
  if (!rows) return base::Fail(rows.error());
  std::vector<Match> out;
  for (const json::Json& row : *rows) {
    std::string prefix, alias, table;
    base::Error err = json::Get(row, "DestinationPrefix", &prefix);
    if (!err) err = json::Get(row, "InterfaceAlias", &alias);
    if (!err) err = json::Get(row, "Table", &table);
    if (err) return base::Fail(ReadingRoutes(err));
    base::Result<Prefix> p = Prefix::Parse(prefix);
    if (!p) {
      return base::Fail(base::Errorf(
          "plumbing: Linux named a destination this cannot read (%q): %w", prefix, p.error()));
    }
    out.push_back(Match{*p, alias, table});
  }
  return out;
}

base::Result<std::vector<Session>> WinInboundFrom(std::string_view answer) {
  base::Result<std::vector<json::Json>> rows = Records(answer, "winConn", ReadingConnections);
  if (!rows) return base::Fail(rows.error());
  std::vector<Session> out;
  std::set<uint16_t> listening;
  std::vector<Session> candidates;
  for (const json::Json& row : *rows) {
    std::string state, local_addr, remote_addr;
    uint16_t local_port = 0, remote_port = 0;
    base::Error err = json::Get(row, "State", &state);
    if (!err) err = json::Get(row, "LocalAddress", &local_addr);
    if (!err) err = json::Get(row, "LocalPort", &local_port);
    if (!err) err = json::Get(row, "RemoteAddress", &remote_addr);
    if (!err) err = json::Get(row, "RemotePort", &remote_port);
    if (err) return base::Fail(ReadingConnections(err));
    if (state == "Listen") {
      listening.insert(local_port);
    } else if (state == "Established") {
      Session s;
      for (auto [text, port, end] : {std::tuple{&local_addr, local_port, &s.local},
                                     std::tuple{&remote_addr, remote_port, &s.remote}}) {
        base::Result<IP> ip = RowAddr(*text);
        if (!ip) {
          return base::Fail(base::Errorf(
              "plumbing: Linux named an address this cannot read (%q): %w", *text, ip.error()));
        }
        *end = AddrPort(*ip, port);
      }
      candidates.push_back(std::move(s));
    }
  }
  for (Session& s : candidates) {
    if (listening.contains(s.local.Port()) && !s.remote.Addr().IsLoopback()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<std::string> IPRouteRows(std::string_view ip_json, int family) {
  base::Result<std::vector<json::Json>> rows = Records(ip_json, "ipRoute", ReadingRoutes);
  if (!rows) return base::Fail(rows.error());
  json::Writer w;
  w.BeginArray();
  for (const json::Json& row : *rows) {
    std::string dst, dev, table, gateway;
    base::Error err = json::Get(row, "dst", &dst);
    if (!err) err = json::Get(row, "dev", &dev);
    if (!err) err = json::Get(row, "table", &table);
    if (!err) err = json::Get(row, "gateway", &gateway);
    // A route over several paths names its interfaces per path.
    const json::Json* hops = json::Member(row, "nexthops");
    if (!err && dev.empty() && hops != nullptr && hops->is_array() && !hops->empty() &&
        (*hops)[0].is_object()) {
      err = json::Get((*hops)[0], "dev", &dev);
    }
    if (err) return base::Fail(ReadingRoutes(err));
    int fam = family;
    if (fam == 0) {
      // IPv6 routes always carry their router preference; IPv4 routes never do.
      fam = json::Member(row, "pref") != nullptr ? 6 : 4;
      if (base::Result<IP> gw = IP::Parse(gateway); gw) fam = gw->Is4() ? 4 : 6;
    }
    std::string prefix = dst;
    if (dst == "default") {
      prefix = fam == 6 ? "::/0" : "0.0.0.0/0";
    } else if (dst.find('/') == std::string::npos) {
      if (base::Result<IP> ip = IP::Parse(dst); ip) {
        prefix = base::Sprintf("%s/%d", dst, ip->BitLen());
      }
    }
    w.BeginObject()
        .String("DestinationPrefix", prefix)
        .String("InterfaceAlias", dev)
        .String("Table", TableName(table))
        .EndObject();
  }
  w.EndArray();
  return w.Finish();
}

base::Result<Ours> OursFrom(std::string_view v4_json, std::string_view v6_json) {
  Ours out;
  for (bool v6 : {false, true}) {
    base::Result<std::vector<json::Json>> rows =
        Records(v6 ? v6_json : v4_json, "ipRoute", ReadingRoutes);
    if (!rows) return base::Fail(rows.error());
    for (const json::Json& row : *rows) {
      std::string dst, dev, table, gateway, type;
      uint32_t metric = 0;
      base::Error err = json::Get(row, "dst", &dst);
      if (!err) err = json::Get(row, "dev", &dev);
      if (!err) err = json::Get(row, "table", &table);
      if (!err) err = json::Get(row, "gateway", &gateway);
      if (!err) err = json::Get(row, "type", &type);
      if (!err) err = json::Get(row, "metric", &metric);
      if (err) return base::Fail(ReadingRoutes(err));
      std::string text = dst;
      if (dst == "default") {
        text = v6 ? "::/0" : "0.0.0.0/0";
      } else if (dst.find('/') == std::string::npos) {
        text = dst + (v6 ? "/128" : "/32");
      }
      base::Result<Prefix> prefix = Prefix::Parse(text);
      if (!prefix) continue;
      const std::string where = TableName(table);
      // Numbered (-N) or named, as the command was asked.
      if (type == "7" || type == "unreachable") {
        if (where == "main" && metric == kBlockMetric) out.blocks.push_back(*prefix);
        continue;
      }
      base::Result<IP> gw = IP::Parse(gateway);
      if (!type.empty() && type != "unicast" && type != "1") continue;
      if (!gw || dev.empty()) continue;
      OurRoute r{dev, *prefix, *gw};
      if (where == "main") {
        out.escapes.push_back(std::move(r));
      } else if (where == std::to_string(kScopedTable)) {
        out.scoped.push_back(std::move(r));
      }
    }
  }
  return out;
}

base::Result<std::string> SSConnRows(std::string_view ss_text) {
  json::Writer w;
  w.BeginArray();
  size_t pos = 0;
  while (pos < ss_text.size()) {
    size_t nl = ss_text.find('\n', pos);
    std::string_view line = ss_text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? ss_text.size() : nl + 1;
    std::vector<std::string> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) f.emplace_back(line.substr(start, i - start));
    }
    if (f.empty()) continue;
    // State, Recv-Q, Send-Q, local end, remote end (and the process when asked for).
    std::string local, remote;
    uint16_t local_port = 0, remote_port = 0;
    if (f.size() < 5 || !SplitSSEndpoint(f[3], &local, &local_port) ||
        !SplitSSEndpoint(f[4], &remote, &remote_port)) {
      return base::Fail(
          ReadingConnections(base::Errorf("a line this cannot read: %q", std::string(line))));
    }
    w.BeginObject()
        .String("State", SSState(f[0]))
        .String("LocalAddress", local)
        .Int("LocalPort", local_port)
        .String("RemoteAddress", remote)
        .Int("RemotePort", remote_port)
        .EndObject();
  }
  w.EndArray();
  return w.Finish();
}

base::Result<std::string> DefaultRowsFromIP(std::string_view ip_json) {
  base::Result<std::vector<json::Json>> rows = Records(ip_json, "ipRoute", ReadingRoutes);
  if (!rows) return base::Fail(rows.error());
  json::Writer w;
  w.BeginArray();
  for (const json::Json& row : *rows) {
    std::string dev, gateway;
    int64_t metric = 0;
    base::Error err = json::Get(row, "dev", &dev);
    if (!err) err = json::Get(row, "gateway", &gateway);
    if (!err) err = json::Get(row, "metric", &metric);
    if (err) return base::Fail(ReadingRoutes(err));
    w.BeginObject()
        .String("InterfaceAlias", dev)
        .String("NextHop", gateway.empty() ? "0.0.0.0" : gateway)
        .Int("RouteMetric", metric)
        .Int("IfMetric", 0)
        .EndObject();
  }
  w.EndArray();
  return w.Finish();
}

base::Result<Match> MatchFrom(std::string_view answer, int family) {
  base::Result<std::string> rows = IPRouteRows(answer, family);
  if (!rows) return base::Fail(rows.error());
  base::Result<std::vector<Match>> matches = WinMatchesFrom(*rows);
  if (!matches) return base::Fail(matches.error());
  if (matches->empty()) return base::Fail(base::NewError("plumbing: Linux found no route at all"));
  return matches->front();
}

base::Result<std::vector<Session>> InboundFrom(std::string_view answer) {
  base::Result<std::string> rows = SSConnRows(answer);
  if (!rows) return base::Fail(rows.error());
  return WinInboundFrom(*rows);
}

std::vector<Match> Covering(const std::vector<Match>& matches, const IP& address) {
  std::vector<Match> out;
  for (const Match& m : matches) {
    if (m.prefix.Contains(address)) out.push_back(m);
  }
  return out;
}

}  // namespace vantrel::plumbing
