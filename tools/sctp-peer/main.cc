// sctp-peer: runs one SCTP association over UDP (SCTP packets as the datagrams' payload) with
// another sctp-peer or another stack, for trying the association between two processes, through
// tools/impair or under a packet capture. `sctp-peer --help` lists the options.
//
// Both ends start as clients (their INITs cross, as in a peer connection), unless this end is
// --listen-only: then it never sends an INIT and answers the peer's. Its SCTP ports are 5000 at
// both ends unless --sctp-port and --peer-sctp-port say otherwise; an end that answers an INIT
// takes the INIT's ports. Without --peer this end waits for the first datagram and takes its
// sender as the peer, so that it can sit behind tools/impair, whose replies come from a port of
// its own. Once established it
// prints the negotiated features, keeps the association for --hold (default 0s), then ends it:
// "abort" sends an ABORT with --reason, "close" closes the socket, "shutdown" ends it gracefully
// (SHUTDOWN once everything sent is acknowledged, answered by the peer's SHUTDOWN ACK), "wait"
// waits for the peer to end it. Exit status: 0 established and ended, 1 the handshake, the
// transfer or the shutdown failed, 2 bad usage.
//
// With --send, the file goes twice before the hold, read as it goes: on stream 1 as ordered
// messages of --size bytes (65536 by default), and on stream 2 as unordered messages, each led by
// the 8-byte offset (big-endian) of the part of the file it carries; the two streams' messages
// alternate, and this end waits until the peer has acknowledged all of it. With --receive, this
// end takes --streams streams (2 by default) and writes what they carry to DIR/ordered for
// stream 1 (in arrival order), DIR/unordered for stream 2 (each part at its offset) and
// DIR/stream-N for any other stream N (in arrival order), until each holds --bytes bytes, so
// that the files can be compared with the one sent.
//
// With --stats, the association's wire counters, its send-stall histogram and its send state
// are printed before it ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "base/time.h"
#include "rtc/sctp/association.h"
#include "rtc/sctp/udp_conn.h"

namespace {

namespace net = vantrel::base::net;
namespace sctp = vantrel::sctp;
using vantrel::base::Sprintf;

constexpr char kHelp[] =
    "usage: sctp-peer --listen ADDR:PORT [options]\n"
    "  --listen ADDR:PORT      the UDP address to bind\n"
    "  --peer ADDR:PORT        the peer's UDP address (default: the first datagram's sender)\n"
    "  --listen-only           never send an INIT; answer the peer's\n"
    "  --sctp-port P           this end's SCTP port in its INIT (default 5000)\n"
    "  --peer-sctp-port P      the peer's SCTP port in this end's INIT (default 5000)\n"
    "  --send FILE             send FILE on stream 1 (ordered) and stream 2 (unordered)\n"
    "  --size BYTES            message size of --send, 9..65536 (default 65536)\n"
    "  --receive DIR           write what the peer's streams carry into DIR\n"
    "  --bytes N               bytes each received stream must carry (needed by --receive)\n"
    "  --streams K             streams --receive waits for (default 2)\n"
    "  --receive-buffer BYTES  the receive window this end offers (default 1 MiB)\n"
    "  --hold D                keep the association this long before ending it (default 0s)\n"
    "  --end abort|close|shutdown|wait\n"
    "                          how to end it (default close)\n"
    "  --reason TEXT           the reason an ABORT carries\n"
    "  --rto-max MS            the longest retransmission timeout\n"
    "  --cc reno|bbr           the congestion controller (default reno)\n"
    "  --loss-tolerant         Reno treats a loss on a path without a queue as random\n"
    "  --zero-checksum         accept packets without checksum\n"
    "  --stats                 print the wire counters and the send state before ending\n"
    "  --name NAME             the name in log lines\n"
    "  --log LEVEL             the log level (default warn)\n"
    "  --help                  print this and exit\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "sctp-peer: %s\n%s", why.c_str(), kHelp);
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
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kOffsetBytes = 8;

// Sends the file on both streams, keeping at most a few MiB buffered, then waits until the peer
// has acknowledged everything (or the association ends).
// Reads exactly p.size() bytes at off, or fails.
bool ReadAt(int fd, std::span<uint8_t> p, uint64_t off) {
  while (!p.empty()) {
    ssize_t n = pread(fd, p.data(), p.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p = p.subspan(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return true;
}

bool SendFile(sctp::Association& a, const std::string& path, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "sctp-peer: cannot open %s\n", path.c_str());
    if (fd >= 0) close(fd);
    return false;
  }
  // Each message is read from the file as it is sent: the file is never held whole.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const uint64_t total = static_cast<uint64_t>(st.st_size);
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
  bool read_ok = true;
  for (uint64_t off = 0, uoff = 0; off < total || uoff < total;) {
    if (!wait_below(kHigh)) break;
    if (off < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - off));
      if (!(read_ok = ReadAt(fd, std::span(msg).first(n), off))) break;
      if (!(*so)->Write(std::span(msg).first(n))) break;
      off += n;
    }
    if (uoff < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(part, total - uoff));
      for (size_t i = 0; i < kOffsetBytes; i++) msg[i] = static_cast<uint8_t>(uoff >> (56 - 8 * i));
      if (!(read_ok = ReadAt(fd, std::span(msg).subspan(kOffsetBytes, n), uoff))) break;
      if (!(*su)->Write(std::span(msg).first(kOffsetBytes + n))) break;
      uoff += n;
    }
  }
  if (!read_ok) std::fprintf(stderr, "sctp-peer: cannot read %s\n", path.c_str());
  bool ok = read_ok && wait_below(0);
  std::printf("sent bytes=%llu %s\n", static_cast<unsigned long long>(total),
              ok ? "acknowledged" : "unfinished");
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

