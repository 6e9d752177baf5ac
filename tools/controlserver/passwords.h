// Password work for the sign-in routes. Every slow derivation runs on a few threads of its own
// behind a bounded queue, so that a burst of sign-ins takes those threads and no more; a refused
// sign-in costs one derivation whether the e-mail has an account, a password or neither, so its
// time tells nothing; and failures repeated for one e-mail or from one address are slowed down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel::controlserver {

using base::Error;
using base::Result;

// What a derivation returns when the queue is full.
VANTREL_SENTINEL(kErrBusy, "the server is busy; try again in a moment");

struct PasswordOptions {
  // PBKDF2 iterations of new hashes (and of the stand-in for accounts without a password).
  int cost = 600000;
  // Derivations running at once, and waiting at most.
  int threads = 2;
  size_t queue = 64;
  // Failures within `window` that cost nothing more; each further one doubles the wait before
  // the next try (from 1 s up to `max_wait`).
  int free_per_email = 5;
  int free_per_address = 20;
  base::Duration window = std::chrono::minutes(15);
  base::Duration max_wait = std::chrono::minutes(5);
  // Records kept per kind; the oldest go first.
  size_t max_records = 100000;
};

class Passwords {
 public:
  Passwords(base::Clock& clock, PasswordOptions options);
  ~Passwords();
  Passwords(const Passwords&) = delete;
  Passwords& operator=(const Passwords&) = delete;

  // A new hash of password; kErrBusy when the queue is full.
  Result<std::string> Hash(std::string_view password);
  // Whether password matches stored. An empty or unreadable stored hash is checked against a
  // hash of nothing at the configured cost, so the answer (false) takes as long as any other.
  Result<bool> Check(std::string_view password, std::string_view stored);

  // How long a sign-in of this e-mail from this address must wait before it is tried; zero when
  // it may go now.
  base::Duration Wait(std::string_view email, std::string_view address);
  void Failed(std::string_view email, std::string_view address);
  // A good sign-in forgets the e-mail's failures (not the address's).
  void Succeeded(std::string_view email);

 private:
  struct Record {
    int failures = 0;
    base::Time last{};
    base::Time until{};
  };
  using Records = std::map<std::string, Record>;

  Result<std::string> Run(std::function<std::string()> fn);
  void Loop();
  // Under mu_.
  void NoteLocked(Records& records, const std::string& key, int free);
  base::Duration LeftLocked(Records& records, const std::string& key, base::Time now);

  base::Clock& clock_;
  const PasswordOptions options_;
  std::string none_;  // the hash of nothing that stands in for a missing one

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by q_mu_
  bool stopping_ = false;                    // guarded by q_mu_
  std::vector<std::thread> threads_;

  std::mutex mu_;
  Records by_email_;    // guarded by mu_
  Records by_address_;  // guarded by mu_
};

}  // namespace vantrel::controlserver
