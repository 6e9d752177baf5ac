// streams_bench: what the stream layer costs between a local socket and a stream, beside plain
// loops that move the same bytes in the same pieces in the same run (the machine is shared, so
// only figures of one run compare).
//
//   streams_bench [--mb N] [--datagrams N] [--runs N]
//
// Each figure is the best of --runs runs (3 by default).
//
// Bytes: a reader of 1 KiB pieces pumped into a stream (Pump, as every splice's socket-to-stream
// direction does) over the in-memory message pair, with and without fc1 credit flow control, a
// second thread reading the far end in 1 KiB reads; beside a memcpy loop and a pipe between two
// threads in 1 KiB writes and reads. Throughput and process CPU per GB moved.
//
// A stream through a tunnel: one tcp1: stream opened on a tunnel over the in-memory twin of a peer
// connection, answered by the far tunnel's serving side (status, fc1, the splice into a local
// socket whose far end a thread drains), the near end pumped from memory; beside the bare pair:
// the same fc1 streams on the in-memory message pair, the far end spliced into the same kind of
// socket. Goodput is what the draining thread received.
//
// Datagrams: the UDP carrier over the in-memory pair (one task sending, one reading and parsing
// frames), flow datagrams to an IPv4 target and lane datagrams; beside a memcpy loop of the same
// sizes and a pipe carrying them between two threads.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/splice.h"
#include "internal/daemon/proxy/status.h"
#include "internal/daemon/proxy/tunnel.h"
#include "internal/daemon/proxy/udp_carrier.h"

namespace {

namespace proxy = vantrel::proxy;
namespace base = vantrel::base;
using Steady = std::chrono::steady_clock;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figure {
  double seconds = 0;
  double cpu = 0;
};

Figure Measure(const std::function<void()>& run) {
  const double cpu0 = CpuSeconds();
  const auto t0 = Steady::now();
  run();
  return Figure{std::chrono::duration<double>(Steady::now() - t0).count(), CpuSeconds() - cpu0};
}

int runs = 3;

// The fastest of a few runs: the machine is shared, and the others only measure its load.
Figure Best(const std::function<Figure()>& once) {
  Figure best = once();
  for (int i = 1; i < runs; ++i) {
    const Figure f = once();
    if (f.seconds < best.seconds) best = f;
  }
  return best;
}

// --- Bytes --------------------------------------------------------------------------------------

// Gives `total` bytes from memory, at most one buffer per read, as a local socket with data
// always waiting would.
class MemoryReader final : public base::Reader {
 public:
  explicit MemoryReader(size_t total) : left_(total) {
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7);
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (left_ == 0) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), left_, data_.size()});
    std::memcpy(p.data(), data_.data(), n);
    left_ -= n;
    return n;
  }

 private:
  std::array<uint8_t, 4096> data_;
  size_t left_;
};

Figure MemcpyBytes(size_t total) {
  std::vector<uint8_t> src(proxy::kMaxMessage, 1);
  std::vector<uint8_t> ring(64 * 1024);
  return Measure([&] {
    size_t off = 0;
    for (size_t done = 0; done < total; done += src.size()) {
      std::memcpy(ring.data() + off, src.data(), src.size());
      off = (off + src.size()) % ring.size();
      // Keeps the copy from being optimised away.
      asm volatile("" : : "r"(ring.data()) : "memory");
    }
  });
}

