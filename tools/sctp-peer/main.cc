// sctp-peer: runs one SCTP association over UDP with another sctp-peer, for trying the
// association between two processes, through tools/impair or under a packet capture.
//
//   sctp-peer --listen ADDR:PORT [--peer ADDR:PORT] [--hold D] [--end abort|close|wait]
//             [--reason TEXT] [--rto-max MS] [--zero-checksum] [--name NAME] [--log LEVEL]
//             [--send FILE [--size BYTES] | --receive DIR --bytes N] [--stats]
//
// Both ends start as clients (their INITs cross, as in a peer connection). Without --peer this
// end waits for the first datagram and takes its sender as the peer, so that it can sit behind
// tools/impair, whose replies come from a port of its own. Once established it
// prints the negotiated features, keeps the association for --hold (default 0s), then ends it:
// "abort" sends an ABORT with --reason, "close" closes the socket, "wait" waits for the peer to
// end it. Exit status: 0 established and ended, 1 the handshake failed or the transfer failed,
// 2 bad usage.
//
// With --send, the file goes twice before the hold: on stream 1 as ordered messages of --size
// bytes (65536 by default), and on stream 2 as unordered messages, each led by the 8-byte offset
// (big-endian) of the part of the file it carries; the two streams' messages alternate, and this
// end waits until the peer has acknowledged all of it. With --receive, this end takes both
// streams and writes what they carry to DIR/ordered (in arrival order) and DIR/unordered (each
// part at its offset) until each holds --bytes bytes, so that the two files can be compared
// with the one sent.
//
// With --stats, the association's wire counters, its send-stall histogram and its send state
// are printed before it ends.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/udp_conn.h"

namespace {

namespace net = vantrel::base::net;
namespace sctp = vantrel::sctp;
using vantrel::base::Sprintf;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "sctp-peer: %s\nusage: sctp-peer --listen ADDR:PORT [--peer ADDR:PORT] [--hold D] "
               "[--end abort|close|wait] [--reason TEXT] [--rto-max MS] [--zero-checksum] "
               "[--name NAME] [--log LEVEL] [--send FILE [--size BYTES] | --receive DIR --bytes N] "
               "[--stats]\n",
               why.c_str());
  std::exit(2);
}

const char* ModeName(sctp::PartialReliabilityMode m) {
  switch (m) {
    case sctp::PartialReliabilityMode::PartialReliabilityModeForwardTSN: return "forward-tsn";
    case sctp::PartialReliabilityMode::PartialReliabilityModeIForwardTSN: return "i-forward-tsn";
    default: return "none";
  }
}

constexpr uint16_t kOrdered = 1, kUnordered = 2;
constexpr size_t kOffsetBytes = 8;

// Sends the file on both streams, keeping at most a few MiB buffered, then waits until the peer
// has acknowledged everything (or the association ends).
bool SendFile(sctp::Association& a, const std::string& path, size_t size) {
  std::vector<uint8_t> data;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "sctp-peer: cannot open %s\n", path.c_str());
      return false;
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  auto so = a.OpenStream(kOrdered, sctp::PayloadTypeWebRTCBinary);
  auto su = a.OpenStream(kUnordered, sctp::PayloadTypeWebRTCBinary);
  if (!so || !su) {
    std::fprintf(stderr, "sctp-peer: cannot open the streams\n");
    return false;
  }
  (*su)->SetReliabilityParams(true, sctp::ReliabilityTypeReliable, 0);
  // The callbacks may run after this returns: what they touch is shared with them.
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
  };
  auto sig = std::make_shared<Signal>();
  constexpr uint64_t kHigh = 4 << 20;
  for (auto* s : {&*so, &*su}) {
    (*s)->SetBufferedAmountLowThreshold(kHigh / 4);
    (*s)->OnBufferedAmountLow([sig] {
      std::lock_guard lk(sig->mu);
      sig->cv.notify_all();
    });
  }
  auto buffered = [&] { return (*so)->BufferedAmount() + (*su)->BufferedAmount(); };
  auto wait_below = [&](uint64_t limit) {
    std::unique_lock lk(sig->mu);
    while (buffered() > limit && !a.ReadLoopDone()) sig->cv.wait_for(lk, std::chrono::milliseconds(100));
    return !a.ReadLoopDone();
  };
  std::vector<uint8_t> msg(size);
  size_t part = size - kOffsetBytes;
  for (size_t off = 0, uoff = 0; off < data.size() || uoff < data.size();) {
    if (!wait_below(kHigh)) break;
    if (off < data.size()) {
      size_t n = std::min(size, data.size() - off);
      if (!(*so)->Write(std::span(data).subspan(off, n))) break;
      off += n;
    }
    if (uoff < data.size()) {
      size_t n = std::min(part, data.size() - uoff);
      for (size_t i = 0; i < kOffsetBytes; i++) msg[i] = static_cast<uint8_t>(uoff >> (56 - 8 * i));
      std::memcpy(msg.data() + kOffsetBytes, data.data() + uoff, n);
      if (!(*su)->Write(std::span(msg).first(kOffsetBytes + n))) break;
      uoff += n;
    }
  }
  bool ok = wait_below(0);
  std::printf("sent bytes=%zu %s\n", data.size(), ok ? "acknowledged" : "unfinished");
  std::fflush(stdout);
  return ok;
}

