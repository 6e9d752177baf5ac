// The rules kept by systemd-resolved, per link, over D-Bus (org.freedesktop.resolve1); when a
// call fails, `resolvectl` does the same. In resolved's terms the split rule is the link's DNS
// server with the domain as a search domain, and the catch-all is the routing domain "~." (the
// root, routing only) with the link as the default route for names.
#include <net/if.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/daemon/plumbing/bus_linux.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/run.h"

namespace vantrel::plumbing {
namespace {

using base::net::IP;

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";
constexpr uint64_t kCallLimitUsec = 10'000'000;

// One domain of a link: its name and whether it only routes (no search).
struct Domain {
  std::string name;
  bool routing = false;
};

bool IsCatchAll(const Domain& d) { return d.routing && (d.name == "." || d.name.empty()); }

base::Error BusError(int r, const sd_bus_error* e) {
  if (e != nullptr && sd_bus_error_is_set(e)) {
    return base::Errorf("%s: %s", e->name ? e->name : "", e->message ? e->message : "");
  }
  return base::Errno(-r);
}

// A bus connection of one operation's own.
class Bus {
 public:
  static base::Result<Bus> Open(const std::string& address) {
    base::Result<sd_bus*> bus = OpenBus(address);
    if (!bus) return base::Fail(bus.error());
    sd_bus_set_method_call_timeout(*bus, kCallLimitUsec);
    return Bus(*bus);
  }
  Bus(Bus&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  sd_bus* get() const { return bus_; }

  // Whether a service of that name is on the bus now.
  bool HasOwner(const char* name) const { return BusHasOwner(bus_, name); }

 private:
  explicit Bus(sd_bus* b) : bus_(b) {}
  sd_bus* bus_;
};

// A method call of the manager, built by `fill` after its name.
base::Result<sd_bus_message*> Call(const Bus& bus, const char* member,
                                   const std::function<int(sd_bus_message*)>& fill) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &m, kService, kPath, kManager, member);
  if (r >= 0 && fill) r = fill(m);
  if (r < 0) {
    sd_bus_message_unref(m);
    return base::Fail(base::Errorf("plumbing: %s: %w", member, base::Errno(-r)));
  }
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus.get(), m, kCallLimitUsec, &e, &reply);
  sd_bus_message_unref(m);
  if (r < 0) {
    base::Error err = base::Errorf("plumbing: %s: %w", member, BusError(r, &e));
    sd_bus_error_free(&e);
    return base::Fail(err);
  }
  return reply;
}

base::Error Do(const Bus& bus, const char* member,
               const std::function<int(sd_bus_message*)>& fill) {
  base::Result<sd_bus_message*> reply = Call(bus, member, fill);
  if (!reply) return reply.error();
  sd_bus_message_unref(*reply);
  return {};
}

