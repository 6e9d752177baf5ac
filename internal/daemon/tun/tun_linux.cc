// The TUN device on Linux: /dev/net/tun with IFF_TUN|IFF_NO_PI|IFF_VNET_HDR on a non-blocking
// descriptor, an eventfd as the close event, and poll as the wait.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/daemon/tun/tun.h"
#include "netstack/ip.h"
#include "netstack/offload.h"
#include "netstack/tcp.h"

namespace vantrel::tun {

namespace {

// The largest packet the kernel hands a TUN reader: its MTU is at most this, and so is a
// segment that stands for several.
constexpr size_t kMaxPacket = 65535;

// The kernel's interface (linux/if_tun.h and linux/virtio_net.h), for headers that predate USO
// or that do not build as C++.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
constexpr uint8_t kHdrNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kHdrDataValid = 2;  // VIRTIO_NET_HDR_F_DATA_VALID
constexpr uint8_t kGSONone = 0, kGSOTCPv4 = 1, kGSOTCPv6 = 4, kGSOECN = 0x80;

// What TUNSETOFFLOAD is tried with, best first: the kernel refuses flags it does not know
// (USO came in 6.2), and TSO needs the checksum offload.
struct OffloadTry {
  unsigned flags;
  netstack::Offloads gives;
};
constexpr OffloadTry kOffloadTries[] = {
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6,
     {.csum = true, .tso = true, .uso = true}},
    {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, {.csum = true, .tso = true}},
    {TUN_F_CSUM, {.csum = true}},
};

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class Patient {
 public:
  virtual ~Patient() = default;
  virtual void SetPatience(Patience p) = 0;
};

base::Error AccessDenied(int code) {
  return base::Errorf(
      "a TUN adapter can only be created or opened by a process with the capability "
      "CAP_NET_ADMIN, whether or not the driver is already installed: %w",
      base::Errno(code));
}

bool HandleAnswers(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// A socket for the interface requests (flags, MTU, queue length).
class CtlSocket {
 public:
  CtlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~CtlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  CtlSocket(const CtlSocket&) = delete;
  CtlSocket& operator=(const CtlSocket&) = delete;

  // The request's errno, or 0.
  int Ioctl(unsigned long req, ifreq& ifr) const {
    if (fd_ < 0) return EBADF;
    return ::ioctl(fd_, req, &ifr) < 0 ? errno : 0;
  }

 private:
  int fd_;
};

ifreq Request(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return ifr;
}

// What the kernel's sysctl file for IPv6 on the interface says: "0" allows it. Where IPv6 is
// off in the whole kernel the file is absent, and there is nothing to allow.
base::Error AllowIPv6(const std::string& name) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("allowing IPv6: %w", base::Errno(errno));
  }
  const ssize_t n = ::write(fd, "0\n", 2);
  const int code = errno;
  ::close(fd);
  if (n < 0) return base::Errorf("allowing IPv6: %w", base::Errno(code));
  return {};
}

// The link's settings before it goes up: the MTU, the kernel's queue toward us (in packets of
// that MTU, as near the 8 MiB as the kernel allows), IPv6 allowed, and then up.
base::Error StartLink(const std::string& name) {
  CtlSocket ctl;
  ifreq ifr = Request(name);
  ifr.ifr_mtu = static_cast<int>(kMTU);
  if (int e = ctl.Ioctl(SIOCSIFMTU, ifr)) return base::Errorf("setting the MTU: %w", base::Errno(e));
  ifr = Request(name);
  ifr.ifr_qlen = static_cast<int>(std::max<uint32_t>(kQueueBytes / kMTU, 1000));
  (void)ctl.Ioctl(SIOCSIFTXQLEN, ifr);  // a smaller queue only drops sooner
  if (base::Error e = AllowIPv6(name)) return e;
  ifr = Request(name);
  if (int e = ctl.Ioctl(SIOCGIFFLAGS, ifr)) {
    return base::Errorf("reading the link's flags: %w", base::Errno(e));
  }
  ifr.ifr_flags |= IFF_UP;
  if (int e = ctl.Ioctl(SIOCSIFFLAGS, ifr)) {
    return base::Errorf("bringing the link up: %w", base::Errno(e));
  }
  return {};
}

