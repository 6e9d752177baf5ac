// The exit route table's test rig: a fake table that records every call, costs 10 ms of
// virtual time each and fails on demand, a scripted asker, and the object over them with every
// event kept.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/daemon/app/exit_routes.h"

namespace vantrel::app::exitrig {

using base::net::AddrPort;
using base::net::IP;
using base::net::Prefix;
using plumbing::Match;
using plumbing::Session;
using namespace std::chrono_literals;

inline IP A(std::string_view s) { return *IP::Parse(s); }
inline Prefix P(std::string_view s) { return *Prefix::Parse(s); }
inline AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

inline const outside::Default kWifi{"eth0", A("192.168.1.1"), IP()};

class fakeTable final : public routingTable {
 public:
  explicit fakeTable(base::VirtualClock& clock) : clock_(clock) {}

  std::vector<std::string> calls;
  // Calls that fail, with how many more times each fails.
  std::map<std::string, int> failing;
  base::Result<outside::Default> defRoute = kWifi;
  std::set<std::string> gone;
  base::Result<bool> still = true;
  // Answers of stillCaptured for single routes ("vt0 0.0.0.0/1"), before `still`.
  std::map<std::string, bool> stillFor;
  bool scoping = false;
  // What the host's tables hold of the daemon's protocol: the blocks follow block and unblock.
  plumbing::Ours left;

  void failOnce(const std::string& call, int times = 1) { failing[call] = times; }

  base::Error capture(const base::Context&, const std::string& dev, const Prefix& dst) override {
    return record("capture " + dev + " " + dst.String());
  }
  base::Error catchNames(const base::Context&, const std::string& dev, bool on) override {
    return record("names " + dev + (on ? " on" : " off"));
  }
  base::Error close(const base::Context&, const std::string& dev, const Prefix& dst) override {
    return record("close " + dev + " " + dst.String());
  }
  base::Result<outside::Default> def() override {
    if (base::Error err = record("def")) return base::Fail(err);
    return defRoute;
  }
  bool deviceGone(const std::string& dev) override {
    (void)record("gone? " + dev);
    return gone.contains(dev);
  }
  base::Error escape(const base::Context&, const std::string& dev, const Prefix& dst,
                     const IP& gw) override {
    return record("escape " + dst.String() + " via " + gw.String() + " on " + dev);
  }
  bool escapeReplaces() override { return false; }
  bool oldSource(const std::string&, const std::vector<Prefix>&) override { return false; }
  base::Error open(const base::Context&, const std::string& dev, const Prefix& dst) override {
    return record("open " + dev + " " + dst.String());
  }
  base::Error remove(const base::Context&, const std::string& dev, const Prefix& dst) override {
    return record("remove " + dev + " " + dst.String());
  }
  base::Error scope(const base::Context&, const std::string& dev, const Prefix& dst,
                    const IP& gw) override {
    return record("scope " + dst.String() + " via " + gw.String() + " on " + dev);
  }
  bool scopes() override { return scoping; }
  base::Result<bool> stillCaptured(const base::Context&, const std::string& dev,
                                   const Prefix& dst) override {
    (void)record("still? " + dev + " " + dst.String());
    if (auto it = stillFor.find(dev + " " + dst.String()); it != stillFor.end()) return it->second;
    return still;
  }
  base::Error unescape(const base::Context&, const std::string& dev, const Prefix& dst,
                       const IP& gw) override {
    return record("unescape " + dst.String() + " via " + gw.String() + " on " + dev);
  }
  base::Error unscope(const base::Context&, const std::string& dev, const Prefix& dst,
                      const IP& gw) override {
    return record("unscope " + dst.String() + " via " + gw.String() + " on " + dev);
  }
  base::Error block(const base::Context&, const Prefix& dst) override {
    base::Error err = record("block " + dst.String());
    if (!err && std::find(left.blocks.begin(), left.blocks.end(), dst) == left.blocks.end()) {
      left.blocks.push_back(dst);
    }
    return err;
  }
  base::Error unblock(const base::Context&, const Prefix& dst) override {
    base::Error err = record("unblock " + dst.String());
    if (!err) std::erase(left.blocks, dst);
    return err;
  }
  base::Result<plumbing::Ours> ours(const base::Context&) override {
    if (base::Error err = record("ours?")) return base::Fail(err);
    return left;
  }

