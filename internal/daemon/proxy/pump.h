// The writers that every byte a local program sends into a stream goes through. They cut the
// bytes into pieces of at most 1 KiB (one write on a data-channel stream is one message, and the
// far reader's buffer holds 1 KiB), and they stop writing while the stream's send buffer holds
// more than the high-water mark, so that no writer ever queues more than the mark and one piece.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

// The side of a byte pump that failed: the stream or the local socket.
VANTREL_SENTINEL(ErrTunnel, "tunnel stream failed");
VANTREL_SENTINEL(ErrSocket, "forwarded connection ended");

// The largest piece written to a stream in one call.
inline constexpr size_t MaxWrite = kMaxMessage;

// How long a writer above the high-water mark waits before it looks at the stream again.
inline constexpr base::Duration kDrainPoll = std::chrono::milliseconds(5);

// The high-water mark of a stream's send buffer: VANTREL_HIGHWATER when it is a positive number,
// else 256 KiB when VANTREL_SCTP_CC is exactly "reno" and 2 MiB otherwise. Read once, on first
// use; changing the environment later has no effect.
uint64_t HighWater();
// The same, read from the environment now.
uint64_t ReadHighWater();

// What a writer calls while the stream is above the mark; an error ends the write with it.
using WaitFunc = std::function<base::Error()>;

// The wait of a writer into a stream: each call returns after kDrainPoll, or at once with the
// context's error when the context has ended or ends first. Measured on `clock`.
WaitFunc DrainWait(const base::Context& ctx, base::Clock& clock = base::RealClock());

// The first read a pump makes from its source into a stream that cuts its writes into messages
// itself (a stream under credit flow control), and the largest its buffer grows to.
inline constexpr size_t kPumpRead = 64 * 1024;
inline constexpr size_t kPumpReadMost = 256 * 1024;

// The buffer of one direction of a copy: for a stream under credit flow control (which reads
// and writes across messages) kPumpRead bytes, doubled up to kPumpReadMost each time a read
// fills it, so that a bulk transfer moves a quarter megabyte per system call and per run of
// messages while a quiet stream keeps the small buffer; one message's worth otherwise.
class CopyBuffer {
 public:
  explicit CopyBuffer(bool large) : big_(large ? kPumpRead : 0) {}
  std::span<uint8_t> Span() {
    return big_.empty() ? std::span<uint8_t>(small_) : std::span<uint8_t>(big_);
  }
  // After a read of n bytes into Span(): a read that filled the large buffer grows it.
  void Read(size_t n) {
    if (!big_.empty() && n == big_.size() && big_.size() < kPumpReadMost) {
      big_.resize(std::min(big_.size() * 2, kPumpReadMost));
    }
  }

 private:
  std::vector<uint8_t> big_;
  std::array<uint8_t, MaxWrite> small_;
};

// Copies src into dst until src ends, one read of up to MaxWrite at a time (kPumpReadMost into a
// stream under credit flow control, which cuts it into messages), each written in one Write
// once dst is at or below the mark, so that at most one read waits beyond the mark. The count is what dst took. Errors wrap the side that
// failed: `carrier` (as a rule ErrTunnel) for dst and for waiting on it, ErrSocket for src, each
// together with the cause, except the closed-stream error, which has none.
base::CopyResult Pump(Stream& dst, base::Reader& src, const WaitFunc& wait,
                      const base::Error& carrier);

// Copies src into dst in pieces of at most MaxWrite, without pacing, until src ends. A failed
// write is returned as it is, and the piece it failed on is not counted; a read error other than
// the end is returned as it is.
base::CopyResult CopyChunked(base::Writer& dst, base::Reader& src);
base::CopyResult CopyChunked(Stream& dst, base::Reader& src);

// A stream whose every Write is paced as Pump paces: pieces of at most MaxWrite, each once the
// stream is at or below the mark. The rest of it is the wrapped stream's own.
//
// As the kit's readers do, a write that fails after some pieces went out gives the count of what
// went out, and the failure comes again on the next call.
class Paced final : public Stream {
 public:
  Paced(std::shared_ptr<Stream> inner, WaitFunc wait)
      : inner_(std::move(inner)), wait_(std::move(wait)) {}

  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  base::Error Close() override { return inner_->Close(); }
  bool Live() override { return inner_->Live(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }

 private:
  const std::shared_ptr<Stream> inner_;
  const WaitFunc wait_;
};

// The stream paced with the drain wait of the context.
std::shared_ptr<Paced> NewPaced(const base::Context& ctx, std::shared_ptr<Stream> s,
                                base::Clock& clock = base::RealClock());

}  // namespace vantrel::proxy
