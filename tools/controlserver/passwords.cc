#include "tools/controlserver/passwords.h"

#include <future>

#include "base/text.h"
#include "tools/controlserver/crypto.h"

namespace vantrel::controlserver {

Passwords::Passwords(base::Clock& clock, PasswordOptions options)
    : clock_(clock), options_(options), none_(HashPassword("", options.cost)) {
  for (int i = 0; i < std::max(1, options_.threads); ++i) threads_.emplace_back([this] { Loop(); });
}

Passwords::~Passwords() {
  {
    std::lock_guard lk(q_mu_);
    stopping_ = true;
  }
  q_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Passwords::Loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(q_mu_);
      q_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

Result<std::string> Passwords::Run(std::function<std::string()> fn) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = result->get_future();
  {
    std::lock_guard lk(q_mu_);
    if (stopping_ || queue_.size() >= options_.queue) return base::Fail(kErrBusy);
    queue_.push_back([fn = std::move(fn), result] { result->set_value(fn()); });
  }
  q_cv_.notify_one();
  return done.get();
}

Result<std::string> Passwords::Hash(std::string_view password) {
  return Run([password = std::string(password), cost = options_.cost] {
    return HashPassword(password, cost);
  });
}

Result<bool> Passwords::Check(std::string_view password, std::string_view stored) {
  std::string against(ReadablePasswordHash(stored) ? stored : std::string_view(none_));
  bool real = against != none_;
  Result<std::string> ok = Run([password = std::string(password), against = std::move(against)] {
    return CheckPassword(password, against) ? std::string("1") : std::string();
  });
  if (!ok) return base::Fail(ok.error());
  return real && !ok->empty();
}

namespace {

std::string EmailKey(std::string_view email) {
  std::string key(base::text::TrimSpace(email));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

base::Duration Passwords::LeftLocked(Records& records, const std::string& key, base::Time now) {
  auto it = records.find(key);
  if (it == records.end()) return base::Duration::zero();
  if (now - it->second.last > options_.window) {
    records.erase(it);
    return base::Duration::zero();
  }
  return std::max(base::Duration::zero(), it->second.until - now);
}

base::Duration Passwords::Wait(std::string_view email, std::string_view address) {
  base::Time now = clock_.Now();
  std::lock_guard lk(mu_);
  return std::max(LeftLocked(by_email_, EmailKey(email), now),
                  LeftLocked(by_address_, std::string(address), now));
}

void Passwords::NoteLocked(Records& records, const std::string& key, int free) {
  base::Time now = clock_.Now();
  auto it = records.find(key);
  if (it != records.end() && now - it->second.last > options_.window) {
    records.erase(it);
    it = records.end();
  }
  if (it == records.end()) {
    if (records.size() >= options_.max_records) {
      // Full: forget whatever has waited longest since its last failure.
      auto oldest = records.begin();
      for (auto r = records.begin(); r != records.end(); ++r) {
        if (r->second.last < oldest->second.last) oldest = r;
      }
      records.erase(oldest);
    }
    it = records.emplace(key, Record{}).first;
  }
  Record& r = it->second;
  ++r.failures;
  r.last = now;
  if (r.failures > free) {
    int doublings = std::min(r.failures - free - 1, 30);
    base::Duration wait = std::min<base::Duration>(
        std::chrono::seconds(1) * (int64_t{1} << doublings), options_.max_wait);
    r.until = now + wait;
  }
}

void Passwords::Failed(std::string_view email, std::string_view address) {
  std::lock_guard lk(mu_);
  NoteLocked(by_email_, EmailKey(email), options_.free_per_email);
  NoteLocked(by_address_, std::string(address), options_.free_per_address);
}

void Passwords::Succeeded(std::string_view email) {
  std::lock_guard lk(mu_);
  by_email_.erase(EmailKey(email));
}

}  // namespace vantrel::controlserver
