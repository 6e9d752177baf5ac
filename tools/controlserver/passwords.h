// Password work for the sign-in and account routes. Every slow derivation runs on a few threads
// of its own behind bounded queues, so that a burst of requests takes those threads and no more;
// sign-ins and account work (sign-ups, password changes) have a queue each, served in turn, and
// within each the callers' addresses take turns, so that no one address, and no flood of
// sign-ups, keeps the others' sign-ins out. A refused sign-in costs one derivation whether the
// e-mail has an account, a password or neither, so its time tells nothing. Sign-ins are counted
// per e-mail and per address as failures from the moment they are let in (a good one is given
// back), so that attempts sent at once get no more tries than attempts sent one after another;
// past a few, each further one doubles the wait before the next. Sign-ups are counted per address
// the same way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel::controlserver {

using base::Error;
using base::Result;

// What a derivation returns when its queue, or its caller's share of it, is full.
VANTREL_SENTINEL(kErrBusy, "the server is busy; try again in a moment");

struct PasswordOptions {
  // PBKDF2 iterations of new hashes (and of the stand-in for accounts without a password).
  int cost = 600000;
  // Derivations running at once; derivations waiting in each queue, and from one address.
  int threads = 2;
  size_t queue = 64;
  size_t queue_per_address = 8;
  // Attempts within `window` that cost nothing more; each further one doubles the wait before
  // the next (from 1 s up to `max_wait`).
  int free_per_email = 5;
  int free_per_address = 20;
  int free_signups_per_address = 20;
  base::Duration window = std::chrono::minutes(15);
  base::Duration max_wait = std::chrono::minutes(5);
  // Records kept per kind; the one whose last attempt is oldest goes first. Records whose last
  // attempt is older than `window` are dropped as soon as any attempt comes.
  size_t max_records = 100000;
};

class Passwords {
 public:
  // Whose derivation it is: a sign-in's check, or account work (a new hash, a check of the
  // current password before it is changed).
  enum class Work { kSignIn, kAccount };

  Passwords(base::Clock& clock, PasswordOptions options);
  ~Passwords();
  Passwords(const Passwords&) = delete;
  Passwords& operator=(const Passwords&) = delete;

  // A new hash of password, as account work of `address`; kErrBusy when its queue is full.
  Result<std::string> Hash(std::string_view password, std::string_view address);
  // Whether password matches stored. An empty or unreadable stored hash is checked against a
  // hash of nothing at the configured cost, so the answer (false) takes as long as any other.
  Result<bool> Check(std::string_view password, std::string_view stored, std::string_view address,
                     Work work = Work::kSignIn);

  // Lets a sign-in of this e-mail from this address in and counts it as failed: zero. When it
  // must wait, how long, and nothing is counted.
  base::Duration AdmitSignIn(std::string_view email, std::string_view address);
  // A sign-in let in was right: the e-mail's failures are forgotten, and the address's count of
  // it is given back (its earlier failures stay).
  void SignInSucceeded(std::string_view email, std::string_view address);
  // A sign-in let in was not tried (its derivation found no room): both counts are given back.
  void SignInNotTried(std::string_view email, std::string_view address);
  // The same for sign-ups, counted per address, whatever their outcome.
  base::Duration AdmitSignUp(std::string_view address);
  void SignUpNotTried(std::string_view address);

  // Records of sign-ins and sign-ups kept now.
  size_t RecordCount();

 private:
  struct Record {
    int count = 0;
    base::Time last{};
    base::Time until{};
    std::list<std::string>::iterator pos;  // in Records::order
  };
  struct Records {
    std::unordered_map<std::string, Record> map;
    std::list<std::string> order;  // keys, the oldest last attempt first
  };
  // Jobs waiting for a derivation thread: per address, the addresses served in turn.
  struct Queue {
    std::map<std::string, std::deque<std::function<void()>>, std::less<>> by_address;
    std::deque<std::string> turns;
    size_t waiting = 0;
  };

  Result<std::string> Run(Work work, std::string_view address, std::function<std::string()> fn);
  void Loop();
  // Under q_mu_: the next job, taking the queues in turn; false when none waits.
  bool NextLocked(std::function<void()>* job);
  // Under mu_.
  void SweepLocked(Records& records, base::Time now);
  base::Duration LeftLocked(Records& records, const std::string& key, base::Time now);
  void CountLocked(Records& records, const std::string& key, int free, base::Time now);
  void UncountLocked(Records& records, const std::string& key, int free);

  base::Clock& clock_;
  const PasswordOptions options_;
  std::string none_;  // the hash of nothing that stands in for a missing one

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  Queue queues_[2];        // guarded by q_mu_, by Work
  int next_queue_ = 0;     // guarded by q_mu_
  bool stopping_ = false;  // guarded by q_mu_
  std::vector<std::thread> threads_;

  std::mutex mu_;
  Records by_email_;    // guarded by mu_
  Records by_address_;  // guarded by mu_
  Records signups_;     // guarded by mu_
};

}  // namespace vantrel::controlserver
