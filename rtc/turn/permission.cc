#include "rtc/turn/permission.h"

#include <utility>

#include "base/format.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::turn {

bool Permission::begin() {
  std::lock_guard lk(mu_);
  permState idle = permState::permStateIdle;
  if (!st_.compare_exchange_strong(idle, permState::permStateRequested)) return false;
  done_ = std::make_shared<base::Signal>();
  err_ = {};
  held_.clear();
  holding_ = true;
  return true;
}

bool Permission::hold(std::span<const uint8_t> p, const base::net::AddrPort& to) {
  std::lock_guard lk(mu_);
  if (!holding_ || held_.size() >= kMaxHeld) return false;
  held_.push_back({std::vector<uint8_t>(p.begin(), p.end()), to});
  return true;
}

std::vector<Permission::Held> Permission::release() {
  std::lock_guard lk(mu_);
  holding_ = false;
  return std::exchange(held_, {});
}

void Permission::finish(base::Error err) {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lk(mu_);
    err_ = std::move(err);
    done = done_;
  }
  if (done) done->Raise();
}

std::shared_ptr<base::Signal> Permission::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

base::Error Permission::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool PermissionMap::insert(const base::net::AddrPort& addr, const std::shared_ptr<Permission>& p) {
  p->addr_ = addr;
  std::unique_lock lk(mutex_);
  perm_map_[key(addr)] = p;
  return true;
}

std::shared_ptr<Permission> PermissionMap::findOrInsert(const base::net::AddrPort& addr) {
  std::unique_lock lk(mutex_);
  auto& slot = perm_map_[key(addr)];
  if (!slot) {
    slot = std::make_shared<Permission>();
    slot->addr_ = addr;
  }
  return slot;
}

std::shared_ptr<Permission> PermissionMap::find(const base::net::AddrPort& addr) const {
  std::shared_lock lk(mutex_);
  auto it = perm_map_.find(key(addr));
  return it == perm_map_.end() ? nullptr : it->second;
}

void PermissionMap::erase(const base::net::AddrPort& addr, const std::shared_ptr<Permission>& p) {
  std::unique_lock lk(mutex_);
  auto it = perm_map_.find(key(addr));
  if (it != perm_map_.end() && it->second == p) perm_map_.erase(it);
}

std::vector<base::net::AddrPort> PermissionMap::addrs() const {
  std::shared_lock lk(mutex_);
  std::vector<base::net::AddrPort> out;
  out.reserve(perm_map_.size());
  for (const auto& [k, p] : perm_map_) out.push_back(p->addr_);
  return out;
}

size_t PermissionMap::size() const {
  std::shared_lock lk(mutex_);
  return perm_map_.size();
}

namespace {

// One XOR-PEER-ADDRESS per address, in order.
struct PeerAddresses {
  std::span<const base::net::AddrPort> addrs;
  Error AddTo(stun::Message& m) const {
    for (const auto& a : addrs) {
      if (Error err = proto::PeerAddress{a}.AddTo(m)) return err;
    }
    return {};
  }
};

}  // namespace

Error Allocation::CreatePermissions(std::span<const base::net::AddrPort> addrs) {
  stun::Message req;
  if (Error err = stun::Build(
          req, stun::kTransactionID,
          stun::MessageType{stun::Method::kCreatePermission, stun::Class::kRequest},
          PeerAddresses{addrs}, stun::Username(username_), stun::Realm(realm_),
          stun::Nonce(Nonce()), integrity_, stun::kFingerprint)) {
    return err;
  }
  auto res = client_->PerformTransaction(req, server_addr_, false);
  if (!res) return res.error();
  const stun::Message& m = res->Msg;
  if (m.Type().klass != stun::Class::kErrorResponse) return {};
  if (errorCode(m) == stun::code::kStaleNonce) {
    setNonceFromMsg(m);
    return errTryAgain;
  }
  return errorFromResponse(m);
}

Error Allocation::createPermission(const std::shared_ptr<Permission>& p,
                                   const base::net::AddrPort& addr) {
  std::lock_guard lk(p->mutex);
  if (p->state() != permState::permStateIdle) return {};
  const base::net::AddrPort one[] = {addr};
  if (Error err = CreatePermissions(one)) {
    perm_map_.erase(addr, p);
    return err;
  }
  p->setState(permState::permStatePermitted);
  return {};
}

Error Allocation::refreshPermissions() {
  const std::vector<base::net::AddrPort> addrs = perm_map_.addrs();
  if (addrs.empty()) {
    log_.Debugf("No permission to refresh");
    return {};
  }
  Error err = CreatePermissions(addrs);
  if (base::Is(err, errTryAgain)) return err;
  if (err) {
    log_.Errorf("Fail to refresh permissions: %s", err);
    return err;
  }
  log_.Debugf("Refresh permissions successful");
  return {};
}

}  // namespace vantrel::turn
