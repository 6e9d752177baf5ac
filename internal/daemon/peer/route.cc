#include "internal/daemon/peer/route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/verify/verify.h"

namespace vantrel::peer {

namespace {

using OutcomeErr = std::pair<Outcome, base::Error>;

// An ended context: out of time when its deadline passed, else nobody is waiting any more.
OutcomeErr contextEnded(const base::Context& ctx) {
  base::Error err = ctx.Err();
  return {base::Is(err, base::kDeadlineExceeded) ? Outcome::OutOfTime : Outcome::Abandoned, err};
}

std::shared_ptr<const base::Signal> raisedSignal() {
  auto s = std::make_shared<base::Signal>();
  s->Raise();
  return s;
}

// The local address of a UDP socket connected to `to`: the system's route towards it.
std::optional<base::net::IP> localAddressTowards(const base::net::AddrPort& to) {
  sockaddr_storage ss{};
  const unsigned len = to.ToSockaddr(&ss);
  if (len == 0) return std::nullopt;
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<base::net::IP> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (local.ss_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
    if (local.ss_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    }
    if (raw != nullptr && ::inet_ntop(local.ss_family, raw, text, sizeof(text)) != nullptr) {
      if (auto ip = base::net::IP::Parse(text)) out = ip->Unmap();
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string stepTook(base::Duration d) {
  const auto step =
      d >= std::chrono::seconds(1) ? std::chrono::milliseconds(10) : std::chrono::milliseconds(1);
  return base::FormatDuration(base::Round(d, step));
}

std::optional<base::net::IP> outboundAddr(std::string_view stunURL, base::Clock& clock,
                                          const hostLookup& lookup) {
  std::string_view rest = stunURL;
  if (rest.starts_with("stun:")) rest.remove_prefix(5);
  if (rest.starts_with("stuns:")) rest.remove_prefix(6);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  auto hp = base::net::SplitHostPort(rest);
  if (!hp) return std::nullopt;
  const auto& [host, portText] = *hp;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;

  std::vector<base::net::IP> ips;
  if (auto literal = base::net::IP::Parse(host)) {
    ips.push_back(*literal);
  } else {
    // The lookup runs on a task of its own; when it outlasts the limit it is left to finish.
    struct lookupRun {
      base::Signal done;
      base::Result<std::vector<base::net::IP>> found;  // written before done is raised
    };
    auto run = std::make_shared<lookupRun>();
    hostLookup resolve = lookup ? lookup : [](std::string_view h) {
      return base::net::LookupIP(base::Background(), h);
    };
    base::Go("peer way-out lookup", [run, resolve, name = host] {
      run->found = resolve(name);
      run->done.Raise();
    });
    auto timer = clock.NewTimer(wayOutDialLimit);
    const int got = base::Select({base::OnSignal(run->done), base::OnRecv(timer->C())});
    timer->Stop();
    if (got != 0 || !run->found) return std::nullopt;
    ips = *run->found;
  }
  if (ips.empty()) return std::nullopt;
  auto pick = std::ranges::find_if(ips, [](const base::net::IP& ip) { return ip.Unmap().Is4(); });
  const base::net::IP to = pick != ips.end() ? pick->Unmap() : ips.front();
  return localAddressTowards(base::net::AddrPort(to, port));
}

bool holdsAddr(const std::vector<stdnet::Address>& addrs, const base::net::IP& want) {
  return std::ranges::any_of(addrs, [&](const stdnet::Address& a) {
    return a.ip.IsValid() && a.ip.Unmap() == want.Unmap();
  });
}

wayOutVerdict wayOutFrom(const std::optional<base::net::IP>& addr,
                         const base::Result<std::vector<stdnet::Interface>>& listed,
                         const std::vector<std::string>& exclude, std::string_view own) {
  if (!addr) return {};
  if (!listed || listed->empty()) return {addr, false, false};
  bool excludedOnly = false;
  for (const auto& i : *listed) {
    if (!holdsAddr(i.addrs, *addr)) continue;
    if (!own.empty() && base::text::EqualFold(i.name, own)) continue;
    if (!Excluded(exclude, i.name)) return {addr, false, true};
    excludedOnly = true;
  }
  return {addr, excludedOnly, true};
}

wayOutVerdict WayOut(std::string_view stunURL, const std::vector<std::string>& exclude,
                     std::string_view own) {
  auto addr = outboundAddr(stunURL);
  if (!addr) return {};
  return wayOutFrom(addr, interfacesNow(), exclude, own);
}

std::optional<std::string> wayOutInterfaceFrom(
    const std::optional<base::net::IP>& addr,
    const base::Result<std::vector<stdnet::Interface>>& listed,
    const std::vector<std::string>& exclude) {
  if (!addr || !listed) return std::nullopt;
  for (const auto& i : *listed) {
    if (!holdsAddr(i.addrs, *addr)) continue;
    if (Excluded(exclude, i.name)) return std::nullopt;
    return i.name;
  }
  return std::nullopt;
}

std::optional<std::string> WayOutInterface(std::string_view stunURL,
                                           const std::vector<std::string>& exclude) {
  auto addr = outboundAddr(stunURL);
  if (!addr) return std::nullopt;
  return wayOutInterfaceFrom(addr, interfacesNow(), exclude);
}

// ---- the connection's side ----

void Conn::bindRouteExchange() {
  auto pc = pc_;
  ex_.signalingState = [pc] { return pc->SignalingState(); };
  ex_.localDescription = [pc] { return pc->LocalDescription(); };
  ex_.createRestartOffer = [pc] {
    webrtc::OfferOptions options;
    options.ICERestart = true;
    return pc->CreateOffer(&options);
  };
  ex_.setLocalDescription = [pc](const webrtc::SessionDescription& d) {
    return pc->SetLocalDescription(d);
  };
  // The exchange's own pieces, held weakly: the connection owns ex_.
  std::weak_ptr<Conn> weak = weak_from_this();
  auto on = [weak](auto fn) {
    return [weak, fn] {
      if (auto c = weak.lock()) fn(*c);
    };
  };
  ex_.sendDescription = [weak](std::string_view kind, const webrtc::SessionDescription& d,
                               bool restart) -> base::Error {
    auto c = weak.lock();
    if (!c) return base::Errorf("%w", errNotAttached);
    return c->sendDescription(kind, d, restart);
  };
  ex_.sendDescriptionFirst = [weak](std::string_view kind, const webrtc::SessionDescription& d,
                                    bool restart) -> base::Error {
    auto c = weak.lock();
    if (!c) return base::Errorf("%w", errNotAttached);
    return c->sendDescriptionFirst(kind, d, restart);
  };
  ex_.holdCandidates = on([](Conn& c) { c.holdCandidates(); });
  ex_.dropHeldCandidates = on([](Conn& c) { c.dropHeldCandidates(); });
  ex_.beginGather = on([](Conn& c) { c.beginGather(); });
  ex_.refreshRelay = on([](Conn& c) { c.refreshRelay(); });
  ex_.forgetSelectedPair = on([](Conn& c) { c.forgetSelectedPair(); });
  ex_.clearManualRenomination = on([](Conn& c) { c.clearManualRenomination(); });
  ex_.gathering = [weak]() -> std::shared_ptr<const base::Signal> {
    if (auto c = weak.lock()) return c->gathering();
    return nullptr;
  };
  ex_.gatherSoFar = [weak]() -> gatherCounts {
    auto c = weak.lock();
    if (!c) return {};
    const gatherRun g = c->gatherSoFar();
    return {g.asked, g.host, g.srflx, g.relay, g.summary()};
  };
}

std::shared_ptr<offerClock> Conn::startOfferClock(std::string first) {
  return offerClock::start(clock(), cfg_.Events, cfg_.PeerID, std::move(first));
}

void Conn::waitOn(const base::Context& ctx, base::Duration d) {
  base::SetStep("wait before the next attempt");
  auto timer = clock().NewTimer(d);
  base::Select({base::OnSignal(*closed_), base::OnDone(ctx), base::OnRecv(timer->C())});
  timer->Stop();
  base::SetStep("");
}

std::pair<Outcome, base::Error> Conn::BuildRoute(
    const base::Context& ctx, std::function<base::Error(const base::Context&)> negotiate) {
  if (auto stop = wayOutGate()) return *stop;
  walkJob job;
  job.building = true;
  job.negotiate = std::move(negotiate);
  job.attempts = buildAttempts;
  return walk(ctx, job);
}

std::pair<Outcome, base::Error> Conn::negotiateRoute(const base::Context& ctx, bool netChanged,
                                                     base::Duration waited, bool request) {
  if (auto stop = wayOutGate()) {
    if (netChanged) moveLed();
    DropDiverted();
    return *stop;
  }
  walkJob job;
  job.netChanged = netChanged;
  job.negotiate = [this](const base::Context& c) { return negotiateOnce(c); };
  job.attempts = routeAttempts;
  job.waited = waited;
  job.request = request;
  return walkOrJoin(ctx, job);
}

std::pair<Outcome, base::Error> Conn::walkOrJoin(const base::Context& ctx, const walkJob& job) {
  const auto connectionEnded = [] {
    return OutcomeErr{Outcome::Abandoned,
                      base::NewError("the connection ended while waiting to negotiate")};
  };
  for (;;) {
    if (job.request) {
      if (auto due = moveBooked()) {
        // A move repair is about to lead: join its walk rather than negotiate beside it.
        auto timer = clock().NewTimer(moveDueCap);
        const int got = base::Select({base::OnSignal(*closed_), base::OnDone(ctx),
                                      base::OnSignal(*due), base::OnRecv(timer->C())});
        timer->Stop();
        if (got == 0) return connectionEnded();
        if (got == 1) return contextEnded(ctx);
      }
    }
    auto joined = leadWalk(job.netChanged);
    if (!joined) {
      reportWalkAfterWalk(job);
      auto result = walk(ctx, job);
      endWalk(result.first, result.second);
      return result;
    }
    base::SetStep("join the running route walk");
    const int got =
        base::Select({base::OnSignal(*closed_), base::OnDone(ctx), base::OnSignal(*joined)});
    base::SetStep("");
    if (got == 0) return connectionEnded();
    if (got == 1) return contextEnded(ctx);
    auto [outcome, err] = walkResult();
    // Nobody was left to finish that walk, or it judged a path this move may have broken.
    if (outcome == Outcome::Abandoned || (outcome == Outcome::RouteHeld && job.netChanged)) {
      continue;
    }
    return {outcome, err};
  }
}

std::shared_ptr<base::Signal> Conn::leadWalk(bool move) {
  std::shared_ptr<base::Signal> led;
  {
    std::lock_guard lock(walkMu_);
    if (walkDone_) return walkDone_;
    walkDone_ = std::make_shared<base::Signal>();
    if (move) led = std::move(moveDue_);
  }
  if (led) led->Raise();
  return nullptr;
}

void Conn::endWalk(Outcome outcome, base::Error err) {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(walkMu_);
    walkOutcome_ = outcome;
    walkErr_ = std::move(err);
    walkEndedAt_ = clock().Now();
    done = std::move(walkDone_);
  }
  if (done) done->Raise();
}

std::pair<Outcome, base::Error> Conn::walkResult() const {
  std::lock_guard lock(walkMu_);
  return {walkOutcome_, walkErr_};
}

std::shared_ptr<base::Signal> Conn::moveBooked() const {
  std::lock_guard lock(walkMu_);
  return moveDue_;
}

void Conn::markMoveDue() {
  std::lock_guard lock(walkMu_);
  if (!moveDue_) moveDue_ = std::make_shared<base::Signal>();
}

void Conn::moveLed() {
  std::shared_ptr<base::Signal> due;
  {
    std::lock_guard lock(walkMu_);
    due = std::move(moveDue_);
  }
  if (due) due->Raise();
}

std::pair<Outcome, base::Error> Conn::walk(const base::Context& ctx, const walkJob& job) {
  walkSteps steps;
  steps.wait = job.waited;
  const auto finish = [&](Outcome outcome, base::Error err) {
    reportSteps(steps, outcome);
    return OutcomeErr{outcome, std::move(err)};
  };
  const auto ended = [&] {
    auto [o, e] = contextEnded(ctx);
    return finish(o, e);
  };
  const bool repair = !job.building;
  base::Error last;
  for (int attempt = 1; attempt <= job.attempts; ++attempt) {
    steps.attempts = attempt;
    if (ctx.Err()) return ended();

    base::Time began = clock().Now();
    const protocol::Verdict verdict = cfg_.Ask ? cfg_.Ask(ctx) : protocol::VerdictHeld;
    steps.ask += clock().Since(began);
    switch (verdict) {
      case protocol::Verdict::NoAnswer:
        emit("route.step_stalled", "signaling did not answer");
        return finish(Outcome::SignalingDown, ErrRouteUnrecoverable);
      case protocol::Verdict::Absent:
        if (job.building) {
          emit("attempt.peer_absent");
          return finish(Outcome::PeerSilent, ErrPeerSilent);
        }
        emit("tunnel.peer_absent");
        return finish(Outcome::PeerSilent, ErrRouteUnrecoverable);
      case protocol::Verdict::Held:
        if (repair) {
          emit("tunnel.held_by_peer");
        } else if (cfg_.Ask) {
          emit("tunnel.held_one_sided");
        }
        break;
      case protocol::Verdict::Gone:
        if (repair) {
          emit("route.step_stalled", "the peer says it no longer has this tunnel");
          return finish(Outcome::TunnelGone, {});
        }
        break;
      default:
        break;
    }

    if (!job.building && !job.netChanged) {
      const int32_t ice = iceState_.load();
      const bool up = ice == static_cast<int32_t>(webrtc::ICEConnectionState::kConnected) ||
                      ice == static_cast<int32_t>(webrtc::ICEConnectionState::kCompleted);
      if (up && signalingNow() == webrtc::SignalingState::kStable) {
        return finish(Outcome::RouteHeld, {});
      }
    }

    const lookResult look = refreshInterfacesTimed();
    steps.look += look.took.total;
    steps.listing += look.took.interfaces;
    steps.wayOut += look.took.wayOut;
    if (look.wayOut && !look.carried) {
      last = stalled(attempt, job,
                     base::Errorf("the way out (%s) is not among this machine's ICE interfaces",
                                  look.wayOut->String()));
      waitBeforeRetry(ctx, attempt, job);
      continue;
    }

    if (repair) {
      if (auto yielded = takeFloor(ctx)) return finish(*yielded, {});
    }

    began = clock().Now();
    base::Error err = job.negotiate(ctx);
    steps.negotiate += clock().Since(began);
    if (!err) {
      if (iceState_.load() == static_cast<int32_t>(webrtc::ICEConnectionState::kFailed) &&
          everConnected_.load()) {
        // The failure is the old path's; the next attempt restarts at once.
        last = stalled(attempt, job,
                       base::NewError("the peer answered, but the restarted path failed before "
                                      "it carried — it inherited the timer of the restart "
                                      "before it"));
        continue;
      }
      return finish(Outcome::RouteRestored, {});
    }
    if (ctx.Err()) return ended();
    if (base::Is(err, verify::ErrMismatch)) return finish(Outcome::FingerprintMismatch, err);
    if (base::Is(err, ErrPeerFull)) return finish(Outcome::TooManyConnections, err);
    last = stalled(attempt, job, err);
    waitBeforeRetry(ctx, attempt, job);
  }

  if (job.building) return finish(Outcome::RouteUnrecoverable, last);
  const bool holding = signalingNow() == webrtc::SignalingState::kHaveLocalOffer;
  if (holding) emitWithErr("route.stuck_awaiting_answer", "", last);
  emitWithErr("route.gave_up", base::Sprintf("%d attempts", job.attempts), last);
  if (holding) return finish(Outcome::RouteDeadlocked, ErrRouteDeadlocked);
  return finish(Outcome::RouteUnrecoverable, ErrRouteUnrecoverable);
}

webrtc::SignalingState Conn::signalingNow() const {
  return ex_.signalingState ? ex_.signalingState() : webrtc::SignalingState::kStable;
}

base::Error Conn::stalled(int attempt, const walkJob& job, base::Error cause) {
  base::Error err = job.attempts > 1
                        ? base::Errorf("attempt %d/%d: %w", attempt, job.attempts, cause)
                        : std::move(cause);
  emit("route.step_stalled", err.Message());
  return err;
}

void Conn::waitBeforeRetry(const base::Context& ctx, int attempt, const walkJob& job) {
  if (attempt >= job.attempts) return;
  const bool later = !cfg_.SelfID.empty() && cfg_.SelfID > cfg_.PeerID;
  waitOn(ctx, later ? routeRetryWait * 3 / 2 : routeRetryWait);
}

std::optional<Outcome> Conn::takeFloor(const base::Context& ctx) {
  if (!cfg_.ClaimRepair) return std::nullopt;
  switch (cfg_.ClaimRepair(ctx)) {
    case protocol::Floor::Granted:
      emit("repair.floor_taken");
      return std::nullopt;
    case protocol::Floor::Yielded:
      emit("repair.yielded");
      return Outcome::RepairRefused;
    default:
      emit("repair.floor_unknown");
      return std::nullopt;
  }
}

void Conn::reportSteps(const walkSteps& steps, Outcome outcome) const {
  if (steps.attempts == 0) return;
  const auto zero = base::Duration::zero();
  if (steps.ask == zero && steps.look == zero && steps.negotiate == zero) return;
  std::string waited;
  if (steps.wait > zero) waited = "⓪ wait " + stepTook(steps.wait) + " · ";
  emit("route.walk_steps",
       base::Sprintf("%s2 ask %s · 1 look %s (interfaces %s, way out %s) · 3 negotiate %s over %d "
                     "attempt(s) = %s",
                     waited, stepTook(steps.ask), stepTook(steps.look), stepTook(steps.listing),
                     stepTook(steps.wayOut), stepTook(steps.negotiate), steps.attempts,
                     String(outcome)));
}

void Conn::reportWalkAfterWalk(const walkJob& job) const {
  if (!job.request) return;
  std::optional<base::Time> endedAt;
  Outcome last{};
  {
    std::lock_guard lock(walkMu_);
    endedAt = walkEndedAt_;
    last = walkOutcome_;
  }
  if (!endedAt) return;
  const base::Duration gap = clock().Since(*endedAt);
  if (gap > walkAfterWalkWindow) return;
  emit("route.walk_after_walk",
       base::Sprintf("%s after the last one ended (%s)", roundedMs(gap), String(last)));
}

std::pair<bool, bool> Conn::interfacesCarry(const base::net::IP& want) {
  if (!netw_) return {true, true};
  auto listed = netw_->Interfaces();
  if (!listed) return {false, false};
  bool anywhere = false;
  for (const auto& i : *listed) {
    if (!holdsAddr(i.addrs, want)) continue;
    if (!cfg_.OwnInterface.empty() && base::text::EqualFold(i.name, cfg_.OwnInterface)) continue;
    if (!excludes(cfg_.ExcludeInterfaces, i.name)) return {true, true};
    anywhere = true;
  }
  return {anywhere, false};
}

void Conn::relistInterfaces() {
  if (!netw_) return;
  if (base::Error err = netw_->UpdateInterfaces()) {
    emitWithErr("route.step_stalled", "could not re-read this machine's interfaces", err);
  }
}

Conn::lookResult Conn::refreshInterfacesTimed() {
  lookResult out;
  const base::Time began = clock().Now();
  relistInterfaces();
  const base::Time listed = clock().Now();
  auto wayOut = outboundAddr(cfg_.STUNURL, clock(), lookup_);
  const base::Time learned = clock().Now();
  out.took = {listed - began, learned - listed, learned - began};
  if (!wayOut) return out;
  auto [anywhere, usable] = interfacesCarry(*wayOut);
  diverted_.store(anywhere && !usable);
  out.wayOut = wayOut;
  out.carried = anywhere;
  return out;
}

std::optional<std::pair<Outcome, base::Error>> Conn::wayOutGate() {
  const lookResult look = refreshInterfacesTimed();
  // An unknown way out counts as carried, whatever an earlier look found.
  if (!look.wayOut || !look.carried || !diverted_.load()) return std::nullopt;
  return OutcomeErr{Outcome::WayOutDiverted,
                    base::Errorf("the way out (%s) is on an interface ICE is told to ignore: %w",
                                 look.wayOut->String(), ErrWayOutDiverted)};
}

bool Conn::DropDiverted() {
  if (!everConnected_.load()) return false;
  divertedDrop_.store(true);
  (void)Close();
  return true;
}

// ---- the repair's negotiation ----

base::Error Conn::negotiateOnce(const base::Context& ctx) {
  if (signalingNow() == webrtc::SignalingState::kHaveLocalOffer) {
    if (base::Error err = clearPendingOffer(ctx)) return err;
  }
  auto answered = armAnswer();
  if (base::Error err = RestartICE()) return base::Errorf("send the offer: %w", err);
  auto gathering = ex_.gathering ? ex_.gathering() : raisedSignal();
  if (base::Error err = awaitAnswer(ctx, answered)) return err;
  return awaitWayOut(ctx, gathering);
}

std::shared_ptr<base::Signal> Conn::armAnswer() {
  auto fresh = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> before;
  {
    std::lock_guard lock(answerMu_);
    before = std::exchange(answered_, fresh);
  }
  if (before) before->Raise();
  return fresh;
}

void Conn::answerArrived() {
  std::shared_ptr<base::Signal> armed;
  {
    std::lock_guard lock(answerMu_);
    armed = std::move(answered_);
  }
  if (armed) armed->Raise();
}

base::Error Conn::awaitAnswer(const base::Context& ctx,
                              const std::shared_ptr<base::Signal>& answered) {
  base::SetStep("wait for the answer to the route offer");
  const base::Time began = clock().Now();
  auto timer = clock().NewTimer(answerPatience);
  const int got = base::Select({base::OnRecv(timer->C()), base::OnSignal(*closed_),
                                base::OnDone(ctx), base::OnSignal(*answered)});
  timer->Stop();
  base::SetStep("");
  switch (got) {
    case 0:
      return base::Errorf("no answer to the route offer within %s",
                          base::FormatDuration(answerPatience));
    case 1:
      return base::NewError("the connection ended while its offer was out");
    case 2:
      return ctx.Err();
    default:
      emit("route.answer_round_trip", roundedMs(clock().Since(began)));
      return {};
  }
}

base::Error Conn::clearPendingOffer(const base::Context& ctx) {
  auto pending = ex_.localDescription ? ex_.localDescription() : std::nullopt;
  if (!pending) return base::NewError("no offer to resend, and the connection is not stable");
  auto answered = armAnswer();
  emit("route.offer_resent");
  base::Error err = ex_.sendDescription ? ex_.sendDescription("offer", *pending, true)
                                        : base::Error(errNotAttached);
  if (err) return base::Errorf("resend the unanswered offer: %w", err);
  if (base::Error waited = awaitAnswer(ctx, answered)) {
    return base::Errorf("the unanswered offer could not be cleared: %w", waited);
  }
  return {};
}

base::Error Conn::awaitWayOut(const base::Context& ctx,
                              const std::shared_ptr<const base::Signal>& gathering) {
  const auto soFar = [&] { return ex_.gatherSoFar ? ex_.gatherSoFar() : gatherCounts{}; };
  gatherCounts counts = soFar();
  if (!counts.asked || counts.srflx > 0 || counts.relay > 0) return {};
  base::SetStep("wait for a way off this machine");
  auto timer = clock().NewTimer(gatherPatience);
  const int got = base::Select({base::OnSignal(*closed_), base::OnDone(ctx),
                                base::OnRecv(timer->C()), base::OnSignal(*gathering)});
  timer->Stop();
  base::SetStep("");
  if (got == 0) return base::NewError("the connection ended while it was gathering");
  if (got == 1) return ctx.Err();
  counts = soFar();
  if (counts.srflx == 0 && counts.relay == 0) {
    return base::Errorf("this pass gathered no way off this machine — %s", counts.summary);
  }
  return {};
}

base::Error Conn::RestartICE() {
  auto clock = startOfferClock("gather");
  struct stopOnReturn {
    std::shared_ptr<offerClock> c;
    ~stopOnReturn() { c->stop(); }
  } stopClock{clock};
  const auto drop = [&] {
    if (ex_.dropHeldCandidates) ex_.dropHeldCandidates();
  };

  if (ex_.beginGather) ex_.beginGather();
  if (ex_.forgetSelectedPair) ex_.forgetSelectedPair();

  clock->next("relay");
  if (ex_.refreshRelay) ex_.refreshRelay();
  if (ex_.holdCandidates) ex_.holdCandidates();

  clock->next("create");
  auto offer = ex_.createRestartOffer
                   ? ex_.createRestartOffer()
                   : base::Result<webrtc::SessionDescription>(base::Fail(errNotAttached));
  if (!offer) {
    drop();
    return base::Errorf("create restart offer: %w", offer.error());
  }

  clock->next("set");
  base::Error set =
      ex_.setLocalDescription ? ex_.setLocalDescription(*offer) : base::Error(errNotAttached);
  if (set) {
    drop();
    return base::Errorf("set local restart offer: %w", set);
  }

  clock->next("send");
  if (!ex_.sendDescriptionFirst) {
    drop();
    return errNotAttached;
  }
  return ex_.sendDescriptionFirst("offer", *offer, true);
}

// ---- repair scheduling ----

void Conn::ArmRestart() {
  std::lock_guard lock(restartMu_);
  restartArmed_ = true;
}

void Conn::RepairPathNow(const std::string& why) {
  std::shared_ptr<base::Timer> replaced;
  {
    std::lock_guard lock(restartMu_);
    repairWhy_ = why.empty() ? std::string("this machine moved") : why;
    if (!restartArmed_) return;
    replaced = std::move(restartTimer_);
    markMoveDue();  // lock order: restartMu_, then walkMu_
    std::weak_ptr<Conn> weak = weak_from_this();
    // The walk blocks for seconds, so it runs on a task of its own rather than on the timer's.
    restartTimer_ = clock().AfterFunc(repairWait_, [weak] {
      if (auto self = weak.lock()) {
        base::Go("peer path repair", [self] { self->repairPath(); });
      }
    });
  }
  if (ex_.clearManualRenomination) ex_.clearManualRenomination();
  if (replaced) replaced->Stop();
}

void Conn::repairPath() {
  if (closed_->Raised()) return;
  const webrtc::SignalingState signaling = signalingNow();
  bool armed = false;
  std::string why;
  {
    std::lock_guard lock(restartMu_);
    restartTimer_.reset();
    armed = restartArmed_;
    why = repairWhy_;
  }
  if (!armed || (signaling != webrtc::SignalingState::kStable &&
                 signaling != webrtc::SignalingState::kHaveLocalOffer)) {
    moveLed();
    emit("ice.restart_refused",
         base::Sprintf("armed=%t signaling=%s", armed, std::string(webrtc::String(signaling))));
    if (cfg_.OnRouteWalked) cfg_.OnRouteWalked(cfg_.PeerID, Outcome::RepairRefused);
    return;
  }
  auto [outcome, err] = negotiateRoute(base::Background(), true, {}, false);
  switch (outcome) {
    case Outcome::RouteRestored:
      emit("ice.restarting_moved", why);
      break;
    case Outcome::RouteUnrecoverable:
    case Outcome::OutOfTime:
    case Outcome::FingerprintMismatch:
    case Outcome::TooManyConnections:
    case Outcome::RepairRefused:
    case Outcome::RouteDeadlocked:
      emitWithErr("ice.restart_failed", "", err);
      break;
    default:
      break;
  }
  if (cfg_.OnRouteWalked) cfg_.OnRouteWalked(cfg_.PeerID, outcome);
}

void Conn::cancelPathRepair() {
  std::shared_ptr<base::Timer> pending;
  {
    std::lock_guard lock(restartMu_);
    pending = std::move(restartTimer_);
  }
  // A repair that will never run must not keep requests waiting for it.
  if (pending && pending->Stop()) moveLed();
}

std::pair<Outcome, base::Error> Conn::RepairRouteForRequest(const base::Context& ctx) {
  if (closed_->Raised()) return {Outcome::Abandoned, base::NewError("the connection ended")};
  emit("ice.restarting_asked");
  return negotiateRoute(ctx, false, {}, true);
}

}  // namespace vantrel::peer
