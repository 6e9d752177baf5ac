// What the connection's tests share: an event recorder, a test identity, a config on a given
// clock, and a recorder of the envelopes a connection sends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/exclusion.h"

namespace vantrel::peer::testutil {

// The recorded events live as long as the last sink that refers to them: the stack's threads may
// still say something after a test has let go of its connection.
struct Events {
  struct State {
    std::mutex mu;
    std::vector<event::Event> events;  // guarded by mu
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  event::Emit emit() {
    return [st = st](const event::Event& e) {
      std::lock_guard lock(st->mu);
      st->events.push_back(e);
    };
  }
  std::vector<event::Event> all() {
    std::lock_guard lock(st->mu);
    return st->events;
  }
  void clear() {
    std::lock_guard lock(st->mu);
    st->events.clear();
  }
  std::vector<event::Event> of(std::string_view kind) {
    std::lock_guard lock(st->mu);
    std::vector<event::Event> out;
    for (const auto& e : st->events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> details(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : of(kind)) out.push_back(e.detail);
    return out;
  }
  size_t count(std::string_view kind) { return of(kind).size(); }
};

// The envelopes a connection sent, in order.
struct Sent {
  std::mutex mu;
  std::vector<protocol::Envelope> envelopes;
  std::function<base::Error(const protocol::Envelope&)> send() {
    return [this](const protocol::Envelope& e) {
      std::lock_guard lock(mu);
      envelopes.push_back(e);
      return base::Error();
    };
  }
  std::vector<protocol::Envelope> all() {
    std::lock_guard lock(mu);
    return envelopes;
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.payload);
    return out;
  }
};

inline identity::Identity testIdentity() {
  static const identity::Identity id = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("peer-exchange-test-" + std::to_string(::getpid()));
    auto made = identity::LoadOrCreate(dir.string());
    std::filesystem::remove_all(dir);
    if (!made) ADD_FAILURE() << made.error().Message();
    return made ? *made : identity::Identity{};
  }();
  return id;
}

inline Config config(Events* ev, Sent* sent, base::Clock* clock = nullptr,
                     std::string peer = "peer-b") {
  Config c;
  c.Identity = testIdentity();
  c.ExpectedFingerprint = c.Identity.fingerprint;
  c.PeerID = std::move(peer);
  c.SelfID = "self";
  c.RelayWait = -std::chrono::seconds(1);
  c.Clock = clock;
  if (sent) c.Send = sent->send();
  if (ev) c.Events = ev->emit();
  return c;
}

// Closes the connection and waits for its teardown, so that nothing the stack still says reaches a
// test's recorder after the test is over.
inline void closeAndWait(Conn& c) {
  (void)c.Close();
  EXPECT_TRUE(c.TornDown().WaitFor(std::chrono::seconds(20)));
}

// Envelopes of one connection handed to the other in order, on a task of their own.
struct Pump {
  std::shared_ptr<base::Chan<protocol::Envelope>> ch = base::MakeChan<protocol::Envelope>(256);
  base::TaskHandle task;
  std::function<base::Error(const protocol::Envelope&)> send() {
    return [ch = ch](const protocol::Envelope& e) {
      ch->Send(e);
      return base::Error();
    };
  }
  void to(std::shared_ptr<Conn> c) {
    task = base::Go("test pump", [ch = ch, c] {
      while (auto e = ch->Recv()) (void)c->Handle(*e);
    });
  }
  ~Pump() {
    ch->Close();
    task.Join();
  }
};

// Whether this host has an IPv4 address off loopback, which two connections on it need to meet.
inline bool hostHasOtherIPv4() {
  auto have = interfacesNow();
  if (!have) return false;
  for (const auto& i : *have) {
    if ((i.flags & stdnet::kFlagLoopback) || !(i.flags & stdnet::kFlagUp)) continue;
    for (const auto& a : i.addrs) {
      if (a.ip.Is4()) return true;
    }
  }
  return false;
}

}  // namespace vantrel::peer::testutil
