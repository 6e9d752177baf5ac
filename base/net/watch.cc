#include "base/net/watch.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/net/socket.h"
#include "base/task.h"

namespace vantrel::base::net {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One epoll set and one thread for every watch. A watch registers the connection's own
// descriptor, one-shot, under an id; every epoll call and look at the socket runs inside the
// connection's guard (SocketConn::WithFd), so a Close meanwhile can never make the watcher act on
// a number that another socket has taken. A descriptor closed while watched leaves the epoll set
// by itself; its watch ends when cancelled.
class EpollWatcher final : public ConnWatcher {
  struct Entry;

 public:
  std::shared_ptr<Watch> Start(const std::shared_ptr<Conn>& conn, Callback fn,
                               std::chrono::nanoseconds timeout) override {
    return Arm(conn, std::move(fn), timeout, false);
  }

  std::shared_ptr<Watch> StartWritable(const std::shared_ptr<Conn>& conn, Callback fn,
                                       std::chrono::nanoseconds timeout) override {
    return Arm(conn, std::move(fn), timeout, true);
  }

  std::shared_ptr<Watch> StartPacket(const std::shared_ptr<PacketConn>& conn, Callback fn,
                                     std::chrono::nanoseconds timeout) override {
    return AddSocket(conn, &Entry::udp, std::move(fn), timeout);
  }

  std::shared_ptr<Watch> StartAccept(const std::shared_ptr<Listener>& listener, Callback fn,
                                     std::chrono::nanoseconds timeout) override {
    return AddSocket(listener, &Entry::listener, std::move(fn), timeout);
  }

  std::shared_ptr<Watch> StartDescriptor(int fd, Callback fn,
                                         std::chrono::nanoseconds timeout) override {
    if (fd < 0) return nullptr;
    Entry e;
    e.fd = fd;
    return Add(std::move(e), std::move(fn), timeout);
  }

  size_t Count() const override {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  std::shared_ptr<Watch> Arm(const std::shared_ptr<Conn>& conn, Callback fn,
                             std::chrono::nanoseconds timeout, bool writable) {
    auto sc = std::dynamic_pointer_cast<SocketConn>(conn);
    if (sc == nullptr && conn != nullptr) {
      // A wrapper holding no bytes of its own is as ready as the connection it wraps.
      std::shared_ptr<Conn> via = writable ? conn->WritableVia() : conn->WatchVia();
      if (via) return Arm(via, std::move(fn), timeout, writable);
    }
    if (sc == nullptr) return nullptr;
    Entry e;
    e.conn = std::move(sc);
    e.writable = writable;
    return Add(std::move(e), std::move(fn), timeout);
  }

  // A packet socket or listener of our own kind, in its slot of the entry; none for another kind.
  template <typename Own, typename Given>
  std::shared_ptr<Watch> AddSocket(const std::shared_ptr<Given>& given,
                                   std::shared_ptr<Own> Entry::*slot, Callback fn,
                                   std::chrono::nanoseconds timeout) {
    auto own = std::dynamic_pointer_cast<Own>(given);
    if (own == nullptr) return nullptr;
    Entry e;
    e.*slot = std::move(own);
    return Add(std::move(e), std::move(fn), timeout);
  }

  std::shared_ptr<Watch> Add(Entry entry, Callback fn, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    // Made with the first watch, and made again by a later one when the process was out of
    // descriptors then: a watcher that failed once must not stay broken for good.
    if (ep_ < 0 && !OpenLocked()) return nullptr;
    if (!thread_started_) {
      try {
        std::thread([this] { Loop(); }).detach();  // lives as long as the process
      } catch (const std::exception&) {
        return nullptr;  // no thread to be had now: the caller watches on a task of its own
      }
      thread_started_ = true;
    }
    const uint64_t id = next_id_++;
    bool added = false;
    entry.WithFd([&](int fd) {
      epoll_event ev{};
      // A peer that shut only its sending side still reads: a writer hears of a hang-up only
      // when the connection is gone (EPOLLHUP, EPOLLERR), which epoll reports unasked.
      ev.events = entry.writable ? EPOLLOUT : EPOLLIN;
      if (entry.conn) ev.events |= EPOLLRDHUP;
      ev.events |= EPOLLONESHOT;
      ev.data.u64 = id;
      added = epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
    });
    if (!added) return nullptr;  // closed already, or watched elsewhere: read on a task
    Entry& e = entries_[id];
    e = std::move(entry);
    e.fn = std::move(fn);
    if (timeout > std::chrono::nanoseconds::zero()) {
      e.timer = timers_.emplace(std::chrono::steady_clock::now() + timeout, id);
      e.has_timer = true;
    }
    // An earlier deadline than the loop sleeps towards: wake it to sleep less.
    if (e.has_timer && timers_.begin()->second == id) Wake();
    return std::make_shared<Handle>(this, id);
  }

  struct Entry {
    // One of the four: a stream connection, a packet socket, a listening socket, or a
    // descriptor its owner keeps open while it is watched.
    std::shared_ptr<SocketConn> conn;
    std::shared_ptr<UDPConn> udp;
    std::shared_ptr<SocketListener> listener;
    int fd = -1;
    bool WithFd(const std::function<void(int fd)>& fn) const {
      if (conn) return conn->WithFd(fn);
      if (udp) return udp->WithFd(fn);
      if (listener) return listener->WithFd(fn);
      fn(fd);
      return true;
    }
    Callback fn;
    bool writable = false;
    std::multimap<SteadyTime, uint64_t>::iterator timer;
    bool has_timer = false;
  };

  class Handle final : public Watch {
   public:
    Handle(EpollWatcher* w, uint64_t id) : w_(w), id_(id) {}
    ~Handle() override { Cancel(); }
    bool Cancel() override { return id_ != 0 && w_->Cancel(std::exchange(id_, 0)); }

   private:
    EpollWatcher* w_;
    uint64_t id_;
  };

  // Under mu_, before the loop runs: the epoll set with the wake-up descriptor in it.
  bool OpenLocked() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int wake = ep < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // ids start at 1
    if (wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      if (wake >= 0) close(wake);
      if (ep >= 0) close(ep);
      return false;
    }
    ep_ = ep;
    wake_ = wake;
    return true;
  }