// Reads one stream into its file until it holds `bytes` bytes.
bool ReceiveStream(sctp::Stream& s, int fd, uint64_t bytes, size_t max_message) {
  bool unordered = s.StreamIdentifier() == kUnordered;
  std::vector<uint8_t> buf(max_message);
  uint64_t got = 0, end = 0;
  while (got < bytes) {
    auto r = s.ReadSCTP(buf);
    if (r.err) {
      std::fprintf(stderr, "sctp-peer: stream %u: %s\n", s.StreamIdentifier(),
                   r.err.Message().c_str());
      return false;
    }
    std::span<const uint8_t> data(buf.data(), r.n);
    uint64_t off = end;
    if (unordered) {
      if (r.n < kOffsetBytes) return false;
      off = 0;
      for (size_t i = 0; i < kOffsetBytes; i++) off = off << 8 | data[i];
      data = data.subspan(kOffsetBytes);
    }
    if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(data.size())) {
      return false;
    }
    end = off + data.size();
    got += data.size();
  }
  return true;
}

bool ReceiveFiles(sctp::Association& a, const std::string& dir, uint64_t bytes) {
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; i++) {
    auto s = a.AcceptStream();
    if (!s) {
      std::fprintf(stderr, "sctp-peer: no stream: %s\n", s.error().Message().c_str());
      failed++;
      break;
    }
    auto si = (*s)->StreamIdentifier();
    if (si != kOrdered && si != kUnordered) {
      std::fprintf(stderr, "sctp-peer: unexpected stream %u\n", si);
      failed++;
      break;
    }
    std::string path = dir + (si == kOrdered ? "/ordered" : "/unordered");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "sctp-peer: cannot create %s\n", path.c_str());
      failed++;
      break;
    }
    readers.emplace_back([&, s = *s, fd] {
      if (!ReceiveStream(*s, fd, bytes, a.MaxMessageSize())) failed++;
      close(fd);
    });
  }
  for (auto& t : readers) t.join();
  std::printf("received bytes=%llu %s\n", static_cast<unsigned long long>(bytes),
              failed ? "failed" : "complete");
  std::fflush(stdout);
  return failed == 0;
}

}  // namespace

