#include "internal/daemon/directory/directory.h"

#include "base/format.h"
#include "base/task.h"

namespace vantrel::directory {

std::string ErrNoSuchDevice::Text() const {
  return base::Sprintf("no device named %q in this account's directory", Name);
}

std::string ErrNoSuchDeviceID::Text() const {
  return base::Sprintf("the directory no longer lists device %s", DeviceID);
}

std::shared_ptr<Cache> Cache::New(Lister api, std::function<std::string()> self_id,
                                  base::Clock& clock) {
  return std::shared_ptr<Cache>(new Cache(std::move(api), std::move(self_id), clock));
}

base::Result<std::shared_ptr<const DeviceList>> Cache::Devices(const base::Context& ctx) {
  std::shared_ptr<const DeviceList> held;
  bool stale;
  {
    std::lock_guard lk(mu_);
    held = devices_;
    stale = dirty_ != synced_;
  }
  if (!held) return fetch(ctx);
  if (stale) refresh();
  return held;
}

bool Cache::Held() const {
  std::lock_guard lk(mu_);
  return devices_ != nullptr;
}

void Cache::Invalidate() {
  {
    std::lock_guard lk(mu_);
    ++dirty_;
  }
  refresh();
}

void Cache::refresh() {
  {
    std::lock_guard lk(mu_);
    if (refreshing_ || !devices_) return;
    refreshing_ = true;
  }
  base::Go("directory refresh", [self = shared_from_this()] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), refreshBudget, self->clock_);
    while (true) {
      bool ok = self->fetch(ctx).has_value();
      if (auto on = self->OnRefreshed.get(); ok && on) on();
      // The last look at the count and the end of the task are one step, so an invalidation
      // that comes in between is never lost: either this task sees it or it starts a new one.
      std::lock_guard lk(self->mu_);
      if (!ok || self->dirty_ == self->synced_) {
        self->refreshing_ = false;
        break;
      }
    }
    cancel();
  });
}

base::Result<std::shared_ptr<const DeviceList>> Cache::fetch(const base::Context& ctx) {
  uint64_t dirty, account;
  {
    std::lock_guard lk(mu_);
    dirty = dirty_;
    account = account_;
  }
  base::Result<DeviceList> list = api_(ctx);
  if (!list) return base::Fail(list.error());
  auto stored = std::make_shared<const DeviceList>(std::move(*list));
  std::vector<std::string> came, went;
  {
    std::lock_guard lk(mu_);
    if (account_ != account) return base::Fail(errAccountChanged);
    devices_ = stored;
    synced_ = dirty;
    notePresenceLocked(*stored, &came, &went);
  }
  if (auto on = OnCameOnline.get()) {
    for (const std::string& id : came) on(id);
  }
  if (auto on = OnWentOffline.get()) {
    for (const std::string& id : went) on(id);
  }
  return stored;
}

void Cache::notePresenceLocked(const DeviceList& list, std::vector<std::string>* came,
                               std::vector<std::string>* went) {
  bool first = !online_;
  if (first) online_ = std::make_unique<std::map<std::string, bool>>();
  const std::string me = selfID_ ? selfID_() : std::string();
  for (const Device& d : list) {
    if (d.device_id == me) continue;
    auto it = online_->find(d.device_id);
    if (it != online_->end() && !first) {
      if (!it->second && d.online) came->push_back(d.device_id);
      if (it->second && !d.online) went->push_back(d.device_id);
    }
    (*online_)[d.device_id] = d.online;
  }
}

Cache::Presence Cache::Present(const std::string& device_id) const {
  std::lock_guard lk(mu_);
  if (!online_) return {};
  auto it = online_->find(device_id);
  if (it == online_->end()) return {};
  return {it->second, true};
}

void Cache::Forget() {
  std::lock_guard lk(mu_);
  devices_.reset();
  online_.reset();
  ++account_;
}

base::Result<Device> Cache::Lookup(const base::Context& ctx, std::string_view name) {
  auto list = Devices(ctx);
  if (!list) return base::Fail(base::Errorf("directory lookup for %q: %w", name, list.error()));
  const Device* found = nullptr;
  int count = 0;
  for (const Device& d : **list) {
    if (d.name == name) {
      if (count++ == 0) found = &d;
    }
  }
  if (count == 0) return base::Fail(base::MakeError<ErrNoSuchDevice>(std::string(name)));
  if (count > 1) {
    return base::Fail(base::Errorf(
        "the directory holds %d devices named %q; names are supposed to be unique within an "
        "account",
        count, name));
  }
  return *found;
}

base::Result<Device> Cache::LookupID(const base::Context& ctx, std::string_view device_id) {
  auto list = Devices(ctx);
  if (!list) {
    return base::Fail(base::Errorf("directory lookup for %s: %w", device_id, list.error()));
  }
  for (const Device& d : **list) {
    if (d.device_id == device_id) return d;
  }
  return base::Fail(base::MakeError<ErrNoSuchDeviceID>(std::string(device_id)));
}

}  // namespace vantrel::directory