class LinuxDevice final : public Device, public Patient {
 public:
  LinuxDevice(int fd, int close_fd, std::string name, internal::Hooks hooks, bool vnet)
      : fd_(fd),
        close_fd_(close_fd),
        name_(std::move(name)),
        hooks_(std::move(hooks)),
        vnet_(vnet) {
    if (!hooks_.poll) hooks_.poll = [](pollfd* f, unsigned long n, int t) { return ::poll(f, n, t); };
    if (!hooks_.set_offload) {
      hooks_.set_offload = [](int fd, unsigned flags) {
        return ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(flags)) < 0 ? errno : 0;
      };
    }
  }
  ~LinuxDevice() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  std::array<uint8_t, 16> GUID() const override { return AdapterGUID(name_); }

  uint32_t MTU() const override {
    CtlSocket ctl;
    ifreq ifr = Request(name_);
    if (ctl.Ioctl(SIOCGIFMTU, ifr) != 0 || ifr.ifr_mtu <= 0) return 0;
    return static_cast<uint32_t>(ifr.ifr_mtu);
  }

  void SetPatience(Patience p) override {
    std::lock_guard lock(patience_mu_);
    patience_ = std::move(p);
  }

  netstack::Offloads EnableOffloads(const netstack::Offloads& want) override {
    Use use(*this);
    if (!use || !vnet_ || !want.csum) return {};
    for (const OffloadTry& t : kOffloadTries) {
      if ((t.gives.tso && !want.tso) || (t.gives.uso && !want.uso)) continue;
      if (hooks_.set_offload(fd_, t.flags) == 0) return t.gives;
    }
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    Use use(*this);
    if (!use) return base::Fail(ErrClosed);
    for (;;) {
      auto r = ReadOnce(buf, nullptr);
      if (!r || *r > 0) return r;
      bool gone = false;
      if (base::Error e = Wait(-1, &gone)) return base::Fail(std::move(e));
      if (gone) return base::Fail(ErrClosed);
    }
  }

  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) override {
    Use use(*this);
    if (!use) return base::Fail(ErrClosed);
    return ReadOnce(buf, nullptr);
  }

  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf, netstack::PacketMeta& meta) override {
    Use use(*this);
    meta = {};
    if (!use) return base::Fail(ErrClosed);
    // The driver's buffers hold the longest packet the kernel sends with the offloads on; one
    // longer still (a link whose GSO size someone raised) is lost, not the end of the stack.
    for (;;) {
      bool too_long = false;
      auto r = ReadOnce(buf, &meta, &too_long);
      if (!too_long) return r;
    }
  }

  base::Error WaitReadable(int wake) override {
    Use use(*this);
    if (!use) return ErrClosed;
    bool gone = false;
    if (base::Error e = Wait(wake, &gone)) return e;
    return gone ? ErrClosed : base::Error{};
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    return Write(packet, netstack::PacketMeta{});
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet,
                             const netstack::PacketMeta& meta) override {
    Use use(*this);
    if (!use) return base::Fail(ErrClosed);
    if (packet.empty()) return size_t{0};
    // Without the header there is nothing to tell the far end: what meta asks is done here.
    if (!vnet_ && !meta.Plain()) return netstack::PacketDevice::Write(packet, meta);
    uint8_t hdr[internal::kVnetHeader];
    if (vnet_ && !internal::EncodeVnetHeader(packet, meta, hdr)) {
      return base::Fail(base::Errorf("tun: %s: a packet the offloads cannot describe", name_));
    }
    iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      const ssize_t n = vnet_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return packet.size();
      const int code = errno;
      switch (code) {
        case EINTR:
          continue;
        case EAGAIN:
        case ENOBUFS:
          return packet.size();  // the queue is full: the packet is dropped
        case EBADFD:
          return base::Fail(ErrClosed);
        case EINVAL:
          // A header the kernel will not take: the packets it stands for go one by one, whole
          // and checked, rather than the segment being lost each time it is sent again.
          if (!meta.Plain()) return netstack::PacketDevice::Write(packet, meta);
          [[fallthrough]];
        default:
          return base::Fail(
              base::Errorf("tun: allocating a send packet on %s: %w", name_, base::Errno(code)));
      }
    }
  }

  base::Error Close() override {
    std::lock_guard lock(close_mu_);
    if (close_done_) return close_err_;
    closing_.store(true);
    closed_.Raise();
    const uint64_t one = 1;
    if (::write(close_fd_, &one, sizeof one) < 0) {
      close_err_ = base::Errorf("tun: waking the reader on %s: %w", name_, base::Errno(errno));
    }
    {
      std::unique_lock users_lock(users_mu_);
      drained_.wait(users_lock, [&] { return users_.load() == 0; });
    }
    // No Read or Write can use the descriptor's number any more: closing it removes the
    // interface and every route on it.
    if (::close(fd_) < 0 && !close_err_) {
      close_err_ = base::Errorf("tun: closing adapter %s: %w", name_, base::Errno(errno));
    }
    if (::close(close_fd_) < 0 && !close_err_) {
      close_err_ =
          base::Errorf("tun: closing the close event for %s: %w", name_, base::Errno(errno));
    }
    close_done_ = true;
    return close_err_;
  }

 private:
  // Counts a Read or Write for as long as it may use the descriptor; false once closing.
  class Use {
   public:
    explicit Use(LinuxDevice& d) : d_(d) {
      d_.users_.fetch_add(1);
      ok_ = !d_.closing_.load();
      if (!ok_) Leave();
    }
    ~Use() {
      if (ok_) Leave();
    }
    explicit operator bool() const { return ok_; }

   private:
    void Leave() {
      if (d_.users_.fetch_sub(1) == 1 && d_.closing_.load()) {
        std::lock_guard lock(d_.users_mu_);
        d_.drained_.notify_all();
      }
    }
    LinuxDevice& d_;
    bool ok_;
  };

  // One packet without waiting: its length, 0 when none waits. With `meta`, what its header
  // says goes there; without, a partial checksum is completed.
  base::Result<size_t> ReadOnce(std::span<uint8_t> buf, netstack::PacketMeta* meta,
                                bool* too_long = nullptr) {
    uint8_t hdr[internal::kVnetHeader] = {};
    const size_t skip = vnet_ ? sizeof hdr : 0;
    for (;;) {
      ssize_t n;
      iovec iov[3];
      int count = 0;
      if (vnet_) iov[count++] = {hdr, sizeof hdr};
      iov[count++] = {buf.data(), buf.size()};
      if (buf.size() < kMaxPacket) {
        // The packet's rest lands in a spare buffer, so its whole length is known.
        thread_local std::unique_ptr<uint8_t[]> spare;
        if (!spare) spare = std::make_unique<uint8_t[]>(kMaxPacket);
        iov[count++] = {spare.get(), kMaxPacket};
      }
      n = count == 1 ? ::read(fd_, buf.data(), buf.size()) : ::readv(fd_, iov, count);
      if (n >= 0) {
        if (static_cast<size_t>(n) < skip) return size_t{0};  // no header: nothing to take
        n -= static_cast<ssize_t>(skip);
        if (static_cast<size_t>(n) > buf.size()) {
          if (too_long) *too_long = true;
          return base::Fail(base::Errorf("tun: %s: a %d byte packet does not fit a %d byte buffer",
                                         name_, n, buf.size()));
        }
        if (vnet_) {
          const netstack::PacketMeta m = internal::DecodeVnetHeader(hdr);
          if (meta) {
            *meta = m;
          } else if ((hdr[0] & kHdrNeedsCsum) && n > 0) {
            (void)netstack::CompleteChecksum(buf.first(static_cast<size_t>(n)));
          }
        }
        return static_cast<size_t>(n);
      }
      const int code = errno;
      switch (code) {
        case EINTR:
          continue;
        case EAGAIN:
          return size_t{0};
        case EBADFD:
          return base::Fail(ErrClosed);
        default:
          return base::Fail(base::Errorf("tun: receiving on %s: %w", name_, base::Errno(code)));
      }
    }
  }

  // Waits for a packet, the close event or `wake` (when >= 0). *gone is set when the descriptor
  // reported an error or hang-up and has no packet: the interface went away under it (a TUN
  // descriptor whose interface was deleted reports an error and reads nothing more).
  base::Error Wait(int wake, bool* gone) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const unsigned long n = wake >= 0 ? 3 : 2;
    for (;;) {
      const int r = hooks_.poll(fds, n, -1);
      if (r < 0) {
        const int code = errno;
        if (code == EINTR) continue;
        base::Error first = internal::RefusalError(name_, base::Errno(code), HandleAnswers(fd_),
                                                   HandleAnswers(close_fd_));
        Patience p;
        {
          std::lock_guard lock(patience_mu_);
          p = patience_;
        }
        if (base::Error e = internal::Recover(std::move(first), p, closed_, Clock(),
                                              [&] { return TryWait(); })) {
          return e;
        }
        return {};
      }
      if (fds[1].revents) return ErrClosed;
      if (fds[0].revents & POLLIN) return {};
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        *gone = true;
        return {};
      }
      if (n == 3 && fds[2].revents) return {};
      return base::Errorf("tun: waiting on %s ended with an unexpected result %d", name_,
                          static_cast<int>(fds[0].revents | fds[1].revents));
    }
  }

  // One try of the recovery loop: the same wait, without waiting.
  internal::TryResult TryWait() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
    const int r = hooks_.poll(fds, 2, 0);
    if (r < 0) {
      const int code = errno;
      if (closing_.load()) return {internal::TryOutcome::kClosed, {}};
      return {internal::TryOutcome::kRefused,
              internal::RefusalError(name_, base::Errno(code), HandleAnswers(fd_),
                                     HandleAnswers(close_fd_))};
    }
    if (r > 0 && fds[1].revents) return {internal::TryOutcome::kClosed, {}};
    return {internal::TryOutcome::kRecovered, {}};
  }

  base::Clock& Clock() const { return hooks_.clock ? *hooks_.clock : base::RealClock(); }

  const int fd_;
  const int close_fd_;
  const std::string name_;
  internal::Hooks hooks_;
  const bool vnet_;  // every packet has the virtio header in front

  std::atomic<bool> closing_{false};
  base::Signal closed_;  // raised by Close: ends a recovery loop
  std::atomic<int> users_{0};
  std::mutex users_mu_;  // with drained_: Close's wait for users_ to reach 0
  std::condition_variable drained_;

  std::mutex patience_mu_;  // guards patience_
  Patience patience_;

  std::mutex close_mu_;  // guards the two below; a Close waits here for the first
  bool close_done_ = false;
  base::Error close_err_;
};

}  // namespace