bool ReceiveFiles(sctp::Association& a, const std::string& dir, uint64_t bytes, int streams) {
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < streams; i++) {
    auto s = a.AcceptStream();
    if (!s) {
      std::fprintf(stderr, "sctp-peer: no stream: %s\n", s.error().Message().c_str());
      failed++;
      break;
    }
    auto si = (*s)->StreamIdentifier();
    std::string path = dir + (si == kOrdered     ? std::string("/ordered")
                              : si == kUnordered ? std::string("/unordered")
                                                 : Sprintf("/stream-%d", si));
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
      "probe-big-sent=%llu probe-big-acked=%llu bbr-restarts=%llu rack-marked=%llu pto-marked=%llu "
      "t3-marked=%llu\n",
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
      (unsigned long long)w.BBRRestarts, (unsigned long long)w.RackMarked,
      (unsigned long long)w.PTOMarked, (unsigned long long)w.T3Marked);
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
  vantrel::base::TuneAllocator();
  std::string listen, peer, end = "close", reason = "sctp-peer done", name = "sctp-peer";
  std::string cc = "reno";
  bool loss_tolerant = false;
  vantrel::base::Duration hold{0};
  double rto_max = 0;
  bool zero_checksum = false, stats = false, listen_only = false;
  uint16_t sctp_port = 0, peer_sctp_port = 0;
  int streams = 2;
  uint32_t receive_buffer = 0;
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
    if (flag == "--loss-tolerant") {
      loss_tolerant = true;
      continue;
    }
    if (flag == "--listen-only") {
      listen_only = true;
      continue;
    }
    if (flag == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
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
      if (value != "abort" && value != "close" && value != "shutdown" && value != "wait") {
        Usage(Sprintf("bad value %q for --end", value));
      }
      end = value;
    } else if (flag == "--reason") {
      reason = value;
    } else if (flag == "--rto-max") {
      char* e = nullptr;
      rto_max = std::strtod(value.c_str(), &e);
      if (*e != '\0' || !(rto_max > 0)) Usage(Sprintf("bad value %q for --rto-max", value));
    } else if (flag == "--cc") {
      if (value != "reno" && value != "bbr") Usage(Sprintf("bad value %q for --cc", value));
      cc = value;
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
    } else if (flag == "--sctp-port" || flag == "--peer-sctp-port" || flag == "--streams" ||
               flag == "--receive-buffer") {
      char* e = nullptr;
      unsigned long v = std::strtoul(value.c_str(), &e, 10);
      bool port = flag == "--sctp-port" || flag == "--peer-sctp-port";
      unsigned long max = port ? 65535 : flag == "--streams" ? 65535 : 0xFFFFFFFFul;
      unsigned long min = flag == "--receive-buffer" ? 1500 : 1;
      if (*e != '\0' || value.empty() || value[0] == '-' || v < min || v > max) {
        Usage(Sprintf("bad value %q for %s", value, flag));
      }
      if (flag == "--sctp-port") sctp_port = static_cast<uint16_t>(v);
      if (flag == "--peer-sctp-port") peer_sctp_port = static_cast<uint16_t>(v);
      if (flag == "--streams") streams = static_cast<int>(v);
      if (flag == "--receive-buffer") receive_buffer = static_cast<uint32_t>(v);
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
  // The kernel's default UDP buffer (about 200 KiB) holds fewer than a hundred full datagrams:
  // a window's burst on a long path overflows it and reads as loss. Ask for room for several
  // MiB; a refusal leaves the default.
  (void)(*pc)->SetReadBuffer(kSocketBuffer);
  (void)(*pc)->SetWriteBuffer(kSocketBuffer);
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
  if (listen_only) opts.push_back(sctp::WithPassive(true));
  if (sctp_port != 0 || peer_sctp_port != 0) {
    opts.push_back(sctp::WithPorts(sctp_port, peer_sctp_port));
  }
  if (receive_buffer != 0) opts.push_back(sctp::WithMaxReceiveBufferSize(receive_buffer));
  if (rto_max > 0) opts.push_back(sctp::WithRTOMax(rto_max));
  opts.push_back(sctp::WithCongestionControl(cc));
  if (loss_tolerant) opts.push_back(sctp::WithLossTolerant(true));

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
  if (!receive_dir.empty()) transferred = ReceiveFiles(**a, receive_dir, bytes, streams);
  if (hold > vantrel::base::Duration{0}) std::this_thread::sleep_for(hold);
  if (stats) PrintStats(**a);
  if (end == "abort") {
    (*a)->Abort(reason);
    std::printf("aborted\n");
  } else if (end == "close") {
    (void)(*a)->Close();
    std::printf("closed\n");
  } else if (end == "shutdown") {
    // A peer that never answers is given up on: the association is then aborted.
    auto [ctx, cancel] =
        vantrel::base::WithTimeout(vantrel::base::Background(), std::chrono::seconds(30));
    vantrel::base::Error err = (*a)->Shutdown(ctx);
    cancel();
    if (err) {
      std::fprintf(stderr, "sctp-peer: shutdown: %s\n", err.Message().c_str());
      std::printf("shutdown failed\n");
      transferred = false;
    } else {
      std::printf("shut down\n");
    }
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
