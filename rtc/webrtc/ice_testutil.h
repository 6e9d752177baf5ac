// Test support for the ICE gatherer and transport: settings that keep an agent on the loopback
// interface (IPv4, no multicast DNS), and two transports connected to each other.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/ice_gatherer.h"
#include "rtc/webrtc/ice_transport.h"

namespace vantrel::webrtc::testutil {

inline SettingEngine LoopbackSettings(std::shared_ptr<base::LogSink> sink = nullptr) {
  SettingEngine s;
  s.candidates.IncludeLoopbackCandidate = true;
  s.candidates.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  s.candidates.ICENetworkTypes = {NetworkType::kUDP4};
  s.candidates.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  s.LoggerFactory = std::make_shared<base::LoggerFactory>(
      sink ? sink : base::NullSink(), sink ? base::LogLevel::kTrace : base::LogLevel::kOff);
  return s;
}

// One side: its API, gatherer and transport; candidates gathered are kept for the other side.
struct ICESide {
  explicit ICESide(SettingEngine s) {
    api = NewAPI({WithSettingEngine(std::move(s))});
    gatherer = *api->NewICEGatherer({});
    transport = NewICETransport(gatherer, api->settingEngine.LoggerFactory);
  }
  // Gathers and waits for the end of candidates.
  std::vector<ICECandidate> GatherAll() {
    auto done = std::make_shared<std::promise<void>>();
    auto got = std::make_shared<std::vector<ICECandidate>>();
    gatherer->OnLocalCandidate([done, got](const ICECandidate* c) {
      if (c == nullptr) {
        done->set_value();
      } else {
        got->push_back(*c);
      }
    });
    if (gatherer->Gather()) return {};
    done->get_future().wait();
    return *got;
  }

  std::shared_ptr<API> api;
  std::shared_ptr<ICEGatherer> gatherer;
  std::shared_ptr<ICETransport> transport;
};

// a controlling, b controlled, each given the other's candidates and credentials, started at once.
struct ConnectedICE {
  explicit ConnectedICE(SettingEngine sa = LoopbackSettings(),
                        SettingEngine sb = LoopbackSettings())
      : a(std::move(sa)), b(std::move(sb)) {}

  std::pair<base::Error, base::Error> Connect() {
    auto ca = a.GatherAll();
    auto cb = b.GatherAll();
    for (const auto& c : cb) (void)a.transport->AddRemoteCandidate(&c);
    for (const auto& c : ca) (void)b.transport->AddRemoteCandidate(&c);
    ICEParameters pa = *a.gatherer->GetLocalParameters();
    ICEParameters pb = *b.gatherer->GetLocalParameters();
    auto fa = std::async(std::launch::async, [&] {
      return a.transport->Start(nullptr, pb, ICERole::kControlling);
    });
    base::Error eb = b.transport->Start(nullptr, pa, ICERole::kControlled);
    return {fa.get(), eb};
  }
  ~ConnectedICE() {
    (void)a.transport->Stop();
    (void)b.transport->Stop();
  }

  ICESide a, b;
};

}  // namespace vantrel::webrtc::testutil
