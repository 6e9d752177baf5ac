// The daemon's own resolver: the hosts file, then A questions to the servers of the resolver
// file, each asked over a socket that leaves by the physical interface rather than the TUN.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/daemon/outside/dnswire.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/plumbing.h"
#include "internal/daemon/plumbing/run.h"

namespace vantrel::outside {
namespace {

using base::net::AddrPort;
using base::net::IP;
using Clock = std::chrono::steady_clock;

// The daemon's placeholder range, where its own DNS server sits.
const base::net::Prefix& PlaceholderRange() {
  static const base::net::Prefix range(IP::V4(198, 18, 0, 0), 15);
  return range;
}

// A line's words, a comment ("#" or ";" onwards) left out.
std::vector<std::string> Fields(std::string_view line) {
  size_t hash = line.find_first_of("#;");
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  return plumbing::Words(base::text::TrimRight(line, "\r"));
}

// The "nameserver" lines of a resolver file, in order.
std::vector<IP> FileServers(const std::string& path) {
  std::vector<IP> out;
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) return out;
  for (const std::string& line : plumbing::Lines(*text)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    if (base::Result<IP> ip = IP::Parse(f[1])) out.push_back(ip->Unmap());
  }
  return out;
}

// Waits until the socket is ready for `events`, the deadline passes (false) or the context ends
// (its error).
base::Result<bool> Wait(const base::Context& ctx, int fd, short events, Clock::time_point until) {
  for (;;) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Short slices, so that the context's end is seen soon.
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
    if (n < 0 && errno != EINTR) return base::Fail(base::Errno(errno));
    if (n > 0) return true;
  }
}

base::Result<int> DefaultConnect(const base::Context& ctx, std::string_view network,
                                 const AddrPort& to, const ControlFunc& control) {
  const int type = network == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  const int family = to.Addr().Is4() ? AF_INET : AF_INET6;
  base::Fd fd(socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Fail(base::Errorf("socket: %w", base::Errno(errno)));
  if (control) {
    if (base::Error err = control(network, to.String(), fd.get())) return base::Fail(err);
  }
  sockaddr_storage sa{};
  socklen_t len = to.ToSockaddr(&sa);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      return base::Fail(
          base::Errorf("dial %s %s: %w", std::string(network), to.String(), base::Errno(errno)));
    }
    base::Result<bool> ready = Wait(ctx, fd.get(), POLLOUT, Clock::now() + std::chrono::seconds(5));
    if (!ready) return base::Fail(ready.error());
    int code = ETIMEDOUT;
    socklen_t clen = sizeof code;
    if (*ready) getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &clen);
    if (code != 0) {
      return base::Fail(
          base::Errorf("dial %s %s: %w", std::string(network), to.String(), base::Errno(code)));
    }
  }
  return fd.Release();
}

base::Error SendAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)poll(&p, 1, 50);
      continue;
    }
    if (n < 0) return base::Errorf("write: %w", base::Errno(errno));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

StubResolver::StubResolver(ResolverOptions options) : options_(std::move(options)) {
  if (!options_.servers_outside) {
    options_.servers_outside = [] { return plumbing::NameRulesInUse()->ServersOutside(); };
  }
  if (!options_.way) options_.way = [](const std::string& tun) { return Way(tun); };
  if (!options_.route_dev) {
    options_.route_dev = [](const IP& ip) -> base::Result<std::string> {
      base::Result<plumbing::Match> m = plumbing::RouteFor(base::Background(), ip, IP());
      if (!m) return base::Fail(m.error());
      return m->dev;
    };
  }
  if (!options_.connect) options_.connect = DefaultConnect;
}

bool StubResolver::RoutedElsewhere(const IP& server, const std::string& iface) const {
  base::Result<std::string> dev = options_.route_dev(server);
  return dev && !dev->empty() && *dev != iface && *dev != options_.tun;
}