  // Under mu_: drops the entry and takes its descriptor out of the set (a closed one is out
  // already).
  void Remove(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.WithFd([&](int fd) { epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); });
    if (it->second.has_timer) timers_.erase(it->second.timer);
    entries_.erase(it);
  }

  bool Cancel(uint64_t id) {
    std::unique_lock lk(mu_);
    if (entries_.contains(id)) {
      Remove(id);
      return true;
    }
    // Fired: wait until its callback has returned, unless this is that callback.
    if (running_ == id && std::this_thread::get_id() != loop_thread_) {
      done_cv_.wait(lk, [&] { return running_ != id; });
    }
    return false;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  // What a readable socket holds: bytes, or only the end of the stream (or an error); whether a
  // socket watched for room has it, or its peer went.
  static Event Classify(const Entry& e, uint32_t events) {
    if (e.writable) {
      return events & (EPOLLHUP | EPOLLERR) ? Event::kHangUp : Event::kWritable;
    }
    // A packet socket has no peer to hang up: a pending error (an ICMP report) is for its
    // reader to take, like a datagram.
    if (e.udp || e.listener || e.fd >= 0) return Event::kReadable;
    const SocketConn& conn = *e.conn;
    Event ev = Event::kHangUp;  // also for a connection closed meanwhile
    conn.WithFd([&](int fd) {
      char b;
      ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 ||
          (n < 0 && (errno == EAGAIN || errno == EINTR) && !(events & (EPOLLHUP | EPOLLERR)))) {
        ev = Event::kReadable;  // bytes, or a spurious wake-up the reader will find out about
      }
    });
    return ev;
  }