 private:
  base::Error record(std::string call) {
    clock_.Advance(10ms);
    calls.push_back(call);
    if (auto it = failing.find(call); it != failing.end() && it->second > 0) {
      --it->second;
      return base::NewError(call + " failed");
    }
    return {};
  }

  base::VirtualClock& clock_;
};

class fakeAsker final : public asker {
 public:
  std::map<IP, base::Result<Match>> routes;
  std::map<IP, base::Result<std::vector<Match>>> main;
  std::vector<IP> asked;

  base::Result<std::vector<Match>> mainMatches(const base::Context&, const IP& dst) override {
    if (auto it = main.find(dst); it != main.end()) return it->second;
    return std::vector<Match>{};
  }
  base::Result<Match> routeFor(const base::Context&, const IP& dst, const IP&) override {
    asked.push_back(dst);
    if (auto it = routes.find(dst); it != routes.end()) return it->second;
    return base::Fail(base::NewError("no answer for " + dst.String()));
  }
};

// A table, an asker and the object over them, with every event kept.
struct exitRig {
  exitRig() {
    r.tun = "vt0";
    r.cloud = {"https://ctl.example:443/v1", "stun:stun.example:3478"};
    r.device = [] { return std::string("far"); };
    r.lookup = [this](const base::Context&,
                      const std::string& host) -> base::Result<std::vector<IP>> {
      clock.Advance(5ms);
      looked.push_back(host);
      if (auto it = names.find(host); it != names.end()) return it->second;
      return base::Fail(base::Errorf("lookup %s: %w", host, base::net::kErrNoSuchHost));
    };
    r.table = table;
    r.ask = ask;
    r.clock = &clock;
    r.escapes = l3::NewEscapes(escapedHosts(r.cloud));
    r.overlays = [this](const std::string&) { return overlays; };
    r.events = [this](const event::Event& e) {
      std::lock_guard lk(events_mu);
      events.push_back(e);
    };
  }

  // The kinds of the events so far, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  const event::Event* find(std::string_view kind) const {
    for (const auto& e : events) {
      if (e.kind == kind) return &e;
    }
    return nullptr;
  }
  // The probe answers: the way out free, the connections given.
  void probeWith(std::vector<Session> sessions) {
    r.probe = [this, sessions](const base::Context&, const IP& addr) -> base::Result<probeAnswers> {
      clock.Advance(40ms);
      EXPECT_EQ(addr, A("192.0.2.1"));
      return probeAnswers{Match{P("0.0.0.0/0"), "eth0", "main"}, sessions, kWifi};
    };
  }
  void layOK() {
    ASSERT_FALSE(r.apply(base::Context(), true));
    table->calls.clear();
    events.clear();
  }

  base::VirtualClock clock;
  std::shared_ptr<fakeTable> table = std::make_shared<fakeTable>(clock);
  std::shared_ptr<fakeAsker> ask = std::make_shared<fakeAsker>();
  std::map<std::string, base::Result<std::vector<IP>>> names = {
      {"ctl.example", std::vector<IP>{A("203.0.113.10"), A("2001:db8::10")}},
      {"stun.example", std::vector<IP>{A("203.0.113.11")}},
      {std::string(kTailscaleControl), std::vector<IP>{A("198.51.100.40"), A("2001:db8::40")}},
  };
  std::vector<std::string> looked;
  std::vector<std::string> overlays;
  std::mutex events_mu;
  std::vector<event::Event> events;
  // Owned as the daemon owns it, so that tasks may keep it alive.
  std::shared_ptr<exitRoutes> owned = std::make_shared<exitRoutes>();
  exitRoutes& r = *owned;
};

}  // namespace vantrel::app::exitrig
