// Only this machine's own programs may send through the stack on the TUN. The stack takes packets
// for any destination, so on a machine that forwards packets (a router, a container host), other
// machines that route the placeholder range, or their default route, through this one would
// otherwise reach the account's devices and its exit. A packet whose source is not an address of
// this machine is dropped and counted. Traffic the host masquerades (a container's) arrives from
// this machine's own address and passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/error.h"
#include "netstack/addr.h"
#include "netstack/device.h"

namespace vantrel::l3 {

// How often the address list is looked at again while packets keep coming from known addresses;
// a source not on the list always makes it look at once.
inline constexpr base::Duration kAddrRecheck = std::chrono::seconds(1);

// This machine's addresses, read with getifaddrs and read again when the kernel says on netlink
// that an address came or went. Safe from any thread.
class LocalAddrs {
 public:
  static base::Result<std::shared_ptr<LocalAddrs>> Open(base::Clock& clock = base::RealClock());
  ~LocalAddrs();
  LocalAddrs(const LocalAddrs&) = delete;
  LocalAddrs& operator=(const LocalAddrs&) = delete;

  bool Has(const netstack::Addr& a);

  struct Key {};
  LocalAddrs(Key, int nl_fd, base::Clock& clock);

 private:
  // Drains the netlink notices; true when any came.
  bool Changed();
  base::Error Reload();

  const int nl_fd_;
  base::Clock& clock_;
  std::mutex mu_;  // guards the two below
  std::set<netstack::Addr> addrs_;
  base::Time checked_;
};

// Whether a source address is this machine's.
using SourceCheck = std::function<bool(const netstack::Addr&)>;

// A device that hides the packets whose source fails the check (counted); the others, and what
// is too short or of no IP version to tell, pass as they came, with what the inner device says
// of them (its offloads pass through).
class SourceFilter final : public netstack::PacketDevice {
 public:
  SourceFilter(std::shared_ptr<netstack::PacketDevice> inner, SourceCheck local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) override;
  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf, netstack::PacketMeta& meta) override;
  base::Error WaitReadable(int wake) override { return inner_->WaitReadable(wake); }
  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    return inner_->Write(packet);
  }
  base::Result<size_t> Write(std::span<const uint8_t> packet,
                             const netstack::PacketMeta& meta) override {
    return inner_->Write(packet, meta);
  }
  netstack::Offloads EnableOffloads(const netstack::Offloads& want) override {
    return inner_->EnableOffloads(want);
  }

  uint64_t Dropped() const { return dropped_.load(); }

 private:
  // Whether a packet read is one to pass on.
  bool Passes(std::span<const uint8_t> p);

  const std::shared_ptr<netstack::PacketDevice> inner_;
  const SourceCheck local_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace vantrel::l3