base::Result<std::shared_ptr<Device>> Create(const std::string& name) {
  return internal::CreateWith(name, {});
}

namespace internal {

base::Result<std::shared_ptr<Device>> CreateWith(const std::string& name, Hooks hooks) {
  if (name.empty()) return base::Fail(base::NewError("tun: no interface name"));
  if (name.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("tun: creating adapter %s: %w", name,
                                   base::NewError("an interface name has at most 15 bytes")));
  }
  auto creating = [&](int code) {
    base::Error cause = base::Errno(code);
    if (code == EPERM || code == EACCES) cause = AccessDenied(code);
    return base::Fail(base::Errorf("tun: creating adapter %s: %w", name, cause));
  };
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return creating(errno);
  ifreq ifr = Request(name);
  // IFF_TUN_EXCL: an interface of this name, of whatever kind, is never taken over.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int code = errno;
    ::close(fd);
    if (code == EBUSY || code == EEXIST) return base::Fail(base::Errorf("%w: %s", ErrExists, name));
    return creating(code);
  }
  // The header's size and byte order, said rather than assumed (little-endian on every host).
  int hdr_size = static_cast<int>(kVnetHeader);
  int le = 1;
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr_size) < 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(base::Errorf("tun: setting the packet header on %s: %w", name,
                                   base::Errno(code)));
  }
  (void)::ioctl(fd, TUNSETVNETLE, &le);  // absent where the host is little-endian anyway
  if (base::Error e = StartLink(name)) {
    ::close(fd);
    return base::Fail(base::Errorf("tun: starting a session on %s: %w", name, e));
  }
  const int close_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_fd < 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(
        base::Errorf("tun: creating the close event for %s: %w", name, base::Errno(code)));
  }
  return std::shared_ptr<Device>(
      std::make_shared<LinuxDevice>(fd, close_fd, name, std::move(hooks), true));
}

}  // namespace internal