void PrintStats(const sctp::Association& a) {
  sctp::WireCounts w = a.WireCounts();
  std::printf(
      "wire packets-recv=%llu packets-sent=%llu datas-recv=%llu dup-datas-recv=%llu "
      "sacks-recv=%llu sacks-sent=%llu chunks-data=%llu chunks-sack=%llu chunks-heartbeat=%llu "
      "chunks-heartbeat-ack=%llu chunks-reconfig=%llu chunks-fwd-tsn=%llu "
      "chunks-abort-error=%llu chunks-shutdown=%llu chunks-other=%llu dropped-by-state=%llu "
      "bad-packets=%llu sacks-trimmed=%llu reconfig-split=%llu oversized=%llu "
      "oversized-max=%llu oversized-last=%u fwd-tsn-sent=%llu fwd-tsn-advanced=%llu "
      "fwd-tsn-stale=%llu probe-sent=%llu probe-acked=%llu probe-woke=%llu "
      "probe-big-sent=%llu probe-big-acked=%llu bbr-restarts=%llu\n",
      (unsigned long long)w.PacketsRecv, (unsigned long long)w.PacketsSent,
      (unsigned long long)w.DATAsRecv, (unsigned long long)w.DupDATAsRecv,
      (unsigned long long)w.SACKsRecv, (unsigned long long)w.SACKsSent,
      (unsigned long long)w.ChunksDATA, (unsigned long long)w.ChunksSACK,
      (unsigned long long)w.ChunksHeartbeat, (unsigned long long)w.ChunksHeartbeatAck,
      (unsigned long long)w.ChunksReconfig, (unsigned long long)w.ChunksFwdTSN,
      (unsigned long long)w.ChunksAbortError, (unsigned long long)w.ChunksShutdown,
      (unsigned long long)w.ChunksOther, (unsigned long long)w.DroppedByState,
      (unsigned long long)w.BadPackets, (unsigned long long)w.SACKsTrimmed,
      (unsigned long long)w.ReconfigSplit, (unsigned long long)w.Oversized,
      (unsigned long long)w.OversizedMax, unsigned{w.OversizedLast},
      (unsigned long long)w.FwdTSNSent, (unsigned long long)w.FwdTSNAdvanced,
      (unsigned long long)w.FwdTSNStale, (unsigned long long)w.ProbeSent,
      (unsigned long long)w.ProbeAcked, (unsigned long long)w.ProbeWoke,
      (unsigned long long)w.ProbeBigSent, (unsigned long long)w.ProbeBigAcked,
      (unsigned long long)w.BBRRestarts);
  sctp::SendStall st = a.SendStall();
  std::string buckets;
  for (uint64_t b : st.Buckets) buckets += Sprintf("%s%d", buckets.empty() ? "" : ",", b);
  std::printf("send-stall buckets=%s longest=%s now=%s\n", buckets.c_str(),
              Sprintf("%v", st.Longest).c_str(), Sprintf("%v", st.Now).c_str());
  sctp::SendState s = a.SendState();
  std::printf(
      "send-state state=%s cum-tsn-ack=%u next-tsn=%u inflight=%lld inflight-bytes=%lld "
      "pending=%lld rto-ms=%.1f cwnd=%u ssthresh=%u peer-rwnd=%u oldest-tsn=%u "
      "oldest-bytes=%lld oldest-sends=%u oldest-abandoned=%s oldest-age-ms=%.3f "
      "adv-peer-ack-point=%u recv-cum-tsn=%u\n",
      s.State.c_str(), s.CumTSNAck, s.NextTSN, (long long)s.Inflight, (long long)s.InflightBytes,
      (long long)s.Pending, s.RTOMS, s.CWND, s.SSThresh, s.PeerRwnd, s.OldestTSN,
      (long long)s.OldestBytes, s.OldestSends, s.OldestAbandoned ? "true" : "false",
      s.OldestAgeMS, s.AdvPeerAckPoint, s.RecvCumTSN);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  std::string listen, peer, end = "close", reason = "sctp-peer done", name = "sctp-peer";
  vantrel::base::Duration hold{0};
  double rto_max = 0;
  bool zero_checksum = false, stats = false;
  std::string send_file, receive_dir;
  size_t size = 65536;
  uint64_t bytes = 0;
  vantrel::base::LogLevel level = vantrel::base::LogLevel::kWarn;
  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (flag == "--zero-checksum") {
      zero_checksum = true;
      continue;
    }
    if (flag == "--stats") {
      stats = true;
      continue;
    }
    if (i + 1 >= argc) Usage(Sprintf("%s needs a value", flag));
    std::string value = argv[++i];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--peer") {
      peer = value;
    } else if (flag == "--hold") {
      auto d = vantrel::base::ParseDuration(value);
      if (!d || *d < vantrel::base::Duration{0}) Usage(Sprintf("bad value %q for --hold", value));
      hold = *d;
    } else if (flag == "--end") {
      if (value != "abort" && value != "close" && value != "wait") {
        Usage(Sprintf("bad value %q for --end", value));
      }
      end = value;
    } else if (flag == "--reason") {
      reason = value;
    } else if (flag == "--rto-max") {
      char* e = nullptr;
      rto_max = std::strtod(value.c_str(), &e);
      if (*e != '\0' || !(rto_max > 0)) Usage(Sprintf("bad value %q for --rto-max", value));
    } else if (flag == "--send") {
      send_file = value;
    } else if (flag == "--receive") {
      receive_dir = value;
    } else if (flag == "--size" || flag == "--bytes") {
      char* e = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &e, 10);
      if (*e != '\0' || value.empty() || value[0] == '-') {
        Usage(Sprintf("bad value %q for %s", value, flag));
      }
      (flag == "--size" ? size : bytes) = v;
    } else if (flag == "--name") {
      name = value;
    } else if (flag == "--log") {
      auto l = vantrel::base::ParseLogLevel(value);
      if (!l) Usage(Sprintf("bad value %q for --log", value));
      level = *l;
    } else {
      Usage(Sprintf("unknown flag %s", flag));
    }
  }
  if (listen.empty()) Usage("--listen is required");
  if (!send_file.empty() && !receive_dir.empty()) Usage("--send and --receive exclude each other");
  if (!receive_dir.empty() && bytes == 0) Usage("--receive needs --bytes");
  if (size <= kOffsetBytes || size > 65536) Usage("--size must lie in 9..65536");
  std::optional<net::AddrPort> peer_addr;
  if (!peer.empty()) {
    auto parsed = net::AddrPort::Parse(peer);
    if (!parsed) Usage(Sprintf("bad value %q for --peer", peer));
    peer_addr = net::AddrPort(parsed->Addr().Unmap(), parsed->Port());
  }
  auto pc = net::ListenPacket("udp", listen);
  if (!pc) {
    std::fprintf(stderr, "sctp-peer: %s\n", pc.error().Message().c_str());
    return 1;
  }
  std::vector<uint8_t> first;
  if (!peer_addr) {
    first.resize(sctp::receiveMTU);
    auto r = (*pc)->ReadFrom(first);
    if (!r) {
      std::fprintf(stderr, "sctp-peer: %s\n", r.error().Message().c_str());
      return 1;
    }
    first.resize(r->n);
    peer_addr = net::AddrPort(r->from.Addr().Unmap(), r->from.Port());
  }
  auto conn = std::make_shared<sctp::UdpConn>(*pc, *peer_addr, std::move(first));

  sctp::Config named;
  named.Name = name;
  std::vector<sctp::ClientOption> opts = {
      sctp::WithNetConn(conn),
      sctp::WithLoggerFactory(
          std::make_shared<vantrel::base::LoggerFactory>(vantrel::base::StderrSink(), level)),
      sctp::WithMTU(1191), named};
  if (zero_checksum) opts.push_back(sctp::WithEnableZeroChecksum(true));
  if (rto_max > 0) opts.push_back(sctp::WithRTOMax(rto_max));

  auto a = sctp::ClientWithOptions(opts);
  if (!a) {
    std::fprintf(stderr, "sctp-peer: %s\n", a.error().Message().c_str());
    (void)conn->Close();
    return 1;
  }
  auto [meta, ok] = (*a)->Metadata();
  std::printf("established interleaving=%s partial-reliability=%s zero-checksum-send=%s\n",
              meta.MessageInterleavingEnabled ? "true" : "false",
              ModeName(meta.PartialReliabilityMode),
              meta.ZeroChecksumSendingEnabled ? "true" : "false");
  std::fflush(stdout);
  bool transferred = true;
  if (!send_file.empty()) transferred = SendFile(**a, send_file, size);
  if (!receive_dir.empty()) transferred = ReceiveFiles(**a, receive_dir, bytes);
  if (hold > vantrel::base::Duration{0}) std::this_thread::sleep_for(hold);
  if (stats) PrintStats(**a);
  if (end == "abort") {
    (*a)->Abort(reason);
    std::printf("aborted\n");
  } else if (end == "close") {
    (void)(*a)->Close();
    std::printf("closed\n");
  } else {
    while (!(*a)->ReadLoopDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)(*a)->Close();
    std::printf("ended by peer\n");
  }
  auto [t3, fast] = (*a)->Retransmits();
  std::printf("sent=%llu received=%llu t3-timeouts=%llu fast-retransmits=%llu\n",
              static_cast<unsigned long long>((*a)->BytesSent()),
              static_cast<unsigned long long>((*a)->BytesReceived()),
              static_cast<unsigned long long>(t3), static_cast<unsigned long long>(fast));
  return transferred ? 0 : 1;
}
