// Test support: a packet device made of a socket pair of datagrams, and the programs at the
// pair's other end as a second core that the test thread pumps.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/packet.h"
#include "netstack/device.h"
#include "netstack/stack.h"

namespace vantrel::netstack::testing {

using namespace std::chrono_literals;

class PairDevice final : public PacketDevice {
 public:
  explicit PairDevice(int fd) : fd_(fd) {}
  ~PairDevice() override { ::close(fd_); }
  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) override {
    if (fail_.load()) return base::Fail(base::NewError("device failed"));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return size_t{0};
    return static_cast<size_t>(n);
  }
  base::Error WaitReadable(int wake) override {
    pollfd f[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(f, 2, -1);
    return {};
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    if (fail_writes_.load()) return base::Fail(base::NewError("input/output error"));
    (void)::send(fd_, p.data(), p.size(), MSG_DONTWAIT);
    return p.size();
  }
  std::atomic<bool> fail_{false};
  // Writes fail, as on a TUN whose interface is down; reads go on.
  std::atomic<bool> fail_writes_{false};

 private:
  int fd_;
};

inline base::Time Now() { return base::RealClock().Now(); }

// The programs: a core at the pair's other end, pumped by the test thread.
struct Programs {
  Stack s{Options{}};
  int fd;
  std::vector<base::PacketBuffer> out;
  std::shared_ptr<base::PacketPool> pool = base::PacketPool::Make(65536, 0, 64);

  // Moves packets both ways until done() holds (checked after each round); false on timeout.
  bool PumpUntil(const std::function<bool()>& done, base::Duration limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      s.Advance(Now());
      for (;;) {
        base::PacketBuffer b = pool->Get();
        ssize_t n = ::recv(fd, b.Space().data(), b.Space().size(), MSG_DONTWAIT);
        if (n <= 0) break;
        b.SetSize(static_cast<size_t>(n));
        s.Input(std::move(b), Now());
      }
      out.clear();
      s.TakeOutput(out);
      for (auto& p : out) (void)::send(fd, p.data(), p.size(), 0);
      if (done()) return true;
      pollfd f{fd, POLLIN, 0};
      ::poll(&f, 1, 1);
    }
    return false;
  }

  // Reads the connection `id` while pumping until it ends, what it reads appended to `got`: the
  // error that ended it (kEOF for the owner's FIN), or nothing when it had not ended by `limit`.
  base::Error ReadToEnd(ConnID id, std::vector<uint8_t>& got, base::Duration limit = 20s) {
    base::Error end;
    std::vector<uint8_t> buf(64 * 1024);
    (void)PumpUntil([&] {
      for (;;) {
        auto r = s.Read(id, buf);
        if (!r) {
          end = r.error();
          return true;
        }
        if (*r == 0) return false;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
      }
    }, limit);
    return end;
  }
};

}  // namespace vantrel::netstack::testing
