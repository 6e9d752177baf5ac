#include "internal/daemon/proxy/uses.h"

#include <algorithm>
#include <atomic>

namespace vantrel::proxy {

std::shared_ptr<Uses> NewUses() { return std::make_shared<Uses>(); }

void Uses::SetOnChange(std::function<void()> on_change) {
  std::lock_guard lk(mu_);
  on_change_ = std::move(on_change);
}

std::function<void()> Uses::Begin(std::string_view kind, std::string peer,
                                  std::function<void()> end) {
  if (kind.empty()) return [] {};
  bool first = true;
  uint64_t id = 0;
  std::function<void()> on_change;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(kind);
    if (it == open_.end()) it = open_.emplace(std::string(kind), std::map<uint64_t, Use>()).first;
    for (const auto& [_, use] : it->second) {
      if (use.peer == peer) {
        first = false;
        break;
      }
    }
    id = ++next_id_;
    it->second.emplace(id, Use{std::move(peer), std::move(end)});
    if (first) on_change = on_change_;
  }
  if (on_change) on_change();
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [weak = weak_from_this(), kind = std::string(kind), id, released] {
    if (released->exchange(true)) return;
    if (auto self = weak.lock()) self->Release(kind, id);
  };
}

void Uses::Release(const std::string& kind, uint64_t id) {
  std::function<void()> on_change;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(kind);
    if (it == open_.end()) return;
    auto use = it->second.find(id);
    if (use == it->second.end()) return;
    const std::string peer = std::move(use->second.peer);
    it->second.erase(use);
    const bool still = std::any_of(it->second.begin(), it->second.end(),
                                   [&](const auto& u) { return u.second.peer == peer; });
    if (it->second.empty()) open_.erase(it);
    if (!still) on_change = on_change_;
  }
  if (on_change) on_change();
}

std::vector<std::string> Uses::Peers(std::string_view kind) const {
  std::vector<std::string> peers;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(kind);
    if (it == open_.end()) return peers;
    for (const auto& [_, use] : it->second) peers.push_back(use.peer);
  }
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  return peers;
}

int Uses::End(std::string_view kind) {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(kind);
    if (it == open_.end()) return 0;
    for (const auto& [_, use] : it->second) ends.push_back(use.end);
  }
  for (const auto& end : ends) {
    if (end) end();
  }
  return static_cast<int>(ends.size());
}

std::string_view DoorOffer(std::string_view door) { return door.substr(0, door.find('/')); }

}  // namespace vantrel::proxy
