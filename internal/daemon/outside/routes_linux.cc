// The route watcher: one rtnetlink socket on the route, address and link groups of both
// families, and a reader that turns whatever the kernel says into one pending message.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::outside {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

struct Watch {
  base::Fd sock;
  base::Fd wake;
  // The watcher's one read buffer. Not a thread_local: every thread of the process would carry
  // (and zero at its start) a block of static thread storage that size.
  std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
};

// Reads every datagram waiting; the number of kernel messages read, an overrun counting as one
// and a notice of a change this process made (its routes, the TUN's address) not at all.
// -1 when the socket failed for good.
int Drain(int fd, uint8_t* buf) {
  int count = 0;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, kReadBuffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return count;
      // The kernel had more to say than the socket could hold: something changed, and what
      // was lost is told by this one message as well as by any.
      if (errno == ENOBUFS) {
        ++count;
        continue;
      }
      return count > 0 ? count : -1;
    }
    // Only the kernel speaks for the kernel.
    if (from.nl_pid != 0) continue;
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      if (!plumbing::MadeHere(nh->nlmsg_pid)) ++count;
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<base::Chan<Notice>>> WatchRoutesWith(const base::Context& ctx,
                                                                  RouteWatchOptions options) {
  auto w = std::make_shared<Watch>();
  w->sock = base::Fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!w->sock.valid()) {
    return base::Fail(
        base::Errorf("outside: subscribing to routing changes: %w", base::Errno(errno)));
  }
  if (options.receive_buffer > 0) {
    (void)setsockopt(w->sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &options.receive_buffer,
                     sizeof options.receive_buffer);
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(w->sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Fail(
        base::Errorf("outside: subscribing to routing changes: %w", base::Errno(errno)));
  }
  for (int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR}) {
    if (setsockopt(w->sock.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
      // Closing the socket (as w goes) cancels the route subscription with it.
      return base::Fail(
          base::Errorf("outside: subscribing to interface changes: %w", base::Errno(errno)));
    }
  }
  w->wake = base::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->wake.valid()) {
    return base::Fail(
        base::Errorf("outside: subscribing to routing changes: %w", base::Errno(errno)));
  }

  auto queue = base::MakeChan<Notice>(1);
  auto stop = base::AfterFunc(ctx, [w] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(w->wake.get(), &one, sizeof one);
  });
  base::Go("outside: route watcher", [w, queue, ctx, stop, options = std::move(options)] {
    struct Unhook {
      const std::function<bool()>& stop;
      ~Unhook() { stop(); }
    } unhook{stop};
    if (options.hold && base::Select({base::OnSignal(*options.hold), base::OnDone(ctx)}) == 1) {
      return;
    }
    for (;;) {
      pollfd p[2] = {{w->sock.get(), POLLIN, 0}, {w->wake.get(), POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0 || ctx.Done().Raised()) return;
      if (p[0].revents == 0) continue;
      int read = Drain(w->sock.get(), w->buf.get());
      if (read < 0) return;
      if (read > 0) (void)queue->TrySend(Notice{});
      if (options.on_read) options.on_read(read);
    }
  });
  return queue;
}

base::Result<std::shared_ptr<base::Chan<Notice>>> WatchRoutes(const base::Context& ctx) {
  return WatchRoutesWith(ctx, {});
}

}  // namespace vantrel::outside