std::optional<std::vector<IP>> StubResolver::OwnTunnelResolver(
    const IP& server, const std::vector<IP>& file_servers) const {
  if (!PlaceholderRange().Contains(server.Unmap())) return std::nullopt;
  std::vector<IP> out;
  for (const IP& ip : options_.servers_outside()) {
    if (!PlaceholderRange().Contains(ip.Unmap())) out.push_back(ip);
  }
  if (!out.empty()) return out;
  for (const IP& ip : file_servers) {
    if (!PlaceholderRange().Contains(ip)) out.push_back(ip);
  }
  return out;
}

base::Result<std::vector<IP>> StubResolver::FromHosts(std::string_view host) const {
  base::Result<std::string> text = base::ReadFile(options_.hosts_file);
  if (!text) return base::Fail(text.error());
  std::vector<IP> out;
  for (const std::string& line : plumbing::Lines(*text)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2) continue;
    base::Result<IP> ip = IP::Parse(f[0]);
    if (!ip || !ip->Unmap().Is4()) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      std::string_view name = f[i];
      std::string_view want = host;
      if (!want.empty() && want.back() == '.') want.remove_suffix(1);
      if (base::text::EqualFold(name, want)) {
        if (std::find(out.begin(), out.end(), ip->Unmap()) == out.end()) {
          out.push_back(ip->Unmap());
        }
        break;
      }
    }
  }
  return out;
}

base::Result<std::vector<IP>> StubResolver::Ask(const base::Context& ctx,
                                                const std::string& name) const {
  const std::vector<IP> file_servers = FileServers(options_.resolver_file);
  // The servers to ask, each with whether it is pinned to the way out.
  struct Target {
    IP ip;
    bool pinned;
  };
  std::vector<Target> targets;
  base::Result<std::string> iface = options_.way(options_.tun);
  if (!iface) return base::Fail(iface.error());
  for (const IP& server : file_servers) {
    if (server.IsLoopback()) {
      // A stub on this machine, such as resolved's: its own lookups are its business.
      targets.push_back({server, false});
    } else if (std::optional<std::vector<IP>> instead = OwnTunnelResolver(server, file_servers)) {
      for (const IP& ip : *instead) targets.push_back({ip, !ip.IsLoopback()});
    } else {
      targets.push_back({server, !RoutedElsewhere(server, *iface)});
    }
  }
  // Each once, in order.
  std::vector<Target> unique;
  for (const Target& t : targets) {
    if (std::none_of(unique.begin(), unique.end(), [&](const Target& u) { return u.ip == t.ip; })) {
      unique.push_back(t);
    }
  }
  if (unique.empty()) {
    return base::Fail(base::Errorf("lookup %s: no name server outside the tunnel in %s", name,
                                   options_.resolver_file));
  }

  const ControlFunc pin = Control(*iface);
  base::Error last;
  for (int round = 0; round < std::max(1, options_.attempts); ++round) {
    for (const Target& t : unique) {
      if (base::Error err = ctx.Err()) return base::Fail(base::Errorf("lookup %s: %w", name, err));
      const AddrPort to(t.ip, options_.port);
      const ControlFunc& control = t.pinned ? pin : ControlFunc();
      uint16_t id = 0;
      if (base::Error err =
              base::CryptoRandom(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&id), sizeof id))) {
        return base::Fail(base::Errorf("lookup %s: %w", name, err));
      }
      const std::vector<uint8_t> query = dnswire::Query(id, name);
      base::Result<dnswire::Answer> answer = Exchange(ctx, "udp", to, control, query, id, name);
      if (answer && answer->truncated) {
        answer = Exchange(ctx, "tcp", to, control, query, id, name);
      }
      if (!answer) {
        last = answer.error();
        continue;
      }
      if (answer->rcode == 3) {
        return base::Fail(base::Errorf("lookup %s: %w", name, base::net::kErrNoSuchHost));
      }
      if (answer->rcode != 0) {
        last = base::Errorf("server %s answered with code %d", to.String(), answer->rcode);
        continue;
      }
      if (answer->addrs.empty()) {
        return base::Fail(base::Errorf("lookup %s: %w", name, base::net::kErrNoSuchHost));
      }
      return answer->addrs;
    }
  }
  return base::Fail(base::Errorf("lookup %s: %w", name, last));
}

