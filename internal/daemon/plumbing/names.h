// The rules that steer the machine's name lookups toward the daemon's built-in DNS server: the
// split rule (names under the mesh's domain go to that server, and the domain joins the search
// list) and the catch-all (while the exit is on, every name goes there).
//
// Two back ends keep them:
//   - systemd-resolved, over D-Bus, when the system bus answers and resolved is on it. Its rules
//     are per link, on the TUN: the split rule is the link's DNS server with the domain as its
//     search domain; the catch-all adds the routing domain "~." and makes the link the default
//     route for names. A link's rules go with the link. When a D-Bus call fails, `resolvectl`
//     does the same.
//   - A stand-in for machines without resolved: a rule store of files under a root folder (one
//     folder per rule, named by a braced upper-case GUID, holding the rule's seven values) and a
//     suffix search list, both written into the resolver file as one marked block (the servers
//     first, then the search list) above what the file held, whose own servers are recorded as
//     the servers outside the tunnel. It touches only its own block, its own rules and, while
//     the catch-all stands, the file's own "nameserver" lines (held behind kHeldMark), and
//     refuses a resolver file that is a symbolic link: another program keeps that one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"

namespace vantrel::plumbing {

// One way of keeping the rules. Every operation may run from several tasks at once.
class NameRules {
 public:
  virtual ~NameRules() = default;

  // Sends the domain's names to the server and adds the domain to the search list (last, once).
  virtual base::Error Resolver(const base::Context& ctx, const std::string& alias,
                               const std::string& domain, const base::net::IP& server) = 0;
  // On: every name goes to the server. Off: that rule is gone and the name caches are emptied.
  // `suffix` is the split rule's domain, which the catch-all leaves in place.
  virtual base::Error CatchAll(const base::Context& ctx, const std::string& alias,
                               const std::string& suffix, const base::net::IP& server, bool on) = 0;
  // Takes back every catch-all a stopped daemon left, empties the caches when it took any, and
  // says how many it took.
  virtual base::Result<int> ForgetCatchAll(const base::Context& ctx) = 0;
  // Undoes Resolver.
  virtual base::Error ForgetResolver(const base::Context& ctx, const std::string& alias,
                                     const std::string& domain) = 0;

  // The name servers the machine used before the rules sent its names to the daemon, as the
  // stand-in recorded them; empty where nothing was recorded.
  virtual std::vector<base::net::IP> ServersOutside() const { return {}; }
  // "systemd-resolved" or "resolver file".
  virtual std::string Kind() const = 0;
};

struct NameRulesOptions {
  // The bus to look for resolved on; empty: the system bus.
  std::string bus_address;
  // The command run when a D-Bus call fails.
  std::string resolvectl = "resolvectl";
  // The stand-in's rule store and the resolver file it writes.
  std::string root = "/var/lib/vantrel/names";
  std::string resolver_file = "/etc/resolv.conf";
};

// resolved when the bus answers and resolved is on it, the stand-in otherwise.
std::shared_ptr<NameRules> ChooseNameRules(const NameRulesOptions& options);
// Null when the bus does not answer or resolved is not on it.
std::shared_ptr<NameRules> NewResolvedNameRules(const NameRulesOptions& options);
std::shared_ptr<NameRules> NewFileNameRules(const NameRulesOptions& options);

// The back end the operations below use: the one given to UseNameRules, else the one
// ChooseNameRules picks with the default options (chosen at the first call).
void UseNameRules(std::shared_ptr<NameRules> rules);
std::shared_ptr<NameRules> NameRulesInUse();

base::Error Resolver(const base::Context& ctx, const std::string& alias, const std::string& domain,
                     const base::net::IP& server);
base::Error CatchAll(const base::Context& ctx, const std::string& alias, const std::string& suffix,
                     const base::net::IP& server, bool on);
base::Result<int> ForgetCatchAll(const base::Context& ctx);
base::Error ForgetResolver(const base::Context& ctx, const std::string& alias,
                           const std::string& domain);

// ---- The search list, shared by both back ends ----

// A search list's text: split at every comma and every blank, empty pieces dropped.
std::vector<std::string> SplitSearchList(std::string_view text);
// The list in its order, minus every entry equal to the domain without regard to case.
std::vector<std::string> Without(const std::vector<std::string>& list, std::string_view domain);

// While a catch-all stands, the stand-in writes each of the file's own "nameserver" lines behind
// this mark, so that no resolver falls back to a server outside the tunnel when the built-in
// one does not answer (the TUN gone under the kill switch, one on this machine's own segment),
// and takes the mark off again with the catch-all.
inline constexpr std::string_view kHeldMark = "# vantrel: held while every name goes to the tunnel: ";
// The lines that open and close the stand-in's block in the resolver file.
inline constexpr std::string_view kBlockBegin =
    "# vantrel: the lines down to the end mark send names to the vantrel daemon; it takes them "
    "out again";
inline constexpr std::string_view kBlockEnd = "# vantrel: end";

}  // namespace vantrel::plumbing
