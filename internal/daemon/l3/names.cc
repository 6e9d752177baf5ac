#include "internal/daemon/l3/names.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "internal/daemon/l3/plan.h"

namespace vantrel::l3 {

namespace net = base::net;

Names::Names(base::Clock& clock)
    : clock_(clock),
      rang_(FakeRange()),
      last_(uint64_t{V4Number(rang_.Masked().Addr())} + (uint64_t{1} << (32 - rang_.Bits())) - 1),
      next_(V4Number(FirstLease())) {}

std::shared_ptr<Names> NewNames(base::Clock& clock) { return std::make_shared<Names>(clock); }

std::optional<net::IP> Names::Lease(std::string_view name) {
  std::lock_guard lk(mu_);
  const base::Time now = clock_.Now();
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    UseLocked(by_ip_.at(it->second), now);
    return V4FromNumber(it->second);
  }
  auto addr = AllocateLocked();
  if (!addr) return std::nullopt;
  by_ip_[*addr] = LeaseEntry{std::string(name), now, idle_.insert(idle_.end(), *addr)};
  by_name_[std::string(name)] = *addr;
  return V4FromNumber(*addr);
}

bool Names::Leased(std::string_view name) const {
  std::lock_guard lk(mu_);
  return by_name_.contains(name);
}

void Names::UseLocked(LeaseEntry& e, base::Time now) {
  e.used = now;
  idle_.splice(idle_.end(), idle_, e.idle);
}

std::optional<uint32_t> Names::AllocateLocked() {
  while (next_ <= last_) {
    const auto candidate = static_cast<uint32_t>(next_++);
    if (!by_ip_.contains(candidate)) return candidate;
  }
  return RecycleLocked();
}

std::optional<uint32_t> Names::RecycleLocked() {
  if (idle_.empty()) return std::nullopt;
  const uint32_t addr = idle_.front();
  auto oldest = by_ip_.find(addr);
  if (clock_.Since(oldest->second.used) < kIdleBeforeRecycle) return std::nullopt;
  by_name_.erase(oldest->second.name);
  idle_.erase(oldest->second.idle);
  by_ip_.erase(oldest);
  return addr;
}

std::optional<std::string> Names::Name(const net::IP& ip) {
  if (!ip.Is4()) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = by_ip_.find(V4Number(ip));
  if (it == by_ip_.end()) return std::nullopt;
  UseLocked(it->second, clock_.Now());
  return it->second.name;
}

bool Names::Ours(const net::IP& ip) const { return rang_.Contains(ip); }

void Names::Remember(std::string_view name, std::span<const net::IP> addrs) {
  const std::string lower = base::text::ToLower(name);
  std::lock_guard lk(mu_);
  const base::Time now = clock_.Now();
  for (const net::IP& ip : addrs) {
    RealAddr& r = real_[ip];
    r.names.insert(lower);
    r.used = now;
  }
  if (real_.size() > kMaxReal) ForgetIdleRealLocked(now);
}

void Names::ForgetIdleRealLocked(base::Time now) {
  std::erase_if(real_,
                [&](const auto& entry) { return now - entry.second.used >= kIdleBeforeReuse; });
}

std::optional<std::string> Names::RealName(const net::IP& ip) {
  std::lock_guard lk(mu_);
  auto it = real_.find(ip);
  if (it == real_.end() || it->second.names.size() != 1) return std::nullopt;
  it->second.used = clock_.Now();
  return *it->second.names.begin();
}

size_t Names::Remembered() const {
  std::lock_guard lk(mu_);
  return real_.size();
}

bool LeaseRate::Take(const LeaseAsker& asker) {
  std::lock_guard lk(mu_);
  const base::Time now = clock_.Now();
  auto refilled = [&](const Budget& b) {
    const double secs = std::chrono::duration<double>(now - b.at).count();
    return std::min<double>(kLeaseBurst, b.tokens + secs * kLeasesPerSecond);
  };
  auto it = budgets_.find(asker);
  if (it == budgets_.end()) {
    if (budgets_.size() >= kMaxLeaseSources) {
      // A budget back at its full burst is no different from none.
      std::erase_if(budgets_, [&](const auto& e) { return refilled(e.second) >= kLeaseBurst; });
      if (budgets_.size() >= kMaxLeaseSources) return false;
    }
    it = budgets_.emplace(asker, Budget{static_cast<double>(kLeaseBurst), now}).first;
  }
  Budget& b = it->second;
  b.tokens = refilled(b);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Host HostFor(const net::IP& ip, Names* table) {
  if (table) {
    if (auto name = table->Name(ip)) return {std::move(*name), true};
  }
  const bool placeholder = table ? table->Ours(ip) : FakeRange().Contains(ip);
  if (placeholder) return {ip.String(), false};
  if (table) {
    if (auto name = table->RealName(ip)) return {std::move(*name), true};
  }
  return {ip.String(), true};
}

}  // namespace vantrel::l3
