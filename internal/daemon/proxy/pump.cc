#include "internal/daemon/proxy/pump.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "internal/daemon/proxy/env.h"
#include "internal/daemon/proxy/flow.h"

namespace vantrel::proxy {

namespace {

base::Error ClosedWhileDraining(const base::Error& carrier) {
  return base::Errorf("%w: the stream closed while waiting for its send buffer to drain", carrier);
}

}  // namespace

uint64_t ReadHighWater() {
  const char* cc = std::getenv("VANTREL_SCTP_CC");
  const uint64_t def = cc != nullptr && std::strcmp(cc, "reno") == 0 ? 256 * 1024 : 2 * 1024 * 1024;
  return EnvBytes("VANTREL_HIGHWATER", def);
}

uint64_t HighWater() {
  static const uint64_t v = ReadHighWater();
  return v;
}

WaitFunc DrainWait(const base::Context& ctx, base::Clock& clock) {
  return [ctx, &clock] { return clock.Sleep(ctx, kDrainPoll); };
}

base::CopyResult Pump(Stream& dst, base::Reader& src, const WaitFunc& wait,
                      const base::Error& carrier) {
  const uint64_t high = HighWater();
  // A stream under credit flow control cuts a write into messages itself and hands the run to
  // the transport together: it is given whole reads of up to kPumpReadMost, one system call and
  // one batch of packets each, rather than a read, a write and a packet per message.
  CopyBuffer copy(dynamic_cast<FlowStream*>(&dst) != nullptr);
  base::CopyResult out;
  for (;;) {
    while (dst.BufferedAmount() > high) {
      if (!dst.Live()) {
        out.err = ClosedWhileDraining(carrier);
        return out;
      }
      if (base::Error err = wait()) {
        out.err = base::Errorf("%w: waiting to drain: %w", carrier, err);
        return out;
      }
    }
    const std::span<uint8_t> buf = copy.Span();
    auto n = src.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) {
        out.err = base::Errorf("%w: reading: %w", ErrSocket, n.error());
      }
      return out;
    }
    auto w = dst.Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) {
      out.written += WrittenBefore(w.error());
      out.err = base::Errorf("%w: writing: %w", carrier, w.error());
      return out;
    }
    out.written += *w;
    if (*w < *n) {
      out.err = base::Errorf("%w: short write, %d of %d bytes", carrier, *w, *n);
      return out;
    }
    copy.Read(*n);
  }
}

namespace {

template <typename WriteFn>
base::CopyResult Chunked(base::Reader& src, WriteFn write) {
  std::array<uint8_t, MaxWrite> buf;
  base::CopyResult out;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) out.err = n.error();
      return out;
    }
    if (base::Error err = write(std::span<const uint8_t>(buf.data(), *n), out.written)) {
      out.err = err;
      return out;
    }
  }
}

}  // namespace

base::CopyResult CopyChunked(base::Writer& dst, base::Reader& src) {
  return Chunked(src, [&](std::span<const uint8_t> piece, uint64_t& written) {
    base::Error err = dst.Write(piece);
    if (!err) written += piece.size();
    return err;
  });
}

base::CopyResult CopyChunked(Stream& dst, base::Reader& src) {
  return Chunked(src, [&](std::span<const uint8_t> piece, uint64_t& written) -> base::Error {
    auto w = dst.Write(piece);
    if (!w) return w.error();
    written += *w;
    if (*w < piece.size()) return base::kErrShortWrite;
    return {};
  });
}

base::Result<size_t> Paced::Write(std::span<const uint8_t> p) {
  const uint64_t high = HighWater();
  size_t done = 0;
  // What went out before a failure is reported as a short count; the failure comes again on the
  // next call, as it does for the kit's readers.
  auto fail = [&](base::Error err) -> base::Result<size_t> {
    if (done > 0) return done;
    return base::Fail(std::move(err));
  };
  while (done < p.size()) {
    while (inner_->BufferedAmount() > high) {
      if (!inner_->Live()) return fail(ClosedWhileDraining(ErrTunnel));
      if (base::Error err = wait_()) return fail(err);
    }
    const size_t n = std::min(MaxWrite, p.size() - done);
    auto w = inner_->Write(p.subspan(done, n));
    if (!w) return fail(w.error());
    done += *w;
    if (*w < n) return fail(base::kErrShortWrite);
  }
  return done;
}

std::shared_ptr<Paced> NewPaced(const base::Context& ctx, std::shared_ptr<Stream> s,
                                base::Clock& clock) {
  return std::make_shared<Paced>(std::move(s), DrainWait(ctx, clock));
}

}  // namespace vantrel::proxy
