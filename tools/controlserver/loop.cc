#include "tools/controlserver/loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"

namespace vantrel::controlserver {

namespace {

// Bytes read from one socket before the loop looks at the others.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReadRounds = 4;
// An outbox that has drained gives its memory back once it had grown past this.
constexpr size_t kKeepCapacity = 4096;

constexpr uint64_t kWakeId = 0;

}  // namespace

struct LoopSocket::Loop {
  int ep = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<size_t>* count = nullptr;

  std::mutex mu;  // guards tasks and stopping
  std::vector<std::function<void()>> tasks;
  bool stopping = false;

  // The loop's thread only.
  std::unordered_map<uint64_t, std::shared_ptr<LoopSocket>> socks;
  std::vector<char> scratch = std::vector<char>(kReadChunk);

  // False once the loop is stopping: the task will not run.
  bool Post(std::function<void()> fn) {
    bool kick;
    {
      std::lock_guard lk(mu);
      if (stopping) return false;
      kick = tasks.empty();
      tasks.push_back(std::move(fn));
    }
    if (kick) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
    return true;
  }

  void Run() {
    epoll_event evs[256];
    bool ending = false;
    while (!ending) {
      int n = epoll_wait(ep, evs, 256, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = evs[i].data.u64;
        if (id == kWakeId) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof v);
          std::vector<std::function<void()>> run;
          {
            std::lock_guard lk(mu);
            run.swap(tasks);
            ending = stopping;
          }
          for (auto& fn : run) fn();
          continue;
        }
        auto it = socks.find(id);
        if (it == socks.end()) continue;  // ended earlier in this batch
        std::shared_ptr<LoopSocket> s = it->second;
        const uint32_t ev = evs[i].events;
        if (ev & EPOLLOUT) s->Flush();
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->ReadIn(scratch);
      }
    }
    // Stopping: every socket ends here, on its own loop.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      run.swap(tasks);
    }
    for (auto& fn : run) fn();
    while (!socks.empty()) socks.begin()->second->CloseFd();
  }
};

LoopSocket::~LoopSocket() {
  // A socket that never reached its loop (or whose loop stopped first) still owns its descriptor.
  if (fd_ >= 0) ::close(fd_);
}

LoopSocket::Sent LoopSocket::SendText(std::string_view text) {
  std::string frame = EncodeFrame(kOpText, text);
  std::lock_guard lk(mu_);
  if (gone_ || close_queued_ || drop_posted_) return Sent::kClosed;
  if (!QueueLocked(frame, true, true)) {
    PostDropLocked();
    return Sent::kOverflow;
  }
  return Sent::kQueued;
}

void LoopSocket::Close(int code, std::string_view reason) {
  std::lock_guard lk(mu_);
  if (gone_ || close_queued_ || drop_posted_) return;
  close_queued_ = true;
  close_at_ = clock_->Now();
  (void)QueueLocked(EncodeFrame(kOpClose, ClosePayload(code, reason)), false, true);
}

void LoopSocket::Drop() {
  std::lock_guard lk(mu_);
  PostDropLocked();
}

void LoopSocket::PostDropLocked() {
  if (gone_ || drop_posted_ || loop_ == nullptr) return;
  drop_posted_ = true;
  std::weak_ptr<LoopSocket> weak = weak_from_this();
  // A stopping loop ends every socket itself.
  (void)loop_->Post([weak] {
    if (auto s = weak.lock()) s->CloseFd();
  });
}

void LoopSocket::Resume() {
  Loop* loop;
  {
    std::lock_guard lk(mu_);
    if (gone_ || loop_ == nullptr) return;
    loop = loop_;
  }
  std::weak_ptr<LoopSocket> weak = weak_from_this();
  (void)loop->Post([weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu_);
      if (s->gone_) return;
      s->paused_ = false;
      s->UpdateEventsLocked();
    }
    // Messages that came with the one that paused reading are waiting in the reader.
    (void)s->Parse();
  });
}

LoopSocket::Backlog LoopSocket::Pending() const {
  std::lock_guard lk(mu_);
  return Backlog{out_.size() - out_off_, out_since_, close_at_, gone_};
}

