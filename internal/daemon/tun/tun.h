// The daemon's layer-3 device: one TUN interface (/dev/net/tun, IFF_TUN|IFF_NO_PI) over which
// whole IP packets move between the kernel and the user-space stack. The interface lives as long
// as its device: closing the device removes it and every route on it.
//
// Every packet carries the kernel's virtio header (IFF_VNET_HDR), so that the stack's driver can
// turn the kernel's offloads on (EnableOffloads, TUNSETOFFLOAD): TCP segments of up to 64 KiB
// both ways (TSO4/TSO6), UDP datagrams joined by the kernel where it has USO, and checksums left
// partial. What the kernel refuses is probed down at that moment and left off. Until then, and
// for the plain Read and Write, packets are whole and checked as without the header: a plain
// read completes a partial checksum.
//
// When the wait for packets itself fails, Read does not give up: it keeps trying on a 10 s tick
// and on every kick the owner sends, reports each try through the owner's callback, and returns
// only once the wait works again (or the device is closed).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "netstack/device.h"

struct pollfd;

namespace vantrel::tun {

VANTREL_SENTINEL(ErrExists, "tun: interface already exists");
// What every operation on a closed device gives, and what a reader gets when the interface is
// deleted under it.
VANTREL_SENTINEL(ErrClosed, "file already closed");

// The MTU the interface is created with. TCP ends in the stack, so this only sizes the hop
// between a program and the stack: a large one lets the kernel hand over (and take) a program's
// bytes in few packets, which is what a packet costs most here (a system call each way).
inline constexpr uint32_t kMTU = 65535;
// What the kernel may queue toward the device, in bytes (as a packet count at the MTU it has).
inline constexpr uint32_t kQueueBytes = 0x800000;

class Device : public netstack::PacketDevice {
 public:
  // Runs once; later calls wait for the first and return its error.
  virtual base::Error Close() = 0;
  // The interface name given to Create.
  virtual const std::string& Name() const = 0;
  // One whole packet into buf, waiting for one. A packet longer than buf fails this one call
  // (the packet is lost); the next call gets the next packet.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends one whole packet. A full queue drops it and reports success; an empty packet is
  // (0, no error).
  base::Result<size_t> Write(std::span<const uint8_t> packet) override = 0;
  using netstack::PacketDevice::ReadNoWait;
  using netstack::PacketDevice::Write;
  // The interface's MTU now; 0 when it cannot be read.
  virtual uint32_t MTU() const = 0;
  // The adapter's identity, derived from its name (AdapterGUID).
  virtual std::array<uint8_t, 16> GUID() const = 0;
};

// One report of the recovery loop.
struct Retry {
  int attempt = 0;          // 0 for the first failure, then 1, 2, ...
  std::string trigger;      // "first", "tick", or a reason received on kick
  base::Duration since{0};  // since the first failure
  std::string outcome;      // "refused" or "recovered"
  base::Error err;          // the failure; nil when recovered
};

// The owner's control over recovery from a failing wait.
struct Patience {
  // Each string received is a reason to try again at once. The owner never closes it. Null:
  // only ticks trigger tries.
  std::shared_ptr<base::Chan<std::string>> kick;
  // Runs on the reading task, inside Read; may be empty.
  std::function<void(const Retry&)> report;
};

// Creates the interface `name` and brings it up. A name that already exists (a TUN device or
// any other interface) is never taken over: the error wraps ErrExists. Nothing is left behind
// when it fails.
base::Result<std::shared_ptr<Device>> Create(const std::string& name);

// Stores p in the device (replacing any earlier one) when the device takes one.
void SetPatience(Device& d, Patience p);

// The adapter's fixed GUID, from its name: the first 16 bytes of the SHA-256 of a versioned label
// and the name. The same name always gives the same GUID.
std::array<uint8_t, 16> AdapterGUID(const std::string& name);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the first three fields read little-endian.
std::string GUIDString(const std::array<uint8_t, 16>& guid);

namespace internal {

// What the device's waits and tries are made of, so that tests can stand in a failing wait.
struct Hooks {
  // poll(2): the device's two descriptors (and the driver's wake, when given).
  std::function<int(::pollfd*, unsigned long, int)> poll;
  base::Clock* clock = nullptr;  // the recovery loop's ticks; null: the real clock
  // TUNSETOFFLOAD with these TUN_F_ flags: 0 or the errno (a kernel without some of them).
  std::function<int(int fd, unsigned flags)> set_offload;
};

// Create with hooks of the test's.
base::Result<std::shared_ptr<Device>> CreateWith(const std::string& name, Hooks hooks);

// The kernel's virtio header in front of every packet (struct virtio_net_hdr, little-endian).
inline constexpr size_t kVnetHeader = 10;
// The header for a packet the stack wrote with `meta`: a partial checksum from the transport
// header on, and a TCP segment that stands for several cut at gso_size. False for a packet
// that cannot be described (not IP, or no TCP where it is cut).
bool EncodeVnetHeader(std::span<const uint8_t> packet, const netstack::PacketMeta& meta,
                      uint8_t out[kVnetHeader]);
// What a header the kernel wrote says of its packet: the checksum it vouches for (partial, or
// known good) and the segment size of a packet that stands for several.
netstack::PacketMeta DecodeVnetHeader(const uint8_t in[kVnetHeader]);

// A device over a descriptor that someone else opened (a socket pair of datagrams in tests); it
// takes `fd` over and closes it on Close.
base::Result<std::shared_ptr<Device>> FromFd(int fd, const std::string& name, Hooks hooks = {});

enum class TryOutcome { kRecovered, kRefused, kClosed };
struct TryResult {
  TryOutcome outcome;
  base::Error err;  // the fresh refusal when refused
};

// The recovery loop after a failed wait `first`: reports it, then makes one try per tick of
// `tick` and per kick until a try recovers (nil) or the device closes (ErrClosed). Tick
// refusals are no longer reported once `quiet` has passed since the start; kicked ones always
// are.
base::Error Recover(base::Error first, const Patience& p, const base::Signal& closed,
                    base::Clock& clock, const std::function<TryResult()>& try_once,
                    base::Duration tick = std::chrono::seconds(10),
                    base::Duration quiet = std::chrono::minutes(5));

// "tun: waiting on NAME: ERR — SENTENCE", the sentence chosen by which handles still answer.
base::Error RefusalError(const std::string& name, const base::Error& wait_err, bool read_ok,
                         bool close_ok);

}  // namespace internal

}  // namespace vantrel::tun