base::Result<dnswire::Answer> StubResolver::Exchange(const base::Context& ctx,
                                                     std::string_view network, const AddrPort& to,
                                                     const ControlFunc& control,
                                                     const std::vector<uint8_t>& query, uint16_t id,
                                                     const std::string& name) const {
  base::Result<int> opened = options_.connect(ctx, network, to, control);
  if (!opened) return base::Fail(opened.error());
  base::Fd fd(*opened);
  const auto until = Clock::now() + options_.timeout;
  const bool tcp = network == "tcp";
  std::vector<uint8_t> out = query;
  if (tcp) {
    out.insert(out.begin(),
               {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())});
  }
  if (base::Error err = SendAll(fd.get(), out)) return base::Fail(err);
  std::vector<uint8_t> buf(tcp ? 2 + 65535 : 4096);
  size_t have = 0;
  for (;;) {
    base::Result<bool> ready = Wait(ctx, fd.get(), POLLIN, until);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) {
      return base::Fail(
          base::Errorf("%s %s: %w", std::string(network), to.String(), base::Errno(ETIMEDOUT)));
    }
    ssize_t n = recv(fd.get(), buf.data() + have, buf.size() - have, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      return base::Fail(
          base::Errorf("%s %s: %w", std::string(network), to.String(), base::Errno(errno)));
    }
    if (!tcp) {
      // Datagrams that do not answer this question are someone else's, or forged: wait on.
      base::Result<dnswire::Answer> a =
          dnswire::ReadAnswer(std::span(buf.data(), static_cast<size_t>(n)), id, name);
      if (a) return a;
      continue;
    }
    if (n == 0) {
      return base::Fail(base::Errorf("tcp %s: the server closed before it answered", to.String()));
    }
    have += static_cast<size_t>(n);
    if (have < 2) continue;
    const size_t len = static_cast<size_t>(buf[0]) << 8 | buf[1];
    if (have < 2 + len) continue;
    return dnswire::ReadAnswer(std::span(buf.data() + 2, len), id, name);
  }
}

base::Result<std::vector<IP>> StubResolver::LookupIPv4(const base::Context& ctx,
                                                       std::string_view host) const {
  if (base::Result<IP> ip = IP::Parse(host)) {
    if (ip->Unmap().Is4()) return std::vector<IP>{ip->Unmap()};
    return std::vector<IP>{};
  }
  std::string name(host);
  if (!dnswire::ValidName(name)) {
    return base::Fail(base::Errorf("lookup %s: %w", name, base::net::kErrNoSuchHost));
  }
  if (base::Result<std::vector<IP>> local = FromHosts(name); local && !local->empty()) {
    return local;
  }
  return Ask(ctx, name);
}

std::function<base::Result<std::vector<IP>>(const std::string& host, int family)>
StubResolver::ForDial() const {
  std::weak_ptr<const StubResolver> self = weak_from_this();
  return [self](const std::string& host, int family) -> base::Result<std::vector<IP>> {
    if (family == 6) return std::vector<IP>{};
    std::shared_ptr<const StubResolver> r = self.lock();
    if (!r) return base::Fail(base::Errorf("lookup %s: the daemon's resolver is gone", host));
    return r->LookupIPv4(base::Background(), host);
  };
}

std::shared_ptr<StubResolver> Resolver(const std::string& tun) {
  ResolverOptions options;
  options.tun = tun;
  return std::make_shared<StubResolver>(std::move(options));
}

}  // namespace vantrel::outside
