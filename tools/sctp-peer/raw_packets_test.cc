// Hand-made SCTP packets against a listening sctp-peer process: this test plays the far end byte
// by byte (INIT, COOKIE ECHO, HEARTBEAT), then sends what an off-path sender could: packets led
// by a COOKIE ECHO with a cookie that is not the peer's, with an ABORT, a SHUTDOWN or DATA
// bundled behind it under a wrong tag, and a flood of INITs (tag 0) on the established
// association. None may be acted on, and the flood may not flood the peer's log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "rtc/sctp/crc32c.h"

namespace {

using namespace std::chrono_literals;
namespace proc = vantrel::base::proc;

constexpr uint16_t kPort = 5000;   // the SCTP ports at both ends
constexpr uint32_t kOurTag = 0x5ec0ffee;

// Chunk types and the one parameter type read back.
enum : uint8_t {
  kData = 0,
  kInit = 1,
  kInitAck = 2,
  kSack = 3,
  kHeartbeat = 4,
  kHeartbeatAck = 5,
  kAbort = 6,
  kShutdown = 7,
  kShutdownAck = 8,
  kCookieEcho = 10,
  kCookieAck = 11,
};
constexpr uint16_t kStateCookie = 7;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) << 16 | Get16(b, at + 2);
}

struct Chunk {
  uint8_t type;
  uint8_t flags = 0;
  std::vector<uint8_t> value = {};
};

// One packet: the common header, the chunks each padded to four bytes, and the CRC-32C.
std::vector<uint8_t> Packet(uint32_t tag, const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> b;
  Put16(b, kPort);
  Put16(b, kPort);
  Put32(b, tag);
  Put32(b, 0);
  for (const Chunk& c : chunks) {
    b.push_back(c.type);
    b.push_back(c.flags);
    Put16(b, static_cast<uint16_t>(4 + c.value.size()));
    b.insert(b.end(), c.value.begin(), c.value.end());
    while (b.size() % 4 != 0) b.push_back(0);
  }
  const uint32_t sum = vantrel::sctp::GeneratePacketChecksum(b);
  for (int i = 0; i < 4; i++) b[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return b;
}

Chunk Init() {
  Chunk c{kInit};
  Put32(c.value, kOurTag);
  Put32(c.value, 1 << 20);  // a_rwnd
  Put16(c.value, 16);       // outbound streams
  Put16(c.value, 16);       // inbound streams
  Put32(c.value, 1);        // initial TSN
  return c;
}
Chunk CookieEcho(const std::vector<uint8_t>& cookie) { return Chunk{kCookieEcho, 0, cookie}; }
Chunk Heartbeat(std::string_view info) {
  Chunk c{kHeartbeat};
  Put16(c.value, 1);  // Heartbeat Info
  Put16(c.value, static_cast<uint16_t>(4 + info.size()));
  c.value.insert(c.value.end(), info.begin(), info.end());
  return c;
}
Chunk Data(uint32_t tsn, std::string_view text) {
  Chunk c{kData, 0x03};  // the whole message: beginning and end
  Put32(c.value, tsn);
  Put16(c.value, 1);  // stream
  Put16(c.value, 0);  // stream sequence number
  Put32(c.value, 53);  // payload protocol: binary
  c.value.insert(c.value.end(), text.begin(), text.end());
  return c;
}
Chunk Shutdown() {
  Chunk c{kShutdown};
  Put32(c.value, 0);  // cumulative TSN acknowledged
  return c;
}

// The chunks of a received packet: type and value.
std::vector<Chunk> ChunksOf(const std::vector<uint8_t>& p) {
  std::vector<Chunk> out;
  for (size_t at = 12; at + 4 <= p.size();) {
    const uint16_t len = Get16(p, at + 2);
    if (len < 4 || at + len > p.size()) break;
    out.push_back(Chunk{p[at], p[at + 1],
                        std::vector<uint8_t>(p.begin() + at + 4, p.begin() + at + len)});
    at += (len + 3u) & ~3u;
  }
  return out;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class RawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sctp-raw-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    std::filesystem::create_directories(dir_);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    // A free port for the peer: one the kernel just gave, let go of again. Taken meanwhile by
    // someone else, the peer fails to bind and another is tried.
    for (int attempt = 0; attempt < 5 && !peer_; attempt++) {
      const uint16_t port = FreePort();
      int out = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int err = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      proc::DetachedOptions o;
      o.stdout_fd = out;
      o.stderr_fd = err;
      auto p = proc::SpawnDetached({SCTP_PEER, "--listen", "127.0.0.1:" + std::to_string(port),
                                    "--listen-only", "--end", "wait", "--name", "p"},
                                   o);
      close(out);
      close(err);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      peer_.emplace(std::move(*p));
      to_ = sockaddr_in{};
      to_.sin_family = AF_INET;
      to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to_.sin_port = htons(port);
      // The INIT goes again until the peer, once bound, answers it.
      std::optional<std::vector<uint8_t>> ack;
      for (int i = 0; i < 100 && !ack; i++) {
        Send(Packet(0, {Init()}));
        ack = Await(kInitAck, 50ms);
        auto ended = peer_->Poll();
        if (ended && *ended) break;
      }
      if (!ack) {
        (void)peer_->Kill(SIGKILL);
        (void)peer_->Wait();
        peer_.reset();
        continue;
      }
      Handshake(*ack);
    }
    ASSERT_TRUE(peer_) << "sctp-peer never answered: " << Slurp(dir_ / "err");
  }

  void TearDown() override {
    if (peer_) {
      if (auto ended = peer_->Poll(); ended && !*ended) {
        (void)peer_->Kill(SIGKILL);
        (void)peer_->Wait();
      }
    }
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }

  uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  void Send(const std::vector<uint8_t>& p) {
    ASSERT_EQ(sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                     sizeof to_),
              static_cast<ssize_t>(p.size()));
  }

  // Every packet that arrives within `wait`.
  std::vector<std::vector<uint8_t>> Gather(std::chrono::milliseconds wait) {
    std::vector<std::vector<uint8_t>> got;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return got;
      std::vector<uint8_t> b(65536);
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n <= 0) continue;
      b.resize(static_cast<size_t>(n));
      got.push_back(std::move(b));
    }
  }

  // The first packet holding a chunk of `type` within `wait`.
  std::optional<std::vector<uint8_t>> Await(uint8_t type, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      for (auto& p : Gather(std::min(left, std::chrono::milliseconds(10)))) {
        for (const Chunk& c : ChunksOf(p)) {
          if (c.type == type) return p;
        }
      }
    }
    return std::nullopt;
  }

  void Handshake(const std::vector<uint8_t>& ack_packet) {
    for (const Chunk& c : ChunksOf(ack_packet)) {
      if (c.type != kInitAck) continue;
      peer_tag_ = Get32(c.value, 0);
      for (size_t at = 16; at + 4 <= c.value.size();) {
        const uint16_t type = Get16(c.value, at), len = Get16(c.value, at + 2);
        if (len < 4 || at + len > c.value.size()) break;
        if (type == kStateCookie) {
          cookie_.assign(c.value.begin() + at + 4, c.value.begin() + at + len);
        }
        at += (len + 3u) & ~3u;
      }
    }
    ASSERT_FALSE(cookie_.empty()) << "an INIT ACK without a State Cookie";
    Send(Packet(peer_tag_, {CookieEcho(cookie_)}));
    ASSERT_TRUE(Await(kCookieAck, 5000ms)) << "no COOKIE ACK";
    ASSERT_TRUE(Eventually([&] { return Slurp(dir_ / "out").find("established") == 0; }))
        << Slurp(dir_ / "err");
  }

  template <typename F>
  bool Eventually(F f) {
    for (int i = 0; i < 500; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }

  // The association still stands: a HEARTBEAT with the right tag is answered.
  bool Alive(std::string_view info) {
    Send(Packet(peer_tag_, {Heartbeat(info)}));
    return Await(kHeartbeatAck, 2000ms).has_value();
  }

  std::filesystem::path dir_;
  int fd_ = -1;
  sockaddr_in to_{};
  std::optional<proc::Detached> peer_;
  uint32_t peer_tag_ = 0;
  std::vector<uint8_t> cookie_;
};