bool LoopSocket::QueueLocked(std::string_view bytes, bool bounded, bool seal) {
  if (gone_) return true;
  std::string sealed;
  if (cipher_ && seal) {
    if (cipher_->Seal(bytes, &sealed)) {
      PostDropLocked();
      return true;
    }
    bytes = sealed;
  }
  size_t pending = out_.size() - out_off_;
  if (bounded && pending + bytes.size() > outbox_limit_) return false;
  if (pending == 0 && fd_ >= 0) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The connection is broken; the reading side ends it.
        PostDropLocked();
        return true;
      }
      break;
    }
    if (bytes.empty()) return true;
    out_.clear();
    out_off_ = 0;
    out_since_ = clock_->Now();
  }
  out_.append(bytes);
  UpdateEventsLocked();
  return true;
}

void LoopSocket::UpdateEventsLocked() {
  if (fd_ < 0 || gone_) return;
  uint32_t want = paused_ ? 0 : (EPOLLIN | EPOLLRDHUP);
  if (out_.size() > out_off_) want |= EPOLLOUT;
  if (want == events_) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = id_;
  if (epoll_ctl(loop_->ep, EPOLL_CTL_MOD, fd_, &ev) == 0) events_ = want;
}

void LoopSocket::Flush() {
  std::lock_guard lk(mu_);
  if (fd_ < 0 || gone_) return;
  while (out_off_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_off_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      PostDropLocked();
      return;
    }
    break;
  }
  if (out_off_ == out_.size()) {
    out_off_ = 0;
    out_since_ = {};
    if (out_.capacity() > kKeepCapacity) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
  } else if (out_off_ > out_.size() / 2) {
    out_.erase(0, out_off_);
    out_off_ = 0;
  }
  UpdateEventsLocked();
}

void LoopSocket::ReadIn(std::vector<char>& scratch) {
  for (int round = 0; round < kReadRounds; ++round) {
    bool paused;
    {
      std::lock_guard lk(mu_);
      if (gone_) return;
      paused = paused_;
    }
    if (paused) {
      // Only a hang-up or an error wakes a paused socket: look whether the peer is gone.
      char b;
      ssize_t p = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (p == 0 || (p < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        CloseFd();
      }
      return;
    }
    ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n == 0) {
      CloseFd();
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      CloseFd();
      return;
    }
    std::string_view got(scratch.data(), static_cast<size_t>(n));
    std::string plain;
    bool broken = false;
    {
      std::lock_guard lk(mu_);
      if (cipher_) {
        std::string reply;
        broken = static_cast<bool>(cipher_->Open(got, &plain, &reply));
        if (!broken && !reply.empty()) (void)QueueLocked(reply, false, false);
        got = plain;
      }
    }
    if (broken) {
      CloseFd();
      return;
    }
    reader_->Append(got);
    OnHeard();
    if (!Parse()) return;
    if (static_cast<size_t>(n) < scratch.size()) return;
  }
}

bool LoopSocket::Parse() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (gone_ || paused_) return false;
    }
    std::optional<FrameEvent> ev = reader_->Next();
    if (!ev) {
      reader_->Trim();
      return true;
    }
    switch (ev->kind) {
      case FrameEvent::kMessage: {
        bool closing;
        {
          std::lock_guard lk(mu_);
          closing = close_queued_;
        }
        if (closing) break;  // after our close frame, data is dropped
        if (!OnMessage(std::move(ev->data))) {
          std::lock_guard lk(mu_);
          if (!gone_) {
            paused_ = true;
            UpdateEventsLocked();
          }
          return false;
        }
        break;
      }
      case FrameEvent::kPing: {
        std::lock_guard lk(mu_);
        if (close_queued_) break;  // nothing may follow our close frame
        if (!QueueLocked(EncodeFrame(kOpPong, ev->data), true, true)) PostDropLocked();
        break;
      }
      case FrameEvent::kPong:
        break;
      case FrameEvent::kClose: {
        {
          std::lock_guard lk(mu_);
          if (!close_queued_) {
            close_queued_ = true;
            // The echo carries the code alone, as the peer's frame had it.
            std::string code;
            if (ev->code != 1005) code = ClosePayload(ev->code, "");
            (void)QueueLocked(EncodeFrame(kOpClose, code), false, true);
          }
        }
        CloseFd();
        return false;
      }
      case FrameEvent::kFail: {
        {
          std::lock_guard lk(mu_);
          if (!close_queued_) {
            close_queued_ = true;
            (void)QueueLocked(EncodeFrame(kOpClose, ClosePayload(ev->code, ev->data)), false, true);
          }
        }
        CloseFd();
        return false;
      }
    }
  }
}

