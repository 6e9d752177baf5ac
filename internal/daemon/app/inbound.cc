// Admission on the daemon: the directory's rules applied to the streams other devices open, the
// offers those streams use, and who uses them.
#include "base/net/addr.h"
#include "base/text.h"
#include "internal/daemon/app/admission.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

std::string offerKind(const proxy::Ask& ask) {
  if (!ask.door.empty()) {
    if (ask.door == "diag" || ask.door == "speed") return "";
    return std::string(proxy::DoorOffer(ask.door));
  }
  if (filePageTarget(ask.target)) return "files";
  if (base::text::EqualFold(ask.target.host, "localhost") || loopbackHost(ask.target.host)) {
    return "";
  }
  return std::string(proxy::kExitOffer);
}

std::map<std::string, std::vector<std::string>> offerUsersIn(
    const proxy::Uses& uses, const std::vector<client::Device>& devices) {
  std::map<std::string, std::vector<std::string>> out;
  for (const char* kind : {"exit", "files", "sess", "rd"}) {
    std::vector<std::string> names;
    for (const std::string& id : uses.Peers(kind)) {
      const client::Device* d = entryOf(devices, id);
      names.push_back(d ? d->name : id);
    }
    if (!names.empty()) out[kind] = std::move(names);
  }
  return out;
}

proxy::Admission Daemon::admits(const base::Context& ctx, const std::string& peer_id,
                                const proxy::Ask& ask) {
  // Unknown restrictions refuse: no directory, or a list that cannot be read.
  if (!Directory) return {};
  auto list = Directory->Devices(ctx);
  if (!list || !*list) return {};
  return admitsIn(**list, DeviceID(), peer_id, ask);
}

bool Daemon::knowsWhy(const std::string& peer_id) {
  if (!Directory) return false;
  auto list = Directory->Devices(base::Background());
  if (!list || !*list) return false;
  const client::Device* d = entryOf(**list, peer_id);
  return d && d->HasCapability("WHY");
}

void Daemon::recheckInbound() {
  if (!inbound_) return;
  std::weak_ptr<Daemon> weak = weak_from_this();
  const int ended = inbound_->Recheck(
      base::Background(), [weak](const base::Context& c, const std::string& peer,
                                 const proxy::Ask& ask) -> proxy::Admission {
        auto self = weak.lock();
        return self ? self->admits(c, peer, ask) : proxy::Admission{};
      });
  if (ended > 0) logger_.Infof("door: ended %d stream(s) the directory no longer admits", ended);
}

std::string Daemon::offerOf(const proxy::Ask& ask) { return offerKind(ask); }

std::map<std::string, std::vector<std::string>> Daemon::offerUsers() {
  if (!uses_) return {};
  // An unreadable directory names every user by its id.
  std::shared_ptr<const directory::DeviceList> devices;
  if (Directory) {
    if (auto list = Directory->Devices(base::Background())) devices = *list;
  }
  return offerUsersIn(*uses_, devices ? *devices : directory::DeviceList{});
}

}  // namespace vantrel::app
