// The packet device a driver runs the stack on: whole IP packets, one per read and per write.
// The TUN device fits it; tests fit a socket pair of datagrams. Kept here, on the kit alone, so
// that the stack depends on no device package.
//
// A device may take work off the stack (offloads, as a TUN with the kernel's virtio header
// does): TCP segments longer than the MTU, which the far side of the device cuts into segments
// of `gso_size` payload bytes (or hands over whole where it is itself the receiver), and
// checksums left partial on the way out or already known good on the way in. A device offers
// none until the driver asks, and a plain device offers none at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantrel::netstack {

// What a device does beyond moving whole packets whose checksums are complete.
struct Offloads {
  bool csum = false;  // partial transport checksums out, checksums the device vouches for in
  bool tso = false;   // TCP segments past the MTU both ways, either family (needs csum)
  bool uso = false;   // UDP datagrams of one flow arrive joined, to be cut at gso_size
};

// What travels with one packet beside its bytes.
struct PacketMeta {
  // Payload bytes per segment of a packet that stands for several (a TCP segment past the MTU,
  // or, arriving, UDP datagrams joined); 0 when the packet is just itself.
  uint16_t gso_size = 0;
  // In: the transport checksum need not be checked (the far side vouches for the bytes; the
  // field may hold only the pseudo-header's sum).
  bool csum_ok = false;
  // Out: the TCP checksum field holds only the pseudo-header's sum; the device completes it.
  bool csum_partial = false;

  bool Plain() const { return gso_size == 0 && !csum_ok && !csum_partial; }
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads the packet that waits first into buf without waiting: its length, or 0 when none
  // waits. An error ends the driver.
  virtual base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) = 0;
  // Waits until a packet waits to be read or the descriptor `wake` turns readable (the driver's
  // own eventfd: a timer came due or an endpoint called), whichever comes first; it reads
  // nothing from `wake`. An error ends the driver.
  virtual base::Error WaitReadable(int wake) = 0;
  // Sends one whole packet; a packet the device has no room for is dropped, which is no error.
  // An error ends the driver.
  virtual base::Result<size_t> Write(std::span<const uint8_t> packet) = 0;

  // Turns on what of `want` the device can do and says what it turned on; later packets may
  // use it both ways. A plain device turns on nothing.
  virtual Offloads EnableOffloads(const Offloads& want) {
    (void)want;
    return {};
  }
  // ReadNoWait with what came with the packet. Without offloads it is always plain.
  virtual base::Result<size_t> ReadNoWait(std::span<uint8_t> buf, PacketMeta& meta) {
    meta = {};
    return ReadNoWait(buf);
  }
  // Write with what goes with the packet. A device that did not turn on what `meta` asks for
  // gets the packet cut and checksummed here first (SoftwareSegments).
  virtual base::Result<size_t> Write(std::span<const uint8_t> packet, const PacketMeta& meta);
};

}  // namespace vantrel::netstack
