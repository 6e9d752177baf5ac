// The daemon's copy of the account's device list. Readers get the copy at once; once it is known
// to be stale they still get it while a single background refresh brings it up to date. Each
// fetch compares every device's online flag with the one seen before and reports who came online
// and who went offline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hook.h"
#include "internal/daemon/client/client.h"

namespace vantrel::directory {

using client::Device;
using DeviceList = std::vector<Device>;

// What the cache reads from: the REST client's device list.
using Lister = std::function<base::Result<DeviceList>(const base::Context& ctx)>;

// The time limit of one background refresh, all its fetches together.
inline constexpr base::Duration refreshBudget = std::chrono::seconds(30);

// No device of that exact name: "no device named %q in this account's directory".
class ErrNoSuchDevice final : public base::ErrorNode {
 public:
  explicit ErrNoSuchDevice(std::string name) : Name(std::move(name)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*directory.ErrNoSuchDevice"; }
  std::string Name;
};

// The id is not listed: "the directory no longer lists device %s".
class ErrNoSuchDeviceID final : public base::ErrorNode {
 public:
  explicit ErrNoSuchDeviceID(std::string id) : DeviceID(std::move(id)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*directory.ErrNoSuchDeviceID"; }
  std::string DeviceID;
};

VANTREL_SENTINEL(errAccountChanged, "the account changed while the directory was being read");

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  static std::shared_ptr<Cache> New(Lister api, std::function<std::string()> self_id,
                                    base::Clock& clock = base::RealClock());

  // Optional, and may be set while requests already refresh the list on other threads. They run
  // without the cache's lock, on the task that fetched; they must not block and may call the
  // cache again.
  base::Hook<void(const std::string& device_id)> OnCameOnline;
  base::Hook<void(const std::string& device_id)> OnWentOffline;
  base::Hook<void()> OnRefreshed;  // a background refresh stored a new list

  // The held list (read-only; shared with other readers). The first call, and the first after
  // Forget, fetches on the caller's context; a stale list is returned as it is while a refresh
  // runs.
  base::Result<std::shared_ptr<const DeviceList>> Devices(const base::Context& ctx);
  // Whether a list is held, so that Devices returns without fetching.
  bool Held() const;
  // Marks the list stale and starts a refresh (none before the first list is held).
  void Invalidate();
  // The online flag last seen for a device other than this one, and whether it was seen at all
  // since the last Forget.
  struct Presence {
    bool online = false;
    bool known = false;
  };
  Presence Present(const std::string& device_id) const;
  // Drops the list and the online table; a fetch running across it stores nothing.
  void Forget();
  // The one device of exactly that name (case counts; tagged names carry their tag).
  base::Result<Device> Lookup(const base::Context& ctx, std::string_view name);
  base::Result<Device> LookupID(const base::Context& ctx, std::string_view device_id);

 private:
  Cache(Lister api, std::function<std::string()> self_id, base::Clock& clock)
      : api_(std::move(api)), selfID_(std::move(self_id)), clock_(clock) {}
  base::Result<std::shared_ptr<const DeviceList>> fetch(const base::Context& ctx);
  void refresh();
  void notePresenceLocked(const DeviceList& list, std::vector<std::string>* came,
                          std::vector<std::string>* went);

  const Lister api_;
  const std::function<std::string()> selfID_;
  base::Clock& clock_;

  mutable std::mutex mu_;                      // never held across the lister or a callback
  std::shared_ptr<const DeviceList> devices_;  // null until the first fetch and after Forget
  uint64_t dirty_ = 0;                         // invalidations counted
  uint64_t synced_ = 0;                        // dirty_ when the held list's fetch began
  bool refreshing_ = false;
  std::unique_ptr<std::map<std::string, bool>> online_;  // null until the first fetch
  uint64_t account_ = 0;                                 // raised by each Forget
};

}  // namespace vantrel::directory
