// The daemon's own resolver against small DNS servers of the test's own on loopback addresses:
// which servers it asks and how, and what it makes of their answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/net/conn.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "internal/daemon/outside/outside.h"

namespace vantrel::outside {
namespace {

namespace fs = std::filesystem;
using base::net::IP;
using testing::ElementsAre;

// A DNS server on one loopback address, UDP and TCP on one port. Every A question gets `answer`
// (none: NXDOMAIN); over UDP the answer comes truncated when `truncate_udp` is set.
class FakeServer {
 public:
  FakeServer(const std::string& ip, uint16_t port, std::optional<IP> answer, bool truncate_udp)
      : answer_(answer), truncate_udp_(truncate_udp) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    udp_ = base::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    tcp_ = base::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          bind(tcp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(tcp_.get(), 4) == 0;
    if (ok_) loop_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }
  bool ok() const { return ok_; }
  int udp_questions() const { return udp_questions_; }
  int tcp_questions() const { return tcp_questions_; }

 private:
  std::vector<uint8_t> Reply(const uint8_t* q, size_t n, bool truncated) const {
    std::vector<uint8_t> out(q, q + n);
    out[2] = 0x81 | (truncated ? 0x02 : 0);  // QR, RD, TC
    out[3] = 0x80 | (answer_ ? 0 : 3);       // RA, NOERROR or NXDOMAIN
    if (!answer_ || truncated) return out;
    out[7] = 1;  // one answer
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.insert(out.end(), std::begin(rr), std::end(rr));
    auto b = answer_->As4();
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  void Serve() {
    uint8_t buf[1024];
    while (!stop_) {
      pollfd p[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(udp_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        ++udp_questions_;
        std::vector<uint8_t> r = Reply(buf, static_cast<size_t>(n), truncate_udp_);
        sendto(udp_.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (p[1].revents & POLLIN) {
        base::Fd c(accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid()) continue;
        if (recv(c.get(), buf, 2, MSG_WAITALL) != 2) continue;
        const size_t len = std::min<size_t>(static_cast<size_t>(buf[0]) << 8 | buf[1], sizeof buf);
        ssize_t n = recv(c.get(), buf, len, MSG_WAITALL);
        if (n < 12) continue;
        ++tcp_questions_;
        std::vector<uint8_t> r = Reply(buf, static_cast<size_t>(n), false);
        r.insert(r.begin(), {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())});
        send(c.get(), r.data(), r.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::optional<IP> answer_;
  bool truncate_udp_;
  base::Fd udp_, tcp_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_questions_{0}, tcp_questions_{0};
  std::thread loop_;
};

class Stub : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("resolver_test." + base::RandomHex(4));
    fs::create_directories(dir_);
    port_ = static_cast<uint16_t>(20000 + base::RandIntn(20000));
    options_.tun = "vantrel0";
    options_.resolver_file = (dir_ / "resolv.conf").string();
    options_.hosts_file = (dir_ / "hosts").string();
    options_.port = port_;
    options_.servers_outside = [] { return std::vector<IP>{}; };
    options_.way = [](const std::string&) -> base::Result<std::string> { return "uplink0"; };
    options_.route_dev = [this](const IP& ip) -> base::Result<std::string> {
      auto it = routes_.find(ip.String());
      return it == routes_.end() ? "uplink0" : it->second;
    };
    // Records each dial and whether it was pinned, then connects unpinned: the test's servers
    // listen on loopback addresses, which no pin would reach.
    options_.connect = [this](const base::Context&, std::string_view network,
                              const base::net::AddrPort& to,
                              const ControlFunc& control) -> base::Result<int> {
      {
        std::lock_guard lk(mu_);
        dials_.push_back(std::string(network) + " " + to.Addr().String() +
                         (control ? " pinned" : " plain"));
      }
      if (!to.Addr().IsLoopback()) return base::Fail(base::Errno(ENETUNREACH));
      base::Fd fd(socket(AF_INET, (network == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
      sockaddr_storage sa{};
      socklen_t len = to.ToSockaddr(&sa);
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        return base::Fail(base::Errno(errno));
      }
      return fd.Release();
    };
    options_.timeout = std::chrono::seconds(5);
    Write("hosts", "127.0.0.1 localhost\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const char* name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::string> TakeDials() {
    std::lock_guard lk(mu_);
    return std::exchange(dials_, {});
  }
  std::shared_ptr<StubResolver> Make() { return std::make_shared<StubResolver>(options_); }

  const base::Context ctx_;
  fs::path dir_;
  uint16_t port_ = 0;
  ResolverOptions options_;
  std::map<std::string, std::string> routes_;
  std::mutex mu_;
  std::vector<std::string> dials_;
};

TEST_F(Stub, TheHostsFileComesFirst) {
  Write("hosts",
        "# comment\n192.0.2.7 other.example\n192.0.2.8\tControl.Example ctl # x\n"
        "2001:db8::8 control.example\n");
  Write("resolv.conf", "nameserver 127.0.0.3\n");
  base::Result<std::vector<IP>> got = Make()->LookupIPv4(ctx_, "control.example.");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(IP::V4(192, 0, 2, 8)));
  EXPECT_THAT(TakeDials(), testing::IsEmpty());
  // Literals need nobody; an IPv6 one has no IPv4 address.
  EXPECT_THAT(Make()->LookupIPv4(ctx_, "192.0.2.1").value(), ElementsAre(IP::V4(192, 0, 2, 1)));
  EXPECT_THAT(Make()->LookupIPv4(ctx_, "2001:db8::1").value(), testing::IsEmpty());
}

TEST_F(Stub, TheOwnTunnelServerIsNeverAsked) {
  FakeServer outside("127.0.0.3", port_, IP::V4(192, 0, 2, 33), false);
  FakeServer recorded("127.0.0.4", port_, IP::V4(192, 0, 2, 44), false);
  ASSERT_TRUE(outside.ok() && recorded.ok());
  Write("resolv.conf",
        "# vantrel\nnameserver 198.18.0.2\nsearch vantrel.internal\n"
        "nameserver 127.0.0.3\n");

  // Nothing recorded: the file's other servers stand in for it.
  base::Result<std::vector<IP>> got = Make()->LookupIPv4(ctx_, "control.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(IP::V4(192, 0, 2, 33)));
  EXPECT_THAT(TakeDials(), ElementsAre("udp 127.0.0.3 plain"));

  // What the name rules recorded goes first.
  options_.servers_outside = [] { return std::vector<IP>{IP::V4(127, 0, 0, 4)}; };
  got = Make()->LookupIPv4(ctx_, "control.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(IP::V4(192, 0, 2, 44)));
  EXPECT_THAT(TakeDials(), ElementsAre("udp 127.0.0.4 plain"));

  // Only the daemon's own server: nobody to ask.
  Write("resolv.conf", "nameserver 198.18.0.2\n");
  options_.servers_outside = [] { return std::vector<IP>{}; };
  got = Make()->LookupIPv4(ctx_, "control.example");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), testing::HasSubstr("no name server outside the tunnel"));
  EXPECT_THAT(TakeDials(), testing::IsEmpty());
}

TEST_F(Stub, PinnedUnlessRoutedElsewhere) {
  FakeServer server("127.0.0.3", port_, IP::V4(192, 0, 2, 33), false);
  ASSERT_TRUE(server.ok());
  // One server behind the way out, one behind a third interface, the TUN's, then the loopback.
  routes_["192.0.2.53"] = "uplink0";
  routes_["203.0.113.53"] = "eth9";
  routes_["100.64.0.53"] = "vantrel0";
  Write("resolv.conf",
        "nameserver 192.0.2.53\nnameserver 203.0.113.53\nnameserver 100.64.0.53\n"
        "nameserver 127.0.0.3\n");
  base::Result<std::vector<IP>> got = Make()->LookupIPv4(ctx_, "control.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(TakeDials(), ElementsAre("udp 192.0.2.53 pinned", "udp 203.0.113.53 plain",
                                       "udp 100.64.0.53 pinned", "udp 127.0.0.3 plain"));

  // A failing way out fails the lookup.
  options_.way = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(ErrNoDefaultRoute);
  };
  got = Make()->LookupIPv4(ctx_, "control.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoDefaultRoute));
}

TEST_F(Stub, AnswersTruncatedAndMissing) {
  FakeServer truncating("127.0.0.3", port_, IP::V4(192, 0, 2, 33), true);
  FakeServer nx("127.0.0.4", port_, std::nullopt, false);
  ASSERT_TRUE(truncating.ok() && nx.ok());

  Write("resolv.conf", "nameserver 127.0.0.3\n");
  auto r = Make();
  base::Result<std::vector<IP>> got = r->LookupIPv4(ctx_, "control.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(IP::V4(192, 0, 2, 33)));
  EXPECT_THAT(TakeDials(), ElementsAre("udp 127.0.0.3 plain", "tcp 127.0.0.3 plain"));
  EXPECT_EQ(truncating.udp_questions(), 1);
  EXPECT_EQ(truncating.tcp_questions(), 1);

  // The form the process's dialler takes.
  auto dial = r->ForDial();
  EXPECT_THAT(dial("control.example", 0).value(), ElementsAre(IP::V4(192, 0, 2, 33)));
  EXPECT_THAT(dial("control.example", 6).value(), testing::IsEmpty());

  Write("resolv.conf", "nameserver 127.0.0.4\n");
  got = Make()->LookupIPv4(ctx_, "missing.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::net::kErrNoSuchHost)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "lookup missing.example: no such host");

  got = Make()->LookupIPv4(ctx_, "bad name.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::net::kErrNoSuchHost));
}

}  // namespace
}  // namespace vantrel::outside
