#include "internal/daemon/proxy/router.h"

#include "base/net/addr.h"
#include "base/text.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {
namespace {

// The text before the last dot; "localhost" when there is no dot.
std::string Remainder(std::string_view host) {
  auto dot = host.rfind('.');
  if (dot == std::string_view::npos) return "localhost";
  return std::string(host.substr(0, dot));
}

// The text after the last dot; the whole host when there is no dot.
std::string LastLabel(std::string_view host) {
  auto dot = host.rfind('.');
  if (dot == std::string_view::npos) return std::string(host);
  return std::string(host.substr(dot + 1));
}

struct TwoLabels {
  std::string tail;
  std::string rest;
  bool found = false;
};

TwoLabels LastTwoLabels(std::string_view host) {
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return {};
  if (last == 0 || host.rfind('.', last - 1) == std::string_view::npos) {
    return {std::string(host), "localhost", true};
  }
  auto second = host.rfind('.', last - 1);
  return {std::string(host.substr(second + 1)), std::string(host.substr(0, second)), true};
}

std::string_view DropTrailingDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

struct Claim {
  PeerName peer;
  std::string rest;
};

base::Result<Claim> ClaimName(const Router& r, const base::Context& ctx, const std::string& host) {
  if (!r.named || base::net::IP::Parse(host)) return Claim{};
  auto lookup = [&](const std::string& name) -> base::Result<PeerName> {
    auto got = r.named(ctx, name);
    if (!got) {
      return base::Fail(base::Errorf("resolving %q against the directory: %w", host, got.error()));
    }
    return got;
  };
  if (auto two = LastTwoLabels(host); two.found) {
    auto got = lookup(two.tail);
    if (!got) return base::Fail(got.error());
    if (got->found) return Claim{std::move(*got), std::move(two.rest)};
  }
  auto got = lookup(LastLabel(host));
  if (!got) return base::Fail(got.error());
  return Claim{std::move(*got), Remainder(host)};
}

}  // namespace

std::string TrimNameSuffix(std::string_view host) {
  if (host.size() > kMeshSuffix.size() &&
      base::text::EqualFold(host.substr(host.size() - kMeshSuffix.size()), kMeshSuffix)) {
    host.remove_suffix(kMeshSuffix.size());
  }
  return std::string(host);
}

base::Result<Route> Router::Route(const base::Context& ctx, const Target& target) const {
  auto claim = ClaimName(*this, ctx, TrimNameSuffix(DropTrailingDot(target.host)));
  if (!claim) return base::Fail(claim.error());
  if (claim->peer.found) {
    if (claim->peer.self) return base::Fail(base::MakeError<ErrThisDevice>(claim->peer.name));
    return proxy::Route{claim->peer.name, claim->peer.id, Target{claim->rest, target.port}, false};
  }
  std::string device = exit ? exit() : std::string();
  if (device.empty()) return base::Fail(ErrNoExit);
  return proxy::Route{std::move(device), "", target, true};
}

OwnPageResult Router::OwnPage(const base::Context& ctx, const Target& target,
                              const base::Error& err) const {
  const auto* mine = base::As<ErrThisDevice>(err);
  if (mine == nullptr || !self) return {};
  Target page{Remainder(TrimNameSuffix(DropTrailingDot(target.host))), target.port};
  auto conn = self(ctx, page.String());
  if (!conn) return {};
  return {std::make_shared<DirectStream>(std::move(*conn)),
          proxy::Route{mine->Name(), "", std::move(page), false}, true};
}

void ReportOpenFailure(const base::Error& err, const event::Emit& emit, const Route& route) {
  if (!emit) return;
  std::string kind;
  if (base::Is(err, ErrNotAdmitted)) {
    kind = "peer.not_admitted";
  } else if (base::Is(err, ErrNoTarget)) {
    kind = route.via_exit ? "exit.target_unreachable" : "peer.service_down";
  } else if (base::Is(err, ErrNoStatus)) {
    kind = "peer.status_missing";
  } else {
    return;
  }
  event::Event e;
  e.kind = kind;
  e.device = route.device;
  e.peer_id = route.device_id;
  e.target = route.target.String();
  event::Send(emit, e);
}

}  // namespace vantrel::proxy
