#include "internal/daemon/app/daemon.h"

#include "base/format.h"
#include "internal/daemon/app/calls.h"

namespace vantrel::app {

std::string deviceKind(std::string_view chosen) {
  return std::string(chosen.empty() ? config::kDeviceType : chosen);
}

std::vector<std::string> capabilities(bool exit, bool rd, bool sessions, bool files) {
  std::vector<std::string> out;
  if (exit) out.push_back("EXIT");
  if (rd) out.push_back("RD");
  if (sessions) out.push_back("SESS");
  if (files) out.push_back("FILES");
  return out;
}

std::vector<std::string> advertised(bool exit, bool rd, bool sessions, bool files) {
  std::vector<std::string> out = capabilities(exit, rd, sessions, files);
  out.push_back("NARROW");
  out.push_back("WHY");
  return out;
}

Announce announceInto(std::shared_ptr<sessreg::Table> table, base::Logger log) {
  return [table = std::move(table), log = std::move(log)](const sessreg::Registration& reg,
                                                          const sessreg::Caller& caller) {
    if (base::Error err = table->Register(reg, caller)) {
      log.Warnf("! a door server could not register: %v", err);
      return err;
    }
    log.Infof("door server registered: door=%s user=%s socket=%s", reg.door, reg.user, reg.address);
    return base::Error();
  };
}

StartingExit startingExit(const settings::Settings& s,
                          const std::optional<proxy::ProxySpec>& proxy_option) {
  if (!proxy_option) return {s.exit_device, s.proxy_port, s.exit_on, s.exit_suspended};
  if (proxy_option->device.empty()) {
    return {s.exit_device, proxy_option->local_port, s.exit_on, s.exit_suspended};
  }
  return {proxy_option->device, proxy_option->local_port, true, false};
}

Daemon::~Daemon() = default;

std::string Daemon::UIURL() const {
  if (!LocalUI) return "";
  return LocalUI->URL();
}

void Daemon::routeWalked(const std::string& peer_id, registry::Outcome outcome) {
  if (on_route_walked_) on_route_walked_(peer_id, outcome);
}

void Daemon::Start() {
  if (start_session_) start_session_();
}

void Daemon::Close() {
  std::call_once(closed_, [this] {
    for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) {
      logger_.Debugf("closing %s", it->name);
      it->run();
    }
    // The attempts' peer connections tear down on tasks of their own.
    if (peers_ && !peers_->Wait(kTeardownWait)) {
      logger_.Infof("a peer connection was still closing after %v", kTeardownWait);
    }
    // Last: the client's idle connections hold a task each (a TLS connection is watched by a read
    // of its own), which the end of the program would otherwise wait out. The client keeps none
    // from now on, as a request still under way (a task the closers do not wait for) ends after
    // this and would put its connection back.
    if (API) API->http()->Close();
  });
}

void Daemon::Changed() {
  if (LocalUI) LocalUI->Changed();
  watch_->Fire();
}

ipc::Subscription Daemon::Subscribe() { return watch_->Subscribe(); }

void Daemon::Fatal(base::Error err) { (void)fatal_->TrySend(std::move(err)); }

}  // namespace vantrel::app
