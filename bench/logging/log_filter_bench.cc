// log_filter_bench: what the SCTP association's debug lines cost a transfer under the peer
// connection's log bridge. The bridge lowers the "sctp" scope to debug because a few of its debug
// lines become events; every other debug line of the scope (one per SACK sent, three per message
// read) is dropped. Three runs of the same SACK-heavy transfer (two associations over loopback UDP,
// 1 KiB messages) in one process:
//
//   reference   the scope at info: no debug line reaches any sink;
//   filtered    the bridge as the daemon builds it: the logger asks the bridge before formatting,
//               so the dropped lines cost a level check and a look at the format;
//   formatted   the same bridge behind a sink that wants every line, as the logger treated every
//               sink before it asked: each debug line is formatted, then dropped.
//
// CPU time is the whole process's (both associations and their loops); "lines" counts the lines
// formatted per transfer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "internal/daemon/peer/log_bridge.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/udp_conn.h"

namespace {

namespace base = vantrel::base;
namespace net = vantrel::base::net;
namespace sctp = vantrel::sctp;

constexpr size_t kTotal = 32 << 20;
constexpr size_t kMessage = 1024;

// Counts the lines that reach Write (each was formatted) and passes them on; with `ask`, it also
// passes on the inner sink's answer to Wants, otherwise it wants every line.
class Counting final : public base::LogSink {
 public:
  Counting(std::shared_ptr<base::LogSink> inner, bool ask) : inner_(std::move(inner)), ask_(ask) {}
  void Write(const base::LogRecord& r) override {
    written.fetch_add(1, std::memory_order_relaxed);
    inner_->Write(r);
  }
  bool Wants(base::LogLevel level, std::string_view scope, std::string_view format) const override {
    return !ask_ || inner_->Wants(level, scope, format);
  }
  std::atomic<uint64_t> written{0};

 private:
  const std::shared_ptr<base::LogSink> inner_;
  const bool ask_;
};

enum Mode { kReference = 0, kFiltered = 1, kFormatted = 2 };

struct Logs {
  std::shared_ptr<base::LoggerFactory> factory;
  std::shared_ptr<Counting> counting;
};

// The factory the associations log through. The bridge is the daemon's (no event sink, the
// default logger at info dropping what it is given).
Logs MakeLogs(Mode mode) {
  auto bridge = vantrel::peer::brantleLogs(nullptr, "bench", base::NullSink());
  Logs l;
  l.counting = std::make_shared<Counting>(bridge->Sink(), mode == kFiltered);
  l.factory = std::make_shared<base::LoggerFactory>(l.counting, base::LogLevel::kInfo);
  if (mode != kReference) l.factory->SetLevel("sctp", base::LogLevel::kDebug);
  return l;
}

std::shared_ptr<sctp::UdpConn> Conn(std::shared_ptr<net::PacketConn> pc, const std::string& to) {
  (void)pc->SetReadBuffer(4 << 20);
  (void)pc->SetWriteBuffer(4 << 20);
  return std::make_shared<sctp::UdpConn>(pc, *net::AddrPort::Parse(to));
}

std::vector<sctp::ClientOption> Options(std::shared_ptr<net::Conn> conn, const Logs& logs,
                                        const char* name) {
  sctp::Config named;
  named.Name = name;
  return {sctp::WithNetConn(std::move(conn)), sctp::WithLoggerFactory(logs.factory),
          sctp::WithMaxReceiveBufferSize(4 << 20), named};
}

// Writes kTotal bytes in kMessage messages, keeping at most 1 MiB buffered.
void Send(sctp::Stream& s) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto wake = std::make_shared<Wake>();  // the callback may run after this returns
  constexpr uint64_t kHigh = 1 << 20;
  s.SetBufferedAmountLowThreshold(kHigh / 2);
  s.OnBufferedAmountLow([wake] {
    std::lock_guard lk(wake->mu);
    wake->cv.notify_all();
  });
  std::vector<uint8_t> msg(kMessage, 7);
  for (size_t sent = 0; sent < kTotal; sent += kMessage) {
    {
      std::unique_lock lk(wake->mu);
      wake->cv.wait(lk, [&] { return s.BufferedAmount() < kHigh; });
    }
    if (!s.Write(msg)) return;
  }
}

size_t Receive(sctp::Association& a) {
  auto s = a.AcceptStream();
  if (!s) return 0;
  std::vector<uint8_t> buf(kMessage);
  size_t got = 0;
  while (got < kTotal) {
    auto r = (*s)->ReadSCTP(buf);
    if (r.err) break;
    got += r.n;
  }
  return got;
}

struct Result {
  bool ok = false;
  uint64_t sacks = 0, lines = 0;
};

Result Transfer(Mode mode) {
  Result out;
  Logs logs = MakeLogs(mode);
  auto pa = net::ListenPacket("udp4", "127.0.0.1:0");
  auto pb = net::ListenPacket("udp4", "127.0.0.1:0");
  if (!pa || !pb) return out;
  auto ca = Conn(*pa, (*pb)->LocalAddr().text);
  auto cb = Conn(*pb, (*pa)->LocalAddr().text);
  auto fb = std::async(std::launch::async,
                       [&] { return sctp::ClientWithOptions(Options(cb, logs, "b")); });
  auto a = sctp::ClientWithOptions(Options(ca, logs, "a"));
  auto b = fb.get();
  if (!a || !b) return out;
  auto recv = std::async(std::launch::async, [&] { return Receive(**b); });
  auto s = (*a)->OpenStream(1, sctp::PayloadTypeWebRTCBinary);
  if (s) Send(**s);
  out.ok = s && recv.get() == kTotal;
  out.sacks = (*b)->WireCounts().SACKsSent;
  (void)(*a)->Close();
  (void)(*b)->Close();
  out.lines = logs.counting->written.load();
  return out;
}

void BM_SACKHeavyTransfer(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  uint64_t sacks = 0, lines = 0, runs = 0;
  for (auto _ : state) {
    Result r = Transfer(mode);
    if (!r.ok) {
      state.SkipWithError("the transfer did not complete");
      return;
    }
    sacks += r.sacks;
    lines += r.lines;
    ++runs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(runs * kTotal));
  state.counters["SACKs"] = static_cast<double>(sacks) / static_cast<double>(runs);
  state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(runs);
  state.SetLabel(mode == kReference  ? "reference: sctp scope at info"
                 : mode == kFiltered ? "bridge, lines refused before formatting"
                                     : "bridge, every line formatted first");
}

BENCHMARK(BM_SACKHeavyTransfer)
    ->Arg(kReference)
    ->Arg(kFiltered)
    ->Arg(kFormatted)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
