// Route and connection queries: the kernel first; when it fails, `ip` (and `ss` for the
// connections), several questions sharing one run where they can.
#include <sys/socket.h>

#include <set>

#include "base/text.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"
#include "internal/daemon/plumbing/system.h"

namespace vantrel::plumbing {
namespace {

using base::net::IP;

int FamilyOf(const IP& ip) { return ip.Is4() ? 4 : 6; }

// One statement in a run of its own.
base::Result<std::string> Ask(const base::Context& ctx, const Statement& st) {
  if (st.tool == Statement::Tool::kSs) {
    return RunQuery(ctx, kAskingForARoute, "ss", Words(st.line));
  }
  return QueryIP(ctx, Words(st.line));
}

}  // namespace

base::Result<Match> RouteFor(const base::Context& ctx, const IP& destination,
                             const IP& /*source*/) {
  if (base::Result<Match> m = sys::BestRoute(destination)) return m;
  base::Result<std::string> answer = Ask(ctx, FindRouteStmt(destination));
  if (!answer) return base::Fail(answer.error());
  return MatchFrom(*answer, FamilyOf(destination));
}

base::Result<std::vector<Match>> MainMatches(const base::Context& ctx, const IP& destination) {
  const bool v6 = destination.Is6();
  if (base::Result<std::vector<Match>> table = sys::MainTable(v6 ? AF_INET6 : AF_INET)) {
    return Covering(*table, destination);
  }
  base::Result<std::string> answer =
      QueryIP(ctx, {v6 ? "-6" : "-4", "route", "show", "table", "main"});
  if (!answer) return base::Fail(answer.error());
  base::Result<std::string> rows = IPRouteRows(*answer, v6 ? 6 : 4);
  if (!rows) return base::Fail(rows.error());
  base::Result<std::vector<Match>> matches = WinMatchesFrom(*rows);
  if (!matches) return base::Fail(matches.error());
  return Covering(*matches, destination);
}

base::Result<Ours> OursNow(const base::Context& ctx) {
  if (base::Result<Ours> ours = sys::OursNow()) return ours;
  const std::string proto = std::to_string(kProtocol);
  base::Result<std::string> v4 = QueryIP(ctx, {"-4", "route", "show", "table", "all", "proto", proto});
  if (!v4) return base::Fail(v4.error());
  base::Result<std::string> v6 = QueryIP(ctx, {"-6", "route", "show", "table", "all", "proto", proto});
  if (!v6) return base::Fail(v6.error());
  return OursFrom(*v4, *v6);
}

base::Result<std::vector<Session>> InboundTCP(const base::Context& ctx) {
  if (base::Result<std::string> rows = sys::ConnectionRows()) return WinInboundFrom(*rows);
  base::Result<std::string> answer = Ask(ctx, ConnectionStmt());
  if (!answer) return base::Fail(answer.error());
  return InboundFrom(*answer);
}

base::Result<PreLay> PreLayProbeWin32(const base::Context& ctx, const IP& destination) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  PreLay out;
  base::Result<Match> route = sys::BestRoute(destination);
  if (!route) return base::Fail(route.error());
  base::Result<std::string> rows = sys::ConnectionRows();
  if (!rows) return base::Fail(rows.error());
  base::Result<std::vector<Session>> sessions = WinInboundFrom(*rows);
  if (!sessions) return base::Fail(sessions.error());
  base::Result<std::string> defaults = sys::DefaultRows();
  if (!defaults) return base::Fail(defaults.error());
  out.route = std::move(*route);
  out.sessions = std::move(*sessions);
  out.defaults = std::move(*defaults);
  return out;
}

base::Result<std::vector<std::string>> AskAtOnce(const base::Context& ctx,
                                                 const std::vector<Statement>& statements) {
  std::vector<std::string> answers(statements.size());
  std::string batch;
  std::vector<size_t> in_batch;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].tool != Statement::Tool::kIp) continue;
    batch += statements[i].line;
    batch += '\n';
    in_batch.push_back(i);
  }
  if (!in_batch.empty()) {
    base::Result<std::string> out = QueryIP(ctx, {"-batch", "-"}, batch);
    if (!out) return base::Fail(out.error());
    std::vector<std::string> lines;
    std::string_view rest = *out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = base::text::TrimSpace(rest.substr(0, nl));
      if (!line.empty()) lines.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    if (lines.size() != in_batch.size()) return base::Fail(errProbeShape);
    for (size_t k = 0; k < in_batch.size(); ++k) answers[in_batch[k]] = std::move(lines[k]);
  }
  // `ss` has no batch mode: each of its questions is a run of its own.
  for (size_t i = 0; i < statements.size(); ++i) {
    if (statements[i].tool == Statement::Tool::kIp) continue;
    base::Result<std::string> out = Ask(ctx, statements[i]);
    if (!out) return base::Fail(out.error());
    answers[i] = std::move(*out);
  }
  return answers;
}

base::Result<PreLay> PreLayProbe(const base::Context& ctx, const IP& destination,
                                 const Statement& extra) {
  base::Result<std::vector<std::string>> answers =
      AskAtOnce(ctx, PreLayStmts(destination, extra));
  if (!answers) return base::Fail(answers.error());
  base::Result<Match> route = MatchFrom((*answers)[0], FamilyOf(destination));
  if (!route) return base::Fail(route.error());
  base::Result<std::vector<Session>> sessions = InboundFrom((*answers)[1]);
  if (!sessions) return base::Fail(sessions.error());
  return PreLay{std::move(*route), std::move(*sessions), std::move((*answers)[2])};
}

base::Result<std::map<IP, Match>> RoutesFor(const base::Context& ctx,
                                            const std::vector<IP>& destinations) {
  std::vector<IP> unique;
  std::set<IP> seen;
  for (const IP& d : destinations) {
    if (seen.insert(d).second) unique.push_back(d);
  }
  std::map<IP, Match> out;
  if (unique.empty()) return out;
  bool whole = true;
  for (const IP& d : unique) {
    base::Result<Match> m = sys::BestRoute(d);
    if (!m) {
      whole = false;
      break;
    }
    out.emplace(d, std::move(*m));
  }
  if (whole) return out;
  out.clear();
  base::Result<std::vector<std::string>> answers = AskAtOnce(ctx, RouteStmts(unique));
  if (!answers) return base::Fail(answers.error());
  for (size_t i = 0; i < unique.size(); ++i) {
    base::Result<Match> m = MatchFrom((*answers)[i], FamilyOf(unique[i]));
    if (!m) return base::Fail(m.error());
    out.emplace(unique[i], std::move(*m));
  }
  return out;
}

}  // namespace vantrel::plumbing
