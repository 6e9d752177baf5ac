#include "base/context.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace vantrel::base {
namespace internal {

// The state of one cancellable context. A node knows its parent (kept alive by it) and its live
// children (held weakly, so a child that is dropped without being cancelled still goes away; its
// destructor takes it off the parent's list). Never holds two nodes' locks at once.
class ContextNode : public std::enable_shared_from_this<ContextNode> {
 public:
  ContextNode(std::shared_ptr<ContextNode> parent, std::optional<Time> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  ~ContextNode() {
    if (timer_) timer_->Stop();
    if (parent_) parent_->RemoveChild(this);
  }

  static const std::shared_ptr<ContextNode>& Of(const Context& ctx) { return ctx.node_; }
  static Context Handle(std::shared_ptr<ContextNode> node) { return Context(std::move(node)); }

  const Signal& done() const { return done_; }

  size_t ChildCount() const {
    std::lock_guard lk(mu_);
    return children_.size();
  }
  const std::optional<Time>& deadline() const { return deadline_; }

  Error Err() const {
    if (!done_.Raised()) return Error();
    std::lock_guard lk(mu_);
    return err_;
  }

  Error Cause() const {
    if (!done_.Raised()) return Error();
    std::lock_guard lk(mu_);
    return cause_;
  }

  // Joins the parent's children, or is cancelled at once when the parent is already done.
  void Attach() {
    if (!parent_) return;
    std::unique_lock lk(parent_->mu_);
    if (parent_->err_) {
      Error err = parent_->err_;
      Error cause = parent_->cause_;
      lk.unlock();
      Cancel(false, err, cause);
      return;
    }
    parent_->children_[this] = weak_from_this();
  }

  void Cancel(bool detach, Error err, Error cause) {
    if (!cause) cause = err;
    std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children;
    std::unordered_map<AfterFuncEntry*, std::shared_ptr<AfterFuncEntry>> after_funcs;
    std::shared_ptr<Timer> timer;
    {
      std::unique_lock lk(mu_);
      if (err_) {
        // Another call won; like it, return only once every descendant is done. Propagation
        // runs no caller code and only goes down the tree, so this cannot wait on itself.
        lk.unlock();
        settled_.Wait();
        return;
      }
      err_ = err;
      cause_ = cause;
      done_.Raise();
      children.swap(children_);
      after_funcs.swap(after_funcs_);
      timer = std::move(timer_);
    }
    if (timer) timer->Stop();
    for (auto& [ptr, weak] : children) {
      if (auto child = weak.lock()) child->Cancel(false, err, cause);
    }
    for (auto& [ptr, entry] : after_funcs) {
      if (!entry->claimed.exchange(true)) RunTask(std::move(entry->fn));
    }
    settled_.Raise();
    if (detach && parent_) parent_->RemoveChild(this);
  }

  void ArmDeadline(Clock& clock, Duration d, Error cause) {
    std::weak_ptr<ContextNode> weak = weak_from_this();
    std::shared_ptr<Timer> timer = clock.AfterFunc(d, [weak, cause] {
      if (auto node = weak.lock()) node->Cancel(true, kDeadlineExceeded, cause);
    });
    std::unique_lock lk(mu_);
    if (err_) {
      lk.unlock();
      timer->Stop();
      return;
    }
    timer_ = std::move(timer);
  }

  std::function<bool()> AddAfterFunc(std::function<void()> fn) {
    auto entry = std::make_shared<AfterFuncEntry>();
    entry->fn = std::move(fn);
    bool registered = false;
    {
      std::lock_guard lk(mu_);
      if (!err_) {
        after_funcs_[entry.get()] = entry;
        registered = true;
      }
    }
    if (!registered) {
      entry->claimed.store(true);
      RunTask(std::move(entry->fn));
      return [] { return false; };
    }
    std::weak_ptr<ContextNode> weak = weak_from_this();
    return [weak, entry] {
      if (entry->claimed.exchange(true)) return false;
      if (auto node = weak.lock()) node->RemoveAfterFunc(entry.get());
      return true;
    };
  }

 private:
  struct AfterFuncEntry {
    std::atomic<bool> claimed{false};  // by whoever runs fn or stops it first
    std::function<void()> fn;
  };

  void RemoveChild(ContextNode* child) {
    std::lock_guard lk(mu_);
    children_.erase(child);
  }

  void RemoveAfterFunc(AfterFuncEntry* entry) {
    std::shared_ptr<AfterFuncEntry> removed;  // destroyed after unlocking: fn may own anything
    std::lock_guard lk(mu_);
    auto it = after_funcs_.find(entry);
    if (it == after_funcs_.end()) return;
    removed = std::move(it->second);
    after_funcs_.erase(it);
  }

  const std::shared_ptr<ContextNode> parent_;
  const std::optional<Time> deadline_;  // the node's own or inherited deadline
  Signal done_;
  Signal settled_;  // raised once a cancellation has reached every descendant

  mutable std::mutex mu_;
  Error err_;    // guarded by mu_; set once, before done_ is raised
  Error cause_;  // guarded by mu_
  std::unordered_map<ContextNode*, std::weak_ptr<ContextNode>> children_;             // mu_
  std::unordered_map<AfterFuncEntry*, std::shared_ptr<AfterFuncEntry>> after_funcs_;  // mu_
  std::shared_ptr<Timer> timer_;                                                      // mu_
};

size_t ChildCount(const Context& ctx) {
  const auto& node = ContextNode::Of(ctx);
  return node ? node->ChildCount() : 0;
}

}  // namespace internal

using internal::ContextNode;

namespace {

std::shared_ptr<ContextNode> NewNode(const Context& parent, std::optional<Time> deadline) {
  auto node = std::make_shared<ContextNode>(ContextNode::Of(parent), deadline);
  node->Attach();
  return node;
}

CancelFunc CancelOf(const std::shared_ptr<ContextNode>& node) {
  return [node] { node->Cancel(true, kCanceled, Error()); };
}

}  // namespace

const Signal& Context::Done() const {
  if (node_) return node_->done();
  static const Signal* never = new Signal;
  return *never;
}

Error Context::Err() const { return node_ ? node_->Err() : Error(); }

std::optional<Time> Context::Deadline() const { return node_ ? node_->deadline() : std::nullopt; }

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewNode(parent, parent.Deadline());
  return {ContextNode::Handle(node), CancelOf(node)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = NewNode(parent, parent.Deadline());
  return {ContextNode::Handle(node),
          [node](Error cause) { node->Cancel(true, kCanceled, std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Time deadline, Error cause,
                                                 Clock& clock) {
  if (std::optional<Time> current = parent.Deadline(); current && *current < deadline) {
    return WithCancel(parent);
  }
  auto node = NewNode(parent, deadline);
  const Duration left = clock.Until(deadline);
  if (left <= Duration::zero()) {
    node->Cancel(true, kDeadlineExceeded, cause);
  } else {
    node->ArmDeadline(clock, left, cause);
  }
  return {ContextNode::Handle(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  return WithDeadlineCause(parent, deadline, Error(), clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadlineCause(parent, internal::AddSaturating(clock.Now(), timeout), Error(), clock);
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause, Clock& clock) {
  return WithDeadlineCause(parent, internal::AddSaturating(clock.Now(), timeout), std::move(cause),
                           clock);
}

Context WithoutCancel(const Context&) { return Context(); }

Error Cause(const Context& ctx) { return ctx.node_ ? ctx.node_->Cause() : Error(); }

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  if (ctx.node_) return ctx.node_->AddAfterFunc(std::move(fn));
  // A context that is never done never runs fn; stopping succeeds once.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  return [stopped] { return !stopped->exchange(true); };
}

}  // namespace vantrel::base
