// sctp-peer: runs one SCTP association over UDP with another sctp-peer, for trying the
// association between two processes, through tools/impair or under a packet capture.
//
//   sctp-peer --listen ADDR:PORT [--peer ADDR:PORT] [--hold D] [--end abort|close|wait]
//             [--reason TEXT] [--rto-max MS] [--zero-checksum] [--name NAME] [--log LEVEL]
//
// Both ends start as clients (their INITs cross, as in a peer connection). Without --peer this
// end waits for the first datagram and takes its sender as the peer, so that it can sit behind
// tools/impair, whose replies come from a port of its own. Once established it
// prints the negotiated features, keeps the association for --hold (default 0s), then ends it:
// "abort" sends an ABORT with --reason, "close" closes the socket, "wait" waits for the peer to
// end it. Exit status: 0 established and ended, 1 the handshake failed, 2 bad usage.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
               "[--name NAME] [--log LEVEL]\n",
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

}  // namespace

int main(int argc, char** argv) {
  std::string listen, peer, end = "close", reason = "sctp-peer done", name = "sctp-peer";
  vantrel::base::Duration hold{0};
  double rto_max = 0;
  bool zero_checksum = false;
  vantrel::base::LogLevel level = vantrel::base::LogLevel::kWarn;
  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (flag == "--zero-checksum") {
      zero_checksum = true;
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
  if (hold > vantrel::base::Duration{0}) std::this_thread::sleep_for(hold);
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
  std::printf("sent=%llu received=%llu\n", static_cast<unsigned long long>((*a)->BytesSent()),
              static_cast<unsigned long long>((*a)->BytesReceived()));
  return 0;
}
