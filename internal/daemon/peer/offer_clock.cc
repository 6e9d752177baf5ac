#include "internal/daemon/peer/offer_clock.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/peer/exclusion.h"
#include "internal/daemon/peer/exchange.h"

namespace vantrel::peer {

std::atomic<int64_t> lastOfferDump{0};

namespace {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

// The task stacks worth showing for a stuck offer: the WebRTC stack's packages and this one.
constexpr std::string_view kStackPathWebRTC = "vantrel/rtc/";
constexpr std::string_view kStackPathPeer = "internal/daemon/peer.";
// The raw dump is bounded, whatever the number of tasks.
constexpr size_t kRawDumpLimit = 16u << 20;

}  // namespace

std::optional<base::net::IP> addrOf(const stdnet::Address& a) {
  if (!a.ip.IsValid()) return std::nullopt;
  if (a.ip.BitLen() != 32 && a.ip.BitLen() != 128) return std::nullopt;
  return a.ip.Unmap();
}

std::vector<gatherMiss> missedFrom(const std::vector<std::string>& offered,
                                   const ice::InterfaceFilter& keep,
                                   const std::vector<stdnet::Interface>& interfaces) {
  std::vector<base::net::IP> offeredIPs;
  for (const auto& text : offered) {
    auto ip = base::net::IP::Parse(base::text::TrimSpace(text));
    if (ip) offeredIPs.push_back(ip->Unmap());
  }
  std::vector<gatherMiss> out;
  for (const auto& iface : interfaces) {
    if ((iface.flags & stdnet::kFlagUp) == 0 || (iface.flags & stdnet::kFlagLoopback) != 0) {
      continue;
    }
    if (keep && !keep(iface.name)) continue;
    for (const auto& a : iface.addrs) {
      auto ip = addrOf(a);
      if (!ip || !ip->Is4() || ip->IsLinkLocalUnicast() || ip->IsUnspecified()) continue;
      if (std::ranges::find(offeredIPs, *ip) != offeredIPs.end()) continue;
      out.push_back({iface.name, *ip});
    }
  }
  return out;
}

std::vector<gatherMiss> missedAddresses(const std::vector<std::string>& offered,
                                        const ice::InterfaceFilter& keep) {
  auto listed = interfacesNow();
  if (!listed) return {};
  return missedFrom(offered, keep, *listed);
}

std::string gatherMissDetail(const std::vector<gatherMiss>& missed,
                             const std::vector<std::string>& offered) {
  if (missed.empty()) return {};
  std::vector<std::string> names;
  for (const auto& m : missed) names.push_back(m.iface + " " + m.addr.String());
  const std::string what = offered.empty() ? std::string("nothing") : join(offered, ", ");
  return base::Sprintf("%s (this pass offered %s)", join(names, " · "), what);
}

offerClock::offerClock(Key, base::Clock& clock, event::Emit events, std::string peerID)
    : clock_(clock), events_(std::move(events)), peerID_(std::move(peerID)) {}

std::shared_ptr<offerClock> offerClock::start(base::Clock& clock, event::Emit events,
                                              std::string peerID, std::string first) {
  auto oc = std::make_shared<offerClock>(Key{}, clock, std::move(events), std::move(peerID));
  oc->start_ = clock.Now();
  oc->at_ = oc->start_;
  oc->step_ = std::move(first);
  // The timer holds the clock only weakly: a finished offer's clock goes away with its owner.
  std::weak_ptr<offerClock> weak = oc;
  oc->watch_ = clock.AfterFunc(offerStuckAfter, [weak] {
    if (auto self = weak.lock()) self->stuck();
  });
  return oc;
}

void offerClock::emit(std::string kind, std::string detail) const {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = peerID_;
  e.detail = std::move(detail);
  event::Send(events_, e);
}

void offerClock::next(std::string step) {
  const base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  parts_.push_back(base::Sprintf("%s %s", step_, roundedMs(now - at_)));
  at_ = now;
  step_ = std::move(step);
}

void offerClock::stop() {
  watch_->Stop();
  next("");
  const base::Duration total = clock_.Since(start_);
  if (total < offerSlowAfter) return;
  std::string parts;
  {
    std::lock_guard lock(mu_);
    parts = join(parts_, " · ");
  }
  emit("route.offer_slow", base::Sprintf("%s (%s)", roundedMs(total), parts));
}

void offerClock::stuck() {
  const base::Time now = clock_.Now();
  std::string inStep, step;
  {
    std::lock_guard lock(mu_);
    inStep = roundedMs(now - at_);
    step = step_;
  }
  std::string detail = base::Sprintf("%s, %s of it in %s", roundedMs(now - start_), inStep, step);
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = lastOfferDump.load();
  const bool due = last == 0 || nowNs - last >= std::chrono::nanoseconds(offerDumpEvery).count();
  if (due && lastOfferDump.compare_exchange_strong(last, nowNs)) {
    detail += "\n" + offerStacks();
  } else {
    detail +=
        " — no dump: one was printed less than " + base::FormatDuration(offerDumpEvery) + " ago";
  }
  emit("route.offer_stuck", detail);
}

std::string offerStacksFrom(const std::vector<std::string>& blocks) {
  std::string out;
  int shown = 0, cut = 0;
  for (const auto& block : blocks) {
    if (block.find(kStackPathWebRTC) == std::string::npos &&
        block.find(kStackPathPeer) == std::string::npos) {
      continue;
    }
    if (block.size() + out.size() <= offerDumpCap) {
      out += block;
      out += "\n\n";
      ++shown;
    } else {
      ++cut;
    }
  }
  out += base::Sprintf("(%d task stacks shown, %d cut by the %d KB cap)", shown, cut,
                       offerDumpCap / 1024);
  return out;
}

std::string offerStacks() {
  // Our tasks carry no machine stack we could read portably; each block is what the task
  // registry knows: the task, where it was started (its package path and function), what it
  // said it is doing and for how long it has run.
  const base::Time now = base::RealClock().Now();
  std::vector<std::string> blocks;
  size_t raw = 0;
  for (const auto& t : base::LiveTasks()) {
    std::string b = base::Sprintf("task %d %q", t.id, t.name);
    if (!t.step.empty()) b += base::Sprintf(" [%s]", t.step);
    b += base::Sprintf(", running for %s:\n\t%s",
                       base::FormatDuration(base::Round(now - t.started, std::chrono::seconds(1))),
                       t.origin);
    raw += b.size() + 2;
    if (raw > kRawDumpLimit) break;
    blocks.push_back(std::move(b));
  }
  return offerStacksFrom(blocks);
}

}  // namespace vantrel::peer
