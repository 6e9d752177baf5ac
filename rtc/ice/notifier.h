// Delivery of the agent's events to its user: one queue per kind, drained in order by a task
// that exists only while its queue has items, so a handler never runs on the agent's task loop
// and may call back into the agent.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "base/task.h"

namespace vantrel::ice {

template <typename T>
class handlerNotifier : public std::enable_shared_from_this<handlerNotifier<T>> {
 public:
  static std::shared_ptr<handlerNotifier> New(std::function<void(const T&)> deliver) {
    return std::shared_ptr<handlerNotifier>(new handlerNotifier(std::move(deliver)));
  }

  // Queues an item; dropped once the notifier is closed. Never waits for a handler.
  void Enqueue(T item) {
    std::lock_guard lk(mu_);
    if (done_) return;
    items_.push_back(std::move(item));
    if (running_) return;
    running_ = true;
    notifiers_.Add(1);
    auto self = this->shared_from_this();
    base::Go("ice notifier", [self] { self->Drain(); });
  }

  // Stops taking items. Items queued before still reach the handler; with `graceful` the call
  // returns only once every draining task has emptied its queue.
  void Close(bool graceful) {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    if (graceful) notifiers_.Wait();
  }

 private:
  explicit handlerNotifier(std::function<void(const T&)> deliver) : deliver_(std::move(deliver)) {}

  void Drain() {
    for (;;) {
      T item;
      {
        std::lock_guard lk(mu_);
        if (items_.empty()) {
          // Cleared under the same lock as the emptiness test: an item that arrives now starts
          // a new task.
          running_ = false;
          break;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      // A handler that throws loses its own call only; the queue goes on.
      try {
        deliver_(item);
      } catch (...) {
      }
    }
    notifiers_.Done();
  }

  const std::function<void(const T&)> deliver_;
  std::mutex mu_;
  std::deque<T> items_;   // guarded by mu_
  bool running_ = false;  // guarded by mu_
  bool done_ = false;     // guarded by mu_
  base::WaitGroup notifiers_;
};

}  // namespace vantrel::ice