base::Error SetDNS(const Bus& bus, int index, const std::vector<IP>& servers) {
  return Do(bus, "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", index);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const IP& ip : servers) {
      if (r < 0) break;
      r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", ip.Is4() ? AF_INET : AF_INET6);
      if (ip.Is4()) {
        auto b = ip.As4();
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      } else if (r >= 0) {
        r = sd_bus_message_append_array(m, 'y', ip.Bytes16().data(), 16);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

base::Error SetDomains(const Bus& bus, int index, const std::vector<Domain>& domains) {
  return Do(bus, "SetLinkDomains", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", index);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const Domain& d : domains) {
      if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.name.c_str(), d.routing ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

base::Error SetDefaultRoute(const Bus& bus, int index, bool on) {
  return Do(bus, "SetLinkDefaultRoute",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", index, on ? 1 : 0); });
}

base::Error FlushCaches(const Bus& bus) { return Do(bus, "FlushCaches", nullptr); }

// The link's object, which resolved hands out per interface.
base::Result<std::string> LinkPath(const Bus& bus, int index) {
  base::Result<sd_bus_message*> reply =
      Call(bus, "GetLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", index); });
  if (!reply) return base::Fail(reply.error());
  const char* path = nullptr;
  int r = sd_bus_message_read(*reply, "o", &path);
  std::string out = r >= 0 && path != nullptr ? path : "";
  sd_bus_message_unref(*reply);
  if (r < 0) return base::Fail(base::Errorf("plumbing: GetLink: %w", base::Errno(-r)));
  return out;
}

base::Result<std::vector<Domain>> Domains(const Bus& bus, int index) {
  base::Result<std::string> path = LinkPath(bus, index);
  if (!path) return base::Fail(path.error());
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus.get(), kService, path->c_str(), kLink, "Domains", &e, &reply,
                              "a(sb)");
  if (r < 0) {
    base::Error err =
        base::Errorf("plumbing: reading the domains of link %d: %w", index, BusError(r, &e));
    sd_bus_error_free(&e);
    return base::Fail(err);
  }
  std::vector<Domain> out;
  r = sd_bus_message_enter_container(reply, 'a', "(sb)");
  while (r > 0) {
    const char* name = nullptr;
    int routing = 0;
    r = sd_bus_message_read(reply, "(sb)", &name, &routing);
    if (r > 0) out.push_back({name ? name : "", routing != 0});
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply);
  sd_bus_message_unref(reply);
  if (r < 0) {
    return base::Fail(
        base::Errorf("plumbing: reading the domains of link %d: %w", index, base::Errno(-r)));
  }
  return out;
}

std::vector<Domain> WithoutSearch(const std::vector<Domain>& list, std::string_view domain) {
  std::vector<Domain> out;
  for (const Domain& d : list) {
    if (d.routing || !base::text::EqualFold(d.name, domain)) out.push_back(d);
  }
  return out;
}

std::vector<Domain> WithoutCatchAll(const std::vector<Domain>& list) {
  std::vector<Domain> out;
  for (const Domain& d : list) {
    if (!IsCatchAll(d)) out.push_back(d);
  }
  return out;
}

bool HoldsCatchAll(const std::vector<Domain>& list) {
  return std::any_of(list.begin(), list.end(), IsCatchAll);
}

base::Result<int> LinkIndex(const std::string& alias) {
  unsigned index = alias.empty() ? 0 : if_nametoindex(alias.c_str());
  if (index == 0) {
    return base::Fail(base::Errorf("plumbing: interface %q: %w", alias, base::Errno(ENODEV)));
  }
  return static_cast<int>(index);
}

// `resolvectl domain` lines: "Link 5 (vantrel0): vantrel.internal ~." (and "Global: ...").
struct LinkDomains {
  std::string link;
  std::vector<std::string> domains;
};

class ResolvedNameRules final : public NameRules {
 public:
  explicit ResolvedNameRules(const NameRulesOptions& o)
      : address_(o.bus_address), resolvectl_(o.resolvectl) {}

  std::string Kind() const override { return "systemd-resolved"; }

  base::Error Resolver(const base::Context& ctx, const std::string& alias,
                       const std::string& domain, const IP& server) override {
    base::Error err = OnBus(
        [&](const Bus& bus, int index) {
          if (base::Error e = SetDNS(bus, index, {server})) return e;
          base::Result<std::vector<Domain>> domains = Domains(bus, index);
          if (!domains) return domains.error();
          std::vector<Domain> next = WithoutSearch(*domains, domain);
          next.push_back({domain, false});
          return SetDomains(bus, index, next);
        },
        alias);
    if (!err) return {};
    if (base::Error e = Cmd(ctx, {"dns", alias, server.String()})) return e;
    base::Result<std::vector<std::string>> current = DomainsByCommand(ctx, alias);
    if (!current) return current.error();
    std::vector<std::string> next = Without(*current, domain);
    next.push_back(domain);
    return SetDomainsByCommand(ctx, alias, next);
  }

  base::Error CatchAll(const base::Context& ctx, const std::string& alias, const std::string&,
                       const IP& server, bool on) override {
    if (on) {
      base::Error err = OnBus(
          [&](const Bus& bus, int index) {
            if (base::Error e = SetDNS(bus, index, {server})) return e;
            base::Result<std::vector<Domain>> domains = Domains(bus, index);
            if (!domains) return domains.error();
            std::vector<Domain> next = WithoutCatchAll(*domains);
            next.push_back({".", true});
            if (base::Error e = SetDomains(bus, index, next)) return e;
            return SetDefaultRoute(bus, index, true);
          },
          alias);
      if (!err) return {};
      if (base::Error e = Cmd(ctx, {"dns", alias, server.String()})) return e;
      base::Result<std::vector<std::string>> current = DomainsByCommand(ctx, alias);
      if (!current) return current.error();
      std::vector<std::string> next = Without(*current, "~.");
      next.push_back("~.");
      if (base::Error e = SetDomainsByCommand(ctx, alias, next)) return e;
      return Cmd(ctx, {"default-route", alias, "yes"});
    }
    // A link that is gone took its rules with it; the caches are emptied all the same.
    if (!LinkIndex(alias)) {
      (void)FlushAny(ctx);
      return {};
    }
    base::Error err = OnBus(
        [&](const Bus& bus, int index) {
          base::Result<std::vector<Domain>> domains = Domains(bus, index);
          if (!domains) return domains.error();
          if (base::Error e = SetDomains(bus, index, WithoutCatchAll(*domains))) return e;
          if (base::Error e = SetDefaultRoute(bus, index, false)) return e;
          (void)FlushCaches(bus);
          return base::Error();
        },
        alias);
    if (!err) return {};
    base::Result<std::vector<std::string>> current = DomainsByCommand(ctx, alias);
    if (!current) return current.error();
    if (base::Error e = SetDomainsByCommand(ctx, alias, Without(*current, "~."))) return e;
    if (base::Error e = Cmd(ctx, {"default-route", alias, "no"})) return e;
    (void)Cmd(ctx, {"flush-caches"});
    return {};
  }

  base::Result<int> ForgetCatchAll(const base::Context& ctx) override {
    int count = 0;
    base::Error err = OnBusOnly([&](const Bus& bus) {
      struct if_nameindex* ifs = if_nameindex();
      if (ifs == nullptr) {
        return base::Errorf("plumbing: listing the links: %w", base::Errno(errno));
      }
      std::vector<std::pair<int, std::string>> links;
      for (struct if_nameindex* i = ifs; i->if_index != 0; ++i) {
        links.emplace_back(static_cast<int>(i->if_index), i->if_name);
      }
      if_freenameindex(ifs);
      for (const auto& [index, name] : links) {
        // A link resolved does not know, or whose domains cannot be read, is left alone.
        base::Result<std::vector<Domain>> domains = Domains(bus, index);
        if (!domains || !HoldsCatchAll(*domains)) continue;
        base::Error e = SetDomains(bus, index, WithoutCatchAll(*domains));
        if (!e) e = SetDefaultRoute(bus, index, false);
        if (e) return base::Errorf("plumbing: taking the catch-all off link %s: %w", name, e);
        ++count;
      }
      if (count > 0) (void)FlushCaches(bus);
      return base::Error();
    });
    if (!err) return count;
    base::Result<std::string> listing = Query(ctx, {"domain"});
    if (!listing) return base::Fail(listing.error());
    base::Result<std::vector<LinkDomains>> links = ReadListing(*listing);
    if (!links) return base::Fail(links.error());
    count = 0;
    for (const LinkDomains& l : *links) {
      if (std::find(l.domains.begin(), l.domains.end(), "~.") == l.domains.end()) continue;
      if (base::Error e = SetDomainsByCommand(ctx, l.link, Without(l.domains, "~."))) {
        return base::Fail(e);
      }
      if (base::Error e = Cmd(ctx, {"default-route", l.link, "no"})) return base::Fail(e);
      ++count;
    }
    if (count > 0) (void)Cmd(ctx, {"flush-caches"});
    return count;
  }

  base::Error ForgetResolver(const base::Context& ctx, const std::string& alias,
                             const std::string& domain) override {
    // A link that is gone took its rules with it.
    if (!LinkIndex(alias)) return {};
    base::Error err = OnBus(
        [&](const Bus& bus, int index) {
          base::Result<std::vector<Domain>> domains = Domains(bus, index);
          if (!domains) return domains.error();
          std::vector<Domain> rest = WithoutSearch(*domains, domain);
          base::Error set = SetDomains(bus, index, rest);
          // The server stays while the catch-all still sends names to it.
          base::Error cleared;
          if (!HoldsCatchAll(rest)) cleared = SetDNS(bus, index, {});
          return base::Join(set, cleared);
        },
        alias);
    if (!err) return {};
    base::Result<std::vector<std::string>> current = DomainsByCommand(ctx, alias);
    if (!current) return current.error();
    std::vector<std::string> rest = Without(*current, domain);
    base::Error set = SetDomainsByCommand(ctx, alias, rest);
    base::Error cleared;
    if (std::find(rest.begin(), rest.end(), "~.") == rest.end()) {
      cleared = Cmd(ctx, {"dns", alias, ""});
    }
    return base::Join(set, cleared);
  }

 private:
  base::Error OnBus(const std::function<base::Error(const Bus&, int)>& fn,
                    const std::string& alias) const {
    base::Result<int> index = LinkIndex(alias);
    if (!index) return index.error();
    return OnBusOnly([&](const Bus& bus) { return fn(bus, *index); });
  }

  base::Error OnBusOnly(const std::function<base::Error(const Bus&)>& fn) const {
    base::Result<Bus> bus = Bus::Open(address_);
    if (!bus) return base::Errorf("plumbing: %w", bus.error());
    return fn(*bus);
  }

  base::Error FlushAny(const base::Context& ctx) const {
    base::Error err = OnBusOnly([](const Bus& bus) { return FlushCaches(bus); });
    if (!err) return {};
    return Cmd(ctx, {"flush-caches"});
  }

  base::Error Cmd(const base::Context& ctx, const std::vector<std::string>& args) const {
    return RunCmd(ctx, resolvectl_, args);
  }

  base::Result<std::string> Query(const base::Context& ctx,
                                  const std::vector<std::string>& args) const {
    return RunQuery(ctx, "plumbing: asking resolved for the DNS domains", resolvectl_, args);
  }

  base::Result<std::vector<std::string>> DomainsByCommand(const base::Context& ctx,
                                                          const std::string& alias) const {
    base::Result<std::string> out = Query(ctx, {"domain", alias});
    if (!out) return base::Fail(out.error());
    base::Result<std::vector<LinkDomains>> links = ReadListing(*out);
    if (!links) return base::Fail(links.error());
    for (LinkDomains& l : *links) {
      if (l.link == alias) return std::move(l.domains);
    }
    return std::vector<std::string>{};
  }

  // An emptied list is passed as one empty argument, which clears the link's domains.
  base::Error SetDomainsByCommand(const base::Context& ctx, const std::string& alias,
                                  const std::vector<std::string>& domains) const {
    std::vector<std::string> args{"domain", alias};
    args.insert(args.end(), domains.begin(), domains.end());
    if (domains.empty()) args.emplace_back();
    return Cmd(ctx, args);
  }

  static base::Result<std::vector<LinkDomains>> ReadListing(std::string_view text) {
    std::vector<LinkDomains> out;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = base::text::TrimSpace(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.empty() || line.starts_with("Global:")) continue;
      size_t open = line.find(" (");
      size_t close = line.find("):");
      if (!line.starts_with("Link ") || open == std::string_view::npos ||
          close == std::string_view::npos || close < open) {
        return base::Fail(base::Errorf(
            "plumbing: asked Linux how many catch-all DNS rules it took back and got %q",
            std::string(line)));
      }
      LinkDomains l;
      l.link = std::string(line.substr(open + 2, close - open - 2));
      l.domains = Words(line.substr(close + 2));
      out.push_back(std::move(l));
    }
    return out;
  }

  const std::string address_;
  const std::string resolvectl_;
};

}  // namespace

std::shared_ptr<NameRules> NewResolvedNameRules(const NameRulesOptions& options) {
  base::Result<Bus> bus = Bus::Open(options.bus_address);
  if (!bus || !bus->HasOwner(kService)) return nullptr;
  return std::make_shared<ResolvedNameRules>(options);
}

}  // namespace vantrel::plumbing
