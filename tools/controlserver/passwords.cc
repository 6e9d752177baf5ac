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

bool Passwords::NextLocked(std::function<void()>* job) {
  for (int i = 0; i < 2; ++i) {
    int which = (next_queue_ + i) % 2;
    Queue& q = queues_[which];
    if (q.waiting == 0) continue;
    std::string address = std::move(q.turns.front());
    q.turns.pop_front();
    auto it = q.by_address.find(address);
    *job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      q.by_address.erase(it);
    } else {
      q.turns.push_back(std::move(address));  // its next job waits for the others' turns
    }
    --q.waiting;
    next_queue_ = (which + 1) % 2;
    return true;
  }
  return false;
}

void Passwords::Loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(q_mu_);
      q_cv_.wait(lk, [&] { return NextLocked(&job) || stopping_; });
      if (!job) return;
    }
    job();
  }
}

Result<std::string> Passwords::Run(Work work, std::string_view address,
                                   std::function<std::string()> fn) {
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = result->get_future();
  {
    std::lock_guard lk(q_mu_);
    Queue& q = queues_[work == Work::kSignIn ? 0 : 1];
    auto it = q.by_address.find(address);
    size_t mine = it == q.by_address.end() ? 0 : it->second.size();
    if (stopping_ || q.waiting >= options_.queue || mine >= options_.queue_per_address) {
      return base::Fail(kErrBusy);
    }
    if (it == q.by_address.end()) {
      it = q.by_address.emplace(std::string(address), std::deque<std::function<void()>>()).first;
      q.turns.emplace_back(address);
    }
    it->second.push_back([fn = std::move(fn), result] { result->set_value(fn()); });
    ++q.waiting;
  }
  q_cv_.notify_one();
  return done.get();
}

Result<std::string> Passwords::Hash(std::string_view password, std::string_view address) {
  return Run(Work::kAccount, address, [password = std::string(password), cost = options_.cost] {
    return HashPassword(password, cost);
  });
}

Result<bool> Passwords::Check(std::string_view password, std::string_view stored,
                              std::string_view address, Work work) {
  std::string against(ReadablePasswordHash(stored) ? stored : std::string_view(none_));
  bool real = against != none_;
  Result<std::string> ok =
      Run(work, address, [password = std::string(password), against = std::move(against)] {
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

void Passwords::SweepLocked(Records& records, base::Time now) {
  while (!records.order.empty()) {
    auto it = records.map.find(records.order.front());
    if (now - it->second.last <= options_.window) break;
    records.map.erase(it);
    records.order.pop_front();
  }
}

base::Duration Passwords::LeftLocked(Records& records, const std::string& key, base::Time now) {
  SweepLocked(records, now);
  auto it = records.map.find(key);
  if (it == records.map.end()) return base::Duration::zero();
  return std::max(base::Duration::zero(), it->second.until - now);
}

void Passwords::CountLocked(Records& records, const std::string& key, int free, base::Time now) {
  SweepLocked(records, now);
  auto it = records.map.find(key);
  if (it == records.map.end()) {
    if (records.map.size() >= options_.max_records) {
      // Full: forget the record whose last attempt is oldest.
      records.map.erase(records.order.front());
      records.order.pop_front();
    }
    it = records.map.emplace(key, Record{}).first;
    it->second.pos = records.order.insert(records.order.end(), key);
  } else {
    records.order.splice(records.order.end(), records.order, it->second.pos);
  }
  Record& r = it->second;
  ++r.count;
  r.last = now;
  if (r.count > free) {
    int doublings = std::min(r.count - free - 1, 30);
    base::Duration wait = std::min<base::Duration>(
        std::chrono::seconds(1) * (int64_t{1} << doublings), options_.max_wait);
    r.until = now + wait;
  }
}

void Passwords::UncountLocked(Records& records, const std::string& key, int free) {
  auto it = records.map.find(key);
  if (it == records.map.end()) return;
  Record& r = it->second;
  if (--r.count <= 0) {
    records.order.erase(r.pos);
    records.map.erase(it);
    return;
  }
  if (r.count <= free) r.until = {};
}

base::Duration Passwords::AdmitSignIn(std::string_view email, std::string_view address) {
  const std::string email_key = EmailKey(email), address_key(address);
  base::Time now = clock_.Now();
  std::lock_guard lk(mu_);
  base::Duration wait =
      std::max(LeftLocked(by_email_, email_key, now), LeftLocked(by_address_, address_key, now));
  if (wait > base::Duration::zero()) return wait;
  CountLocked(by_email_, email_key, options_.free_per_email, now);
  CountLocked(by_address_, address_key, options_.free_per_address, now);
  return base::Duration::zero();
}

void Passwords::SignInSucceeded(std::string_view email, std::string_view address) {
  std::lock_guard lk(mu_);
  if (auto it = by_email_.map.find(EmailKey(email)); it != by_email_.map.end()) {
    by_email_.order.erase(it->second.pos);
    by_email_.map.erase(it);
  }
  UncountLocked(by_address_, std::string(address), options_.free_per_address);
}

void Passwords::SignInNotTried(std::string_view email, std::string_view address) {
  std::lock_guard lk(mu_);
  UncountLocked(by_email_, EmailKey(email), options_.free_per_email);
  UncountLocked(by_address_, std::string(address), options_.free_per_address);
}

base::Duration Passwords::AdmitSignUp(std::string_view address) {
  const std::string key(address);
  base::Time now = clock_.Now();
  std::lock_guard lk(mu_);
  base::Duration wait = LeftLocked(signups_, key, now);
  if (wait > base::Duration::zero()) return wait;
  CountLocked(signups_, key, options_.free_signups_per_address, now);
  return base::Duration::zero();
}

void Passwords::SignUpNotTried(std::string_view address) {
  std::lock_guard lk(mu_);
  UncountLocked(signups_, std::string(address), options_.free_signups_per_address);
}

size_t Passwords::RecordCount() {
  std::lock_guard lk(mu_);
  return by_email_.map.size() + by_address_.map.size() + signups_.map.size();
}

}  // namespace vantrel::controlserver