void LoopSocket::CloseFd() {
  {
    std::lock_guard lk(mu_);
    if (gone_) return;
    gone_ = true;
    if (fd_ >= 0) {
      epoll_ctl(loop_->ep, EPOLL_CTL_DEL, fd_, nullptr);
      ::close(fd_);
      fd_ = -1;
    }
    std::string().swap(out_);
    out_off_ = 0;
    out_since_ = {};
    cipher_.reset();
  }
  reader_.reset();
  Loop* loop = loop_;
  // Keeps this object alive through OnGone once the table lets go of it.
  std::shared_ptr<LoopSocket> self = shared_from_this();
  if (loop->socks.erase(id_) > 0) loop->count->fetch_sub(1);
  OnGone();
}

// --- Loops ------------------------------------------------------------------------------------

Loops::Loops(base::Clock& clock, Options options) : clock_(clock), options_(options) {}

Loops::~Loops() { Stop(); }

base::Error Loops::Start() {
  std::lock_guard lk(mu_);
  if (started_) return {};
  int threads = std::max(1, options_.threads);
  for (int i = 0; i < threads; ++i) {
    auto loop = std::make_unique<LoopSocket::Loop>();
    loop->count = &count_;
    loop->ep = epoll_create1(EPOLL_CLOEXEC);
    loop->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (loop->ep < 0 || loop->wake < 0) {
      int code = errno;
      if (loop->ep >= 0) ::close(loop->ep);
      if (loop->wake >= 0) ::close(loop->wake);
      return base::Errorf("signaling loop: %w", base::Errno(code));
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake, &ev);
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    LoopSocket::Loop* l = loop.get();
    l->thread = std::thread([l] { l->Run(); });
  }
  started_ = true;
  return {};
}

void Loops::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  for (auto& loop : loops_) {
    {
      std::lock_guard lk(loop->mu);
      loop->stopping = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(loop->wake, &one, sizeof one);
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    ::close(loop->ep);
    ::close(loop->wake);
  }
}

bool Loops::Attach(const std::shared_ptr<LoopSocket>& s, int fd, std::string first_out,
                   std::string read_ahead, std::unique_ptr<Cipher> cipher) {
  LoopSocket::Loop* loop = nullptr;
  {
    std::lock_guard lk(mu_);
    if (started_ && !stopped_) loop = loops_[next_++ % loops_.size()].get();
  }
  {
    std::lock_guard lk(s->mu_);
    s->loop_ = loop;
    s->clock_ = &clock_;
    s->outbox_limit_ = options_.outbox_limit;
    s->id_ = ids_++;
    s->fd_ = fd;
    s->cipher_ = std::move(cipher);
    s->reader_ = std::make_unique<FrameReader>(options_.message_limit);
    if (loop == nullptr) s->gone_ = true;
  }
  if (loop == nullptr) return false;
  count_.fetch_add(1);
  // Tasks of one loop run in order, so a Drop posted after this finds the socket in place.
  bool posted = loop->Post([loop, s, first = std::move(first_out),
                            ahead = std::move(read_ahead)] {
    bool added;
    {
      std::lock_guard lk(s->mu_);
      if (s->gone_) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = s->id_;
      added = epoll_ctl(loop->ep, EPOLL_CTL_ADD, s->fd_, &ev) == 0;
      if (added) {
        s->events_ = ev.events;
        loop->socks.emplace(s->id_, s);
        (void)s->QueueLocked(first, false, true);
        s->UpdateEventsLocked();
      } else {
        ::close(s->fd_);
        s->fd_ = -1;
        s->gone_ = true;
        loop->count->fetch_sub(1);
      }
    }
    if (!added) {
      s->OnGone();  // it never began; its owner hears of its end all the same
      return;
    }
    if (!ahead.empty()) {
      s->reader_->Append(ahead);
      (void)s->Parse();
    }
  });
  if (!posted) {
    std::lock_guard lk(s->mu_);
    s->gone_ = true;
    count_.fetch_sub(1);
    return false;
  }
  return true;
}

}  // namespace vantrel::controlserver