TEST_F(RawPeer, ABogusCookieEchoOpensNoDoorToTheChunksBehindIt) {
  std::vector<uint8_t> bogus = cookie_;
  bogus[bogus.size() / 2] ^= 0x5a;
  struct Case {
    const char* what;
    Chunk behind;
    uint8_t answer;  // what acting on it would send back (none for the ABORT)
  } cases[] = {
      {"DATA", Data(1, "not from the peer"), kSack},
      {"SHUTDOWN", Shutdown(), kShutdownAck},
      {"ABORT", Chunk{kAbort, 0, {}}, 0},
  };
  for (const uint32_t tag : {uint32_t{0}, peer_tag_ ^ 0x0badf00d}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " behind it, tag " + std::to_string(tag));
      Send(Packet(tag, {CookieEcho(bogus), c.behind}));
      for (const auto& p : Gather(300ms)) {
        for (const Chunk& got : ChunksOf(p)) {
          EXPECT_NE(got.type, kCookieAck) << "the bogus cookie was answered";
          if (c.answer != 0) {
            EXPECT_NE(got.type, c.answer) << "the chunk behind it was acted on";
          }
        }
      }
      ASSERT_TRUE(Alive(c.what)) << "the association is gone: " << Slurp(dir_ / "out");
    }
  }
  // The peer's own cookie still opens the door: its COOKIE ECHO again is answered.
  Send(Packet(0, {CookieEcho(cookie_)}));
  EXPECT_TRUE(Await(kCookieAck, 2000ms));
  // An ABORT with the right tag ends it, as the peer's own would.
  Send(Packet(peer_tag_, {Chunk{kAbort, 0, {}}}));
  auto ended = peer_->WaitFor(10s);
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "sctp-peer did not end";
  EXPECT_NE(Slurp(dir_ / "out").find("ended by peer"), std::string::npos);
}

TEST_F(RawPeer, AnInitFloodOnTheAssociationDoesNotFloodTheLog) {
  constexpr int kInits = 3000;
  for (int i = 0; i < kInits; i++) Send(Packet(0, {Init()}));
  ASSERT_TRUE(Alive("after the flood"));
  std::string err = Slurp(dir_ / "err");
  int lines = 0;
  for (size_t at = 0; (at = err.find("Failed to handle chunk", at)) != std::string::npos; at++) {
    lines++;
  }
  EXPECT_GE(lines, 1) << err;
  EXPECT_LE(lines, 10) << "one line per INIT: " << lines << " for " << kInits;
}

}  // namespace
