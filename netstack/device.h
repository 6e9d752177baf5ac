// The packet device a driver runs the stack on: whole IP packets, one per read and per write.
// The TUN device fits it; tests fit a socket pair of datagrams. Kept here, on the kit alone, so
// that the stack depends on no device package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vantrel::netstack {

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
};

}  // namespace vantrel::netstack