Figure PipeBytes(size_t total) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  Figure f = Measure([&] {
    std::thread reader([&] {
      std::vector<uint8_t> buf(proxy::kMaxMessage);
      size_t got = 0;
      while (got < total) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    std::vector<uint8_t> piece(proxy::kMaxMessage, 2);
    for (size_t done = 0; done < total; done += piece.size()) {
      if (write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    reader.join();
  });
  close(fds[0]);
  close(fds[1]);
  return f;
}

// The pair's near end with a send buffer: what is written and not yet read by the far side
// counts as buffered, so that Pump holds it at the high-water mark as a data channel's buffered
// amount would.
class Backlog final : public proxy::Stream {
 public:
  Backlog(std::shared_ptr<proxy::Stream> inner, const std::atomic<size_t>& read)
      : inner_(std::move(inner)), read_(read) {}
  uint64_t BufferedAmount() override { return written_ - read_.load(std::memory_order_relaxed); }
  base::Error Close() override { return inner_->Close(); }
  bool Live() override { return inner_->Live(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    auto n = inner_->Write(p);
    if (n) written_ += *n;
    return n;
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }

 private:
  std::shared_ptr<proxy::Stream> inner_;
  const std::atomic<size_t>& read_;
  size_t written_ = 0;  // only the pumping thread writes
};

// Pump from memory into one end of the pair, a reader thread on the other. Without fc1 the pump
// waits at the high-water mark; with it, the credit window holds it back first.
Figure PumpBytes(size_t total, bool fc1) {
  auto [a, b] = vantrel::proxytest::MemPair();
  std::atomic<size_t> got{0};
  std::shared_ptr<proxy::Stream> near = std::make_shared<Backlog>(a, got);
  std::shared_ptr<proxy::Stream> far = b;
  if (fc1) {
    near = proxy::WithFlowRecv(a, proxy::FlowWindow, proxy::FlowRecvWindow(), &proxy::FlowLoans());
    far = proxy::WithFlowRecv(b, proxy::FlowWindow, proxy::FlowRecvWindow(), &proxy::FlowLoans());
  }
  Figure f = Measure([&] {
    std::thread reader([&] {
      std::vector<uint8_t> buf(proxy::kMaxMessage);
      while (got.load(std::memory_order_relaxed) < total) {
        auto n = far->Read(buf);
        if (!n) break;
        got.fetch_add(*n, std::memory_order_relaxed);
      }
    });
    MemoryReader src(total);
    // The daemon's drain wait sleeps 5 ms; here the wait only gives the reader the processor, so
    // that the figure is the cost of the copying and not of the poll.
    const base::CopyResult r = proxy::Pump(
        *near, src,
        [] {
          std::this_thread::yield();
          return base::Error();
        },
        proxy::ErrTunnel);
    if (r.err) std::fprintf(stderr, "pump: %s\n", r.err.Message().c_str());
    reader.join();
  });
  if (got != total) std::fprintf(stderr, "pump: %zu of %zu bytes arrived\n", got.load(), total);
  (void)near->Close();
  (void)far->Close();
  return f;
}

void PrintBytes(const char* name, size_t total, Figure f, const Figure* ref,
                const char* ref_name = "the pipe's") {
  const double gb = static_cast<double>(total) / 1e9;
  std::printf("  %-36s %8.3f GB/s  %7.2f s CPU per GB", name, gb / f.seconds, f.cpu / gb);
  if (ref != nullptr) std::printf("  (%.2fx %s time)", f.seconds / ref->seconds, ref_name);
  std::printf("\n");
}

// A local socket whose far end a thread drains; what it took counts the goodput.
class Sink {
 public:
  Sink() {
    auto pair = base::net::SocketPair();
    if (!pair) std::abort();
    near = pair->first;
    far_ = pair->second;
    reader_ = std::thread([this] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = far_->Read(buf);
        if (!n) break;
        got.fetch_add(*n, std::memory_order_relaxed);
      }
      done_ = true;
    });
  }
  ~Sink() {
    (void)far_->Close();
    (void)near->Close();
    reader_.join();
  }
  // Waits until the sink has taken `total` bytes, or its socket ended.
  void Await(size_t total) {
    while (got.load(std::memory_order_relaxed) < total && !done_) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::shared_ptr<base::net::Conn> near;
  std::atomic<size_t> got{0};

 private:
  std::shared_ptr<base::net::Conn> far_;
  std::thread reader_;
  std::atomic<bool> done_{false};
};

// As the daemon's writers wait above the high-water mark, but giving the processor away instead
// of sleeping 5 ms: the figure is the cost of the layers, not of the poll.
base::Error YieldWait() {
  std::this_thread::yield();
  return {};
}

// The bare pair: fc1 streams on the in-memory message pair, the far end spliced into the sink.
Figure PairToSocket(size_t total) {
  auto [a, b] = vantrel::proxytest::MemPair();
  Sink sink;
  std::shared_ptr<proxy::Stream> near = proxy::MaybeFlow(a, true);
  std::shared_ptr<proxy::Stream> far = proxy::MaybeFlow(b, true);
  Figure f = Measure([&] {
    std::thread served(
        [&] { (void)proxy::Splice(base::Background(), far, sink.near, proxy::ErrTunnel); });
    MemoryReader src(total);
    const base::CopyResult r = proxy::Pump(*near, src, YieldWait, proxy::ErrTunnel);
    if (r.err) std::fprintf(stderr, "pair pump: %s\n", r.err.Message().c_str());
    sink.Await(total);
    (void)near->Close();
    served.join();
  });
  if (sink.got != total) std::fprintf(stderr, "pair: %zu of %zu bytes\n", sink.got.load(), total);
  return f;
}

// One tcp1: stream opened on a tunnel over the twin and served by the far tunnel.
Figure TunnelToSocket(size_t total) {
  Sink sink;
  vantrel::proxytest::TwinTunnelsOptions o;
  o.b_local.dial = [&sink](const base::Context&,
                           std::string_view) -> base::Result<std::shared_ptr<base::net::Conn>> {
    return sink.near;
  };
  vantrel::proxytest::TwinTunnels tt(std::move(o));
  Figure f = Measure([&] {
    auto s = tt.a->Open(base::Background(), proxy::Target{"127.0.0.1", 9});
    if (!s) {
      std::fprintf(stderr, "tunnel open: %s\n", s.error().Message().c_str());
      return;
    }
    auto flow = proxy::AwaitStatusFlow(base::Background(), *s);
    if (!flow) {
      std::fprintf(stderr, "tunnel status: %s\n", flow.error().Message().c_str());
      return;
    }
    std::shared_ptr<proxy::Stream> stream = proxy::MaybeFlow(*s, *flow);
    MemoryReader src(total);
    const base::CopyResult r = proxy::Pump(*stream, src, YieldWait, proxy::ErrTunnel);
    if (r.err) std::fprintf(stderr, "tunnel pump: %s\n", r.err.Message().c_str());
    sink.Await(total);
    (void)stream->Close();
  });
  if (sink.got != total) {
    std::fprintf(stderr, "tunnel: %zu of %zu bytes\n", sink.got.load(), total);
  }
  return f;
}

// --- Datagrams ----------------------------------------------------------------------------------

Figure MemcpyDatagrams(size_t count, size_t size) {
  std::vector<uint8_t> data(size, 3);
  std::vector<uint8_t> frame(proxy::MaxUDPFrame);
  return Measure([&] {
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(frame.data(), data.data(), size);
      asm volatile("" : : "r"(frame.data()) : "memory");
    }
  });
}

// Each datagram written whole and read whole (a pipe keeps writes of up to PIPE_BUF together).
Figure PipeDatagrams(size_t count, size_t size) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  Figure f = Measure([&] {
    std::thread reader([&] {
      std::vector<uint8_t> buf(size);
      for (size_t i = 0; i < count; ++i) {
        size_t got = 0;
        while (got < size) {
          const ssize_t n = read(fds[0], buf.data() + got, size - got);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
      }
    });
    std::vector<uint8_t> data(size, 4);
    for (size_t i = 0; i < count; ++i) {
      if (write(fds[1], data.data(), size) != static_cast<ssize_t>(size)) break;
    }
    reader.join();
  });
  close(fds[0]);
  close(fds[1]);
  return f;
}

constexpr size_t kDatagramBacklog = 256;

Figure CarrierDatagrams(size_t count, size_t size, const proxy::Target& target, uint32_t flow) {
  auto [a, b] = vantrel::proxytest::MemPair();
  auto sender = proxy::NewUDPCarrier(a);
  auto receiver = proxy::NewUDPCarrier(b);
  std::atomic<size_t> got{0};
  Figure f = Measure([&] {
    std::thread reader([&] {
      proxy::UDPFrame frame;
      while (got.load(std::memory_order_relaxed) < count) {
        if (receiver->Read(frame)) break;
        if (frame.data.size() != size) break;
        got.fetch_add(1, std::memory_order_relaxed);
      }
    });
    std::vector<uint8_t> data(size, 5);
    for (size_t i = 0; i < count; ++i) {
      // The pair queues without limit; keep the backlog near what a pipe holds.
      while (i - got.load(std::memory_order_relaxed) > kDatagramBacklog) std::this_thread::yield();
      if (base::Error err = sender->Send(flow, target, data)) {
        std::fprintf(stderr, "send: %s\n", err.Message().c_str());
        break;
      }
    }
    reader.join();
  });
  if (got != count) {
    std::fprintf(stderr, "carrier: %zu of %zu datagrams arrived\n", got.load(), count);
  }
  return f;
}

// The carrier's own work without a thread hand-off: each datagram sent and then read back on
// one thread.
Figure CarrierOneThread(size_t count, size_t size, const proxy::Target& target) {
  auto [a, b] = vantrel::proxytest::MemPair();
  auto sender = proxy::NewUDPCarrier(a);
  auto receiver = proxy::NewUDPCarrier(b);
  std::vector<uint8_t> data(size, 6);
  proxy::UDPFrame frame;
  return Measure([&] {
    for (size_t i = 0; i < count; ++i) {
      if (sender->Send(7, target, data) || receiver->Read(frame)) {
        std::fprintf(stderr, "carrier: datagram %zu failed\n", i);
        return;
      }
    }
  });
}

void PrintDatagrams(const char* name, size_t count, Figure f, const Figure* ref) {
  std::printf("  %-28s %8.3f M datagrams/s  %6.0f ns CPU each", name,
              static_cast<double>(count) / f.seconds / 1e6,
              f.cpu / static_cast<double>(count) * 1e9);
  if (ref != nullptr) std::printf("  (%.2fx the pipe's time)", f.seconds / ref->seconds);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  base::TuneAllocator();
  size_t mb = 128;
  size_t datagrams = 300000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mb") {
      mb = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--datagrams") {
      datagrams = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: streams_bench [--mb N] [--datagrams N] [--runs N]\n");
      return 2;
    }
  }
  const size_t total = mb << 20;

  std::printf("bytes: %zu MiB in 1 KiB pieces\n", mb);
  const Figure mem = Best([&] { return MemcpyBytes(total); });
  const Figure pipe = Best([&] { return PipeBytes(total); });
  const Figure raw = Best([&] { return PumpBytes(total, false); });
  const Figure fc1 = Best([&] { return PumpBytes(total, true); });
  PrintBytes("memcpy loop", total, mem, nullptr);
  PrintBytes("pipe, two threads", total, pipe, nullptr);
  PrintBytes("Pump over the pair", total, raw, &pipe);
  PrintBytes("Pump + fc1 over the pair", total, fc1, &pipe);
  const Figure bare = Best([&] { return PairToSocket(total); });
  const Figure tunnel = Best([&] { return TunnelToSocket(total); });
  PrintBytes("bare pair, fc1, spliced to a socket", total, bare, &pipe);
  PrintBytes("one stream through the tunnel", total, tunnel, &bare, "the bare pair's");

  const proxy::Target flow_target{"10.0.0.1", 53};
  const proxy::Target lane_target{"lane1:0123456789abcdef0123456789abcdef", 1};
  for (size_t size : {64, 512, 1200}) {
    std::printf("datagrams: %zu of %zu bytes\n", datagrams, size);
    const Figure dmem = Best([&] { return MemcpyDatagrams(datagrams, size); });
    const Figure dpipe = Best([&] { return PipeDatagrams(datagrams, size); });
    const Figure flow = Best([&] { return CarrierDatagrams(datagrams, size, flow_target, 7); });
    const Figure lane =
        Best([&] { return CarrierDatagrams(datagrams, size, lane_target, proxy::kLaneFlow); });
    const Figure one = Best([&] { return CarrierOneThread(datagrams, size, flow_target); });
    PrintDatagrams("memcpy loop", datagrams, dmem, nullptr);
    PrintDatagrams("pipe, two threads", datagrams, dpipe, nullptr);
    PrintDatagrams("carrier, flow to IPv4", datagrams, flow, &dpipe);
    PrintDatagrams("carrier, lane", datagrams, lane, &dpipe);
    PrintDatagrams("carrier, one thread", datagrams, one, &dpipe);
  }
  return 0;
}