  void Fire(uint64_t id, Event ev, std::unique_lock<std::mutex>& lk) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Callback fn = std::move(it->second.fn);
    Remove(id);
    running_ = id;
    lk.unlock();
    try {
      fn(ev);
    } catch (const std::exception& e) {
      ReportTaskFailure("conn watcher", e.what());
    } catch (...) {
      ReportTaskFailure("conn watcher", "unknown exception");
    }
    lk.lock();
    running_ = 0;
    done_cv_.notify_all();
  }

  void Loop() {
    // Its own name, not that of the task whose watch started it.
    pthread_setname_np(pthread_self(), "conn watcher");
    {
      std::lock_guard lk(mu_);
      loop_thread_ = std::this_thread::get_id();
    }
    epoll_event events[64];
    while (true) {
      int wait_ms = -1;
      {
        std::lock_guard lk(mu_);
        if (!timers_.empty()) {
          auto left = timers_.begin()->first - std::chrono::steady_clock::now();
          wait_ms = static_cast<int>(
              std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
      }
      int n = epoll_wait(ep_, events, 64, wait_ms);
      if (n < 0 && errno != EINTR) return;
      std::unique_lock lk(mu_);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // cancelled while the event was on its way
        Fire(id, Classify(it->second, events[i].events), lk);
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        Fire(timers_.begin()->second, Event::kTimeout, lk);
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  bool thread_started_ = false;                  // guarded by mu_
  std::thread::id loop_thread_;                  // guarded by mu_
  uint64_t next_id_ = 1;                         // guarded by mu_
  uint64_t running_ = 0;                         // guarded by mu_: the callback running now
  std::unordered_map<uint64_t, Entry> entries_;  // guarded by mu_
  std::multimap<SteadyTime, uint64_t> timers_;   // guarded by mu_
};

}  // namespace

namespace {
// Never destroyed: its thread may outlive main. A forked child gets a fresh one, since the
// parent's thread does not run there.
std::atomic<EpollWatcher*> g_watcher{nullptr};
}  // namespace

ConnWatcher& ConnWatcher::Default() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_watcher.store(new EpollWatcher());
    pthread_atfork(nullptr, nullptr, [] { g_watcher.store(new EpollWatcher()); });
  });
  return *g_watcher.load();
}

// --- ParkingReader ------------------------------------------------------------------------------

ParkingReader::ParkingReader(std::string name, std::shared_ptr<PacketConn> conn, Turn turn,
                             std::function<void()> ended, Duration linger)
    : name_(std::move(name)),
      conn_(std::move(conn)),
      turn_(std::move(turn)),
      linger_(linger),
      source_(dynamic_cast<ReadinessSource*>(conn_.get())),
      socket_(std::dynamic_pointer_cast<UDPConn>(conn_) != nullptr),
      parkable_(socket_ || source_ != nullptr),
      park_(std::move(ended)) {}

ParkingReader::~ParkingReader() = default;

std::shared_ptr<ParkingReader> ParkingReader::New(std::string name,
                                                  std::shared_ptr<PacketConn> conn, Turn turn,
                                                  std::function<void()> ended, Duration linger) {
  return std::shared_ptr<ParkingReader>(new ParkingReader(
      std::move(name), std::move(conn), std::move(turn), std::move(ended), linger));
}

std::shared_ptr<ParkingReader> ParkingReader::Start(std::string name,
                                                    std::shared_ptr<PacketConn> conn, Turn turn,
                                                    std::function<void()> ended, Duration linger) {
  auto r = New(std::move(name), std::move(conn), std::move(turn), std::move(ended), linger);
  Go(r->name_, [r] { r->RunTurns(); });
  return r;
}

void ParkingReader::Begin() {
  if (!socket_) return;
  last_read_ = std::chrono::steady_clock::now();
  (void)conn_->SetReadDeadline(base::internal::RealNow() + linger_);
}

ParkingReader::After ParkingReader::Idle(const Error& err) {
  if (!socket_ || !Is(err, kErrDeadlineExceeded)) return After::kNotIdle;
  const auto quiet = std::chrono::steady_clock::now() - last_read_;
  if (quiet >= linger_) return After::kPark;
  // Datagrams came since the deadline was set: one more linger from the last of them. Moving
  // the deadline only when it passes keeps the reads themselves free of it.
  (void)conn_->SetReadDeadline(base::internal::RealNow() + (linger_ - quiet));
  return After::kReadOn;
}

void ParkingReader::RunTurns() {
  for (;;) {
    if (!turn_(*this)) break;
    // Held weakly: the watch belongs to the reader, and a reader dropped while parked cancels
    // it (its handle goes with it).
    auto weak = weak_from_this();
    const auto arm = park_.Park([&]() -> std::shared_ptr<ConnWatcher::Watch> {
      if (source_ != nullptr) {
        return source_->OnReadable([weak] {
          if (auto self = weak.lock()) self->Wake();
        });
      }
      return ConnWatcher::Default().StartPacket(conn_, [weak](ConnWatcher::Event) {
        if (auto self = weak.lock()) self->Wake();
      });
    });
    if (arm == internal::Parking::Arm::kStopped) break;
    // Closed meanwhile (the next read says so), readable already, or no watcher to be had: read
    // on here.
    if (arm == internal::Parking::Arm::kParked) return;
  }
  park_.End();
}

void ParkingReader::Wake() {
  if (!park_.Woken()) return;  // Stop took the watch and found it fired: the reading ended
  auto self = shared_from_this();
  Go(name_, [self] { self->RunTurns(); });
}

