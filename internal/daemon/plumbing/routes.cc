// Routes and the TUN's address: the kernel first; when it fails, `ip` as add-or-replace.
#include <cerrno>
#include <functional>

#include "base/syscall_error.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"
#include "internal/daemon/plumbing/system.h"

namespace vantrel::plumbing {
namespace {

using base::net::IP;
using base::net::Prefix;

const char* Family(const Prefix& prefix) { return prefix.Addr().Is4() ? "-4" : "-6"; }

// ip -4|-6 route VERB PREFIX dev ALIAS [via GATEWAY] [table 118] proto 118 metric 256
std::vector<std::string> RouteArgs(std::string_view verb, const std::string& alias,
                                   const Prefix& prefix, const IP& gateway,
                                   bool scoped = false) {
  std::vector<std::string> args{Family(prefix), "route", std::string(verb), prefix.String(),
                                "dev", alias};
  if (gateway.IsValid()) {
    args.push_back("via");
    args.push_back(gateway.String());
  }
  if (scoped) {
    args.push_back("table");
    args.push_back(std::to_string(kScopedTable));
  }
  args.push_back("proto");
  args.push_back(std::to_string(kProtocol));
  args.push_back("metric");
  args.push_back(std::to_string(sys::kMetric));
  return args;
}

// ip -4|-6 route VERB unreachable PREFIX proto 118 metric 4096
std::vector<std::string> BlockArgs(std::string_view verb, const Prefix& prefix) {
  return {Family(prefix), "route", std::string(verb), "unreachable", prefix.String(),
          "proto", std::to_string(kProtocol), "metric", std::to_string(kBlockMetric)};
}

// ip -4|-6 rule VERB oif ALIAS lookup 118 pref 118 [protocol 118]
std::vector<std::string> RuleArgs(std::string_view verb, const std::string& alias,
                                  const Prefix& prefix) {
  std::vector<std::string> args{Family(prefix), "rule", std::string(verb), "oif", alias,
                                "lookup", std::to_string(kScopedTable), "pref",
                                std::to_string(kScopedRulePriority)};
  if (verb == "add") {
    args.push_back("protocol");
    args.push_back(std::to_string(kProtocol));
  }
  return args;
}

// The command that adds; when it fails, the one that replaces. Both errors, the add's first,
// when both fail.
base::Error AddOrReplace(const base::Context& ctx, const std::vector<std::string>& add,
                         const std::function<base::Error()>& replace) {
  base::Error added = Ip(ctx, add);
  if (!added) return {};
  base::Error replaced = replace();
  if (!replaced) return {};
  return base::Join(added, replaced);
}

base::Error Lay(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                const IP& gateway) {
  // Whatever the kernel path said is dropped: the command's answer is the one that counts.
  if (!sys::LayRoute(alias, prefix, gateway)) return {};
  return AddOrReplace(ctx, RouteArgs("add", alias, prefix, gateway),
                      [&] { return Ip(ctx, RouteArgs("replace", alias, prefix, gateway)); });
}

base::Error Remove(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                   const IP& gateway) {
  base::Error err = sys::DeleteRoute(alias, prefix, gateway);
  if (!err) return {};
  // No such route, or no such interface: asking `ip` would only say so again.
  if (base::ErrnoOf(err) == ESRCH || base::Is(err, errRouteLookup)) return err;
  return Ip(ctx, RouteArgs("del", alias, prefix, gateway));
}

}  // namespace

base::Error Address(const base::Context& ctx, const std::string& alias, const Prefix& prefix) {
  if (!sys::LayAddress(alias, prefix)) return {};
  // Replaced in place: taking the address away first would take every route through the
  // interface with it once it was the interface's last.
  return AddOrReplace(ctx, {"addr", "add", prefix.String(), "dev", alias},
                      [&] { return Ip(ctx, {"addr", "replace", prefix.String(), "dev", alias}); });
}

base::Error Route(const base::Context& ctx, const std::string& alias, const Prefix& prefix) {
  return Lay(ctx, alias, prefix, IP());
}

base::Error RouteVia(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                     const IP& gateway) {
  return Lay(ctx, alias, prefix, gateway);
}

base::Error Unroute(const base::Context& ctx, const std::string& alias, const Prefix& prefix) {
  return Remove(ctx, alias, prefix, IP());
}

base::Error UnrouteVia(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                       const IP& gateway) {
  return Remove(ctx, alias, prefix, gateway);
}

base::Error Unreachable(const base::Context& ctx, const std::string& alias,
                        const Prefix& prefix) {
  return Lay(ctx, alias, prefix, IP());
}

base::Error Reachable(const base::Context& ctx, const std::string& alias, const Prefix& prefix) {
  return Remove(ctx, alias, prefix, IP());
}

base::Error Block(const base::Context& ctx, const Prefix& prefix) {
  if (!sys::LayBlock(prefix)) return {};
  return Ip(ctx, BlockArgs("replace", prefix));
}

base::Error Unblock(const base::Context& ctx, const Prefix& prefix) {
  base::Error err = sys::DeleteBlock(prefix);
  if (!err || base::ErrnoOf(err) == ESRCH) return err;
  return Ip(ctx, BlockArgs("del", prefix));
}

base::Error Scope(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                  const IP& gateway) {
  if (!sys::LayScoped(alias, prefix, gateway)) return {};
  if (base::Error err = Ip(ctx, RouteArgs("replace", alias, prefix, gateway, true))) return err;
  // `ip rule add` lays a second rule beside an equal one: the old one goes first.
  (void)Ip(ctx, RuleArgs("del", alias, prefix));
  return Ip(ctx, RuleArgs("add", alias, prefix));
}

base::Error Unscope(const base::Context& ctx, const std::string& alias, const Prefix& prefix,
                    const IP& gateway) {
  base::Error err = sys::DeleteScoped(alias, prefix, gateway);
  if (!err) return {};
  if (base::ErrnoOf(err) == ESRCH || base::Is(err, errRouteLookup)) return err;
  if (base::Error del = Ip(ctx, RouteArgs("del", alias, prefix, gateway, true))) return del;
  base::Result<Ours> left = OursNow(ctx);
  if (!left) return left.error();
  for (const OurRoute& r : left->scoped) {
    if (r.dev == alias) return {};
  }
  return Ip(ctx, RuleArgs("del", alias, prefix));
}

}  // namespace vantrel::plumbing