void SetPatience(Device& d, Patience p) {
  if (auto* patient = dynamic_cast<Patient*>(&d)) patient->SetPatience(std::move(p));
}

namespace internal {

base::Result<std::shared_ptr<Device>> FromFd(int fd, const std::string& name, Hooks hooks) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(base::Errorf("tun: %s: %w", name, base::Errno(code)));
  }
  const int close_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_fd < 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(
        base::Errorf("tun: creating the close event for %s: %w", name, base::Errno(code)));
  }
  return std::shared_ptr<Device>(
      std::make_shared<LinuxDevice>(fd, close_fd, name, std::move(hooks), false));
}

bool EncodeVnetHeader(std::span<const uint8_t> packet, const netstack::PacketMeta& meta,
                      uint8_t out[kVnetHeader]) {
  std::memset(out, 0, kVnetHeader);
  if (meta.gso_size == 0 && !meta.csum_partial) return true;
  size_t off;
  uint8_t proto;
  if (!netstack::TransportOf(packet, off, proto)) return false;
  const bool v6 = (packet[0] >> 4) == 6;
  if (meta.csum_partial) {
    const size_t field = proto == netstack::kProtoTCP ? 16 : proto == netstack::kProtoUDP ? 6 : 0;
    if (field == 0 || packet.size() < off + field + 2) return false;
    out[0] = kHdrNeedsCsum;
    PutLE16(out + 6, static_cast<uint16_t>(off));
    PutLE16(out + 8, static_cast<uint16_t>(field));
  }
  if (meta.gso_size) {
    if (proto != netstack::kProtoTCP || packet.size() < off + netstack::kTCPHeader) return false;
    const size_t hdr = off + static_cast<size_t>(packet[off + 12] >> 4) * 4;
    if (hdr > packet.size()) return false;
    out[1] = v6 ? kGSOTCPv6 : kGSOTCPv4;
    PutLE16(out + 2, static_cast<uint16_t>(hdr));
    PutLE16(out + 4, meta.gso_size);
  }
  return true;
}

netstack::PacketMeta DecodeVnetHeader(const uint8_t in[kVnetHeader]) {
  netstack::PacketMeta m;
  m.csum_ok = (in[0] & (kHdrNeedsCsum | kHdrDataValid)) != 0;
  const uint8_t type = in[1] & static_cast<uint8_t>(~kGSOECN);
  if (type != kGSONone) m.gso_size = GetLE16(in + 4);
  return m;
}

}  // namespace internal

}  // namespace vantrel::tun
