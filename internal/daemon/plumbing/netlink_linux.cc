#include "internal/daemon/plumbing/netlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include "base/syscall_error.h"

namespace vantrel::plumbing::nl {
namespace {

// The kernel answers inside the send or the receive that asks; this only keeps a thread from
// hanging on a kernel that never does.
constexpr int kAnswerWaitSeconds = 10;
// A dump that the table's changes tore is read again this many times before it is taken.
constexpr int kDumpTries = 3;

// The port ids the kernel gave this process's recent sockets: its notices of a change carry the
// id of the socket that asked for it. A change is told to the watchers while it is made, so the
// last few ids are enough; an id is kept after its socket closes.
struct ownPorts {
  std::mutex mu;
  std::array<uint32_t, 64> ids{};
  size_t next = 0;
  size_t used = 0;

  void add(uint32_t id) {
    std::lock_guard lk(mu);
    if (std::find(ids.begin(), ids.begin() + used, id) != ids.begin() + used) return;
    ids[next] = id;
    next = (next + 1) % ids.size();
    used = std::min(used + 1, ids.size());
  }
  bool has(uint32_t id) {
    std::lock_guard lk(mu);
    return std::find(ids.begin(), ids.begin() + used, id) != ids.begin() + used;
  }
};

ownPorts& Ports() {
  static ownPorts* p = new ownPorts;
  return *p;
}

}  // namespace

bool MadeHere(uint32_t port_id) { return port_id != 0 && Ports().has(port_id); }

}  // namespace vantrel::plumbing::nl

namespace vantrel::plumbing {

bool MadeHere(uint32_t port_id) { return nl::MadeHere(port_id); }

}  // namespace vantrel::plumbing

namespace vantrel::plumbing::nl {

Request::Request(uint16_t type, uint16_t flags) {
  buf_.resize(NLMSG_HDRLEN);
  nlmsghdr* nh = Head();
  nh->nlmsg_len = NLMSG_HDRLEN;
  nh->nlmsg_type = type;
  nh->nlmsg_flags = flags | NLM_F_REQUEST;
}

size_t Request::Grow(size_t len) {
  size_t at = NLMSG_ALIGN(buf_.size());
  buf_.resize(at + NLMSG_ALIGN(len), 0);
  Head()->nlmsg_len = static_cast<uint32_t>(buf_.size());
  return at;
}

void Request::Attr(uint16_t type, const void* data, size_t len) {
  size_t at = Grow(RTA_LENGTH(len));
  auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
  rta->rta_type = type;
  rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  if (len > 0) std::memcpy(RTA_DATA(rta), data, len);
}

void Request::AttrString(uint16_t type, std::string_view s) {
  std::vector<char> z(s.begin(), s.end());
  z.push_back('\0');
  Attr(type, z.data(), z.size());
}

void Request::AttrIP(uint16_t type, const base::net::IP& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    Attr(type, b.data(), b.size());
  } else {
    Attr(type, ip.Bytes16().data(), 16);
  }
}

Attrs::Attrs(const nlmsghdr* nh, size_t header_len) {
  size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header_len));
  if (nh->nlmsg_len <= start) return;
  Read(reinterpret_cast<const uint8_t*>(nh) + start, nh->nlmsg_len - start);
}

Attrs::Attrs(std::span<const uint8_t> nested) { Read(nested.data(), nested.size()); }

void Attrs::Read(const uint8_t* data, size_t len) {
  auto* rta = reinterpret_cast<const rtattr*>(data);
  int left = static_cast<int>(len);
  for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
    // The nested flag and the byte-order flag ride in the type's top bits.
    uint16_t type = rta->rta_type & NLA_TYPE_MASK;
    if (type >= by_type_.size()) by_type_.resize(type + 1);
    by_type_[type] = {static_cast<const uint8_t*>(RTA_DATA(rta)), RTA_PAYLOAD(rta)};
  }
}

std::span<const uint8_t> Attrs::Get(uint16_t type) const {
  return type < by_type_.size() ? by_type_[type] : std::span<const uint8_t>();
}

uint32_t Attrs::U32(uint16_t type, uint32_t fallback) const {
  std::span<const uint8_t> a = Get(type);
  if (a.size() < 4) return fallback;
  uint32_t v;
  std::memcpy(&v, a.data(), 4);
  return v;
}

base::net::IP Attrs::Address(uint16_t type, int family) const {
  std::span<const uint8_t> a = Get(type);
  if (family == AF_INET && a.size() >= 4) return base::net::IP::V4(a[0], a[1], a[2], a[3]);
  if (family == AF_INET6 && a.size() >= 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), a.data(), 16);
    return base::net::IP::V6(b);
  }
  return {};
}

base::Result<Socket> Socket::Open(int protocol) {
  base::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd.valid()) return base::Fail(base::Errno(errno));
  timeval tv{kAnswerWaitSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Refusals then carry only our header, not the whole request back.
  int one = 1;
  ::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // The port is taken and recorded before the first request leaves: the kernel tells the
  // watchers of a change inside the send that asks for it, and a watcher reading that notice
  // before the port was recorded would take the change for another program's.
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return base::Fail(base::Errno(errno));
  }
  socklen_t len = sizeof self;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return base::Fail(base::Errno(errno));
  }
  Ports().add(self.nl_pid);
  return Socket(std::move(fd), self.nl_pid);
}

base::Error Socket::Call(Request& req, const std::function<void(const nlmsghdr*)>& each) {
  return Exchange(req, false, each);
}

base::Error Socket::Dump(Request& req, const std::function<void(const nlmsghdr*)>& each) {
  // A dump torn by a change of the table is read again, so the answers are delivered only
  // once a whole one is in.
  std::vector<std::vector<uint8_t>> kept;
  for (int attempt = 1;; ++attempt) {
    kept.clear();
    bool torn = false;
    base::Error err = Exchange(req, true, [&](const nlmsghdr* nh) {
      if (nh->nlmsg_flags & NLM_F_DUMP_INTR) torn = true;
      auto* b = reinterpret_cast<const uint8_t*>(nh);
      kept.emplace_back(b, b + nh->nlmsg_len);
    });
    if (err) return err;
    if (!torn || attempt == kDumpTries) break;
  }
  for (const auto& m : kept) each(reinterpret_cast<const nlmsghdr*>(m.data()));
  return {};
}

base::Error Socket::Exchange(Request& req, bool dump,
                             const std::function<void(const nlmsghdr*)>& each) {
  nlmsghdr* head = req.Head();
  head->nlmsg_flags |= dump ? NLM_F_DUMP : NLM_F_ACK;
  head->nlmsg_seq = ++seq_;
  const uint32_t seq = head->nlmsg_seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::span<const uint8_t> bytes = req.Bytes();
  while (::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) < 0) {
    if (errno != EINTR) return base::Errno(errno);
  }

  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    if (static_cast<size_t>(n) > buf.size()) {
      buf.resize(static_cast<size_t>(n));
      continue;
    }
    n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    // Only the kernel speaks for the kernel.
    if (from.nl_pid != 0) continue;
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_seq != seq) continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = Payload<nlmsgerr>(nh);
        if (e == nullptr) return base::Errno(EBADMSG);
        if (e->error == 0) return {};
        return base::Errno(-e->error);
      }
      if (nh->nlmsg_type == NLMSG_DONE) {
        if (!dump) continue;
        const auto* code = Payload<int>(nh);
        if (code != nullptr && *code < 0) return base::Errno(-*code);
        return {};
      }
      if (nh->nlmsg_type == NLMSG_NOOP) continue;
      if (each) each(nh);
    }
  }
}

}  // namespace vantrel::plumbing::nl