void ParkingReader::Stop() { park_.Stop(); }

bool ParkingReader::Parked() const { return park_.Parked(); }

// --- Parking ------------------------------------------------------------------------------------

namespace internal {

Parking::Arm Parking::Park(const std::function<std::shared_ptr<ConnWatcher::Watch>()>& start) {
  std::lock_guard lk(mu_);
  if (stopped_) return Arm::kStopped;
  watch_ = start();
  return watch_ != nullptr ? Arm::kParked : Arm::kNoWatch;
}

bool Parking::Woken() {
  {
    std::lock_guard lk(mu_);
    watch_.reset();
    if (!stopped_) return true;
  }
  End();
  return false;
}

void Parking::Stop() {
  std::shared_ptr<ConnWatcher::Watch> watch;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    watch = std::move(watch_);
    watch_.reset();
  }
  // Cancelled before it fired: no turn will come to end it.
  if (watch != nullptr && watch->Cancel()) End();
}

bool Parking::Unpark() {
  std::shared_ptr<ConnWatcher::Watch> watch;
  {
    std::lock_guard lk(mu_);
    watch = std::move(watch_);
    watch_.reset();
  }
  return watch != nullptr && watch->Cancel();
}

bool Parking::Parked() const {
  std::lock_guard lk(mu_);
  return watch_ != nullptr;
}

void Parking::End() {
  end_once_.Do([&] {
    if (ended_) ended_();
  });
}

}  // namespace internal

// --- ParkingAcceptor ----------------------------------------------------------------------------

ParkingAcceptor::ParkingAcceptor(std::string name, std::shared_ptr<Listener> listener,
                                 Accepted accepted, Failed failed, std::function<void()> ended)
    : name_(std::move(name)),
      listener_(std::move(listener)),
      accepted_(std::move(accepted)),
      failed_(std::move(failed)),
      socket_(dynamic_cast<SocketListener*>(listener_.get())),
      park_(std::move(ended)) {}

ParkingAcceptor::~ParkingAcceptor() = default;

std::shared_ptr<ParkingAcceptor> ParkingAcceptor::Start(std::string name,
                                                        std::shared_ptr<Listener> listener,
                                                        Accepted accepted, Failed failed,
                                                        std::function<void()> ended) {
  auto a = std::shared_ptr<ParkingAcceptor>(
      new ParkingAcceptor(std::move(name), std::move(listener), std::move(accepted),
                          std::move(failed), std::move(ended)));
  if (a->socket_ != nullptr) {
    // A close wakes a parked acceptor as a connection would: its next accept says so.
    std::weak_ptr<ParkingAcceptor> weak = a;
    a->socket_->OnClosed([weak] {
      // Taken out before it fired: a turn as the watch would have started.
      if (auto self = weak.lock(); self && self->park_.Unpark()) self->Wake();
    });
  }
  Go(a->name_, [a] { a->RunTurns(false); });
  return a;
}

bool ParkingAcceptor::Turn(bool wait) {
  for (;;) {
    std::optional<Result<std::shared_ptr<Conn>>> conn;
    if (socket_ != nullptr && !wait) {
      conn = socket_->AcceptNow();
      if (!conn) return true;  // none waits: park
    } else {
      conn = listener_->Accept();
      wait = false;
    }
    if (!*conn) {
      if (!failed_((*conn).error())) return false;
      continue;
    }
    accepted_(std::move(**conn));
  }
}

void ParkingAcceptor::RunTurns(bool wait) {
  for (;;) {
    if (!Turn(wait)) break;
    // Held weakly, as ParkingReader's: an acceptor dropped while parked cancels its watch.
    auto weak = weak_from_this();
    const auto arm = park_.Park([&] {
      return ConnWatcher::Default().StartAccept(listener_, [weak](ConnWatcher::Event) {
        if (auto self = weak.lock()) self->Wake();
      });
    });
    if (arm == internal::Parking::Arm::kStopped) break;
    if (arm == internal::Parking::Arm::kParked) return;
    // Closed meanwhile (the next accept says so) or no watcher to be had: wait here instead.
    wait = true;
  }
  park_.End();
}

void ParkingAcceptor::Wake() {
  if (!park_.Woken()) return;
  auto self = shared_from_this();
  Go(name_, [self] { self->RunTurns(false); });
}

void ParkingAcceptor::Stop() { park_.Stop(); }

bool ParkingAcceptor::Parked() const { return park_.Parked(); }

}  // namespace vantrel::base::net
