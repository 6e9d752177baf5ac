// The status model of 64 devices with their attempt histories, as the status benchmarks build
// it: a directory, an activity view full of attempts and a joiner over them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/packet.h"
#include "internal/daemon/screen/joiner.h"

namespace vantrel::screen::statusbench {

inline constexpr int kDevices = 64;

// As every executable does at start: freed buffers stay in the process, so writing a megabyte
// of JSON does not map and unmap it each time.
inline const bool kTuned = [] {
  base::TuneAllocator();
  return true;
}();

class AllOpen final : public Conns {
 public:
  ConnReading ConnState(std::string_view) const override { return {RegistryState::Open, true}; }
};

// A view holding `attempts` attempts per peer of `lines` lines each (at least 3), the newest
// connected and the others failed; with last_running, the newest is still running (its last line
// not yet come). The view keeps 10 attempts, the activity_attempts default.
inline std::shared_ptr<view::View> FullView(base::VirtualClock& clock, int attempts, int lines,
                                            bool last_running = false) {
  auto v = view::View::New(10, clock);
  static const char* const kMiddle[] = {"directory.lookup", "peer.resolved", "offer.sent",
                                        "ice.state", "channel.open"};
  for (int a = 0; a < attempts; ++a) {
    for (int p = 0; p < kDevices; ++p) {
      event::Event e;
      e.peer_id = "dev-" + std::to_string(p);
      e.device = "device-" + std::to_string(p);
      e.kind = "attempt.started";
      e.detail = "asked by the proxy";
      v->Record(e);
      for (int l = 0; l < lines - 3; ++l) {
        e.kind = kMiddle[l % 5];
        e.detail = "checking 4 candidate pairs";
        v->Record(e);
        clock.Advance(std::chrono::milliseconds(37));
      }
      e.kind = "ice.path.hole_punch";
      e.local_addr = "192.168.1.10:41641";
      e.remote_addr = "203.0.113.7:52011";
      v->Record(e);
      if (last_running && a + 1 == attempts) continue;
      e.kind = a + 1 == attempts ? "fingerprint.matched" : "punch.failed";
      e.err = a + 1 == attempts ? base::Error() : base::NewError("no pair succeeded");
      v->Record(e);
    }
  }
  return v;
}

inline std::shared_ptr<Joiner> JoinerOver(std::shared_ptr<view::View> v) {
  auto devices = std::make_shared<std::vector<client::Device>>();
  for (int p = 0; p < kDevices; ++p) {
    client::Device d;
    d.device_id = "dev-" + std::to_string(p);
    d.name = "device-" + std::to_string(p);
    d.device_type = "LINUX";
    d.fingerprint = "sha-256 3A:7F:00:12:9C:44:AB:CD:EF:01:23:45:67:89:AB:CD";
    d.online = p % 3 != 0;
    d.version = "1.4.0";
    d.capabilities = {"SESS", "FILES"};
    devices->push_back(std::move(d));
  }
  auto j = std::make_shared<Joiner>();
  j->self_id = [] { return std::string("dev-0"); };
  j->dir = [devices](const base::Context&)
      -> base::Result<std::shared_ptr<const std::vector<client::Device>>> { return devices; };
  j->conns = std::make_shared<AllOpen>();
  j->view = std::move(v);
  j->lang = [] { return std::string("en"); };
  j->AttachConnector([](std::string_view) { return peerstate::State::Open; },
                     [](std::string_view) { return false; });
  return j;
}

}  // namespace vantrel::screen::statusbench
