// The TUN device for real, in a network namespace of the test's own (run under `unshare -n`):
// ping through it, a name that is taken, Close and a deleted interface under a waiting reader,
// and the kernel's TCP through our stack with the offloads on and with the kernel refusing them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net/conn.h"
#include "netstack/driver.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/tun/tun.h"
#include "tests/lab/commands.h"

namespace vantrel::tun {
namespace {

using namespace std::chrono_literals;

using lab::Ip;
using lab::RunCmd;

bool LinkExists(const std::string& name) { return RunCmd({"ip", "link", "show", name}).Ok(); }

uint16_t Sum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) acc += uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// The echo request turned into its reply: addresses swapped, type 0, both checksums new.
void MakeReply(std::vector<uint8_t>& p) {
  const size_t ihl = (p[0] & 0x0f) * 4;
  uint8_t tmp[4];
  std::memcpy(tmp, &p[12], 4);
  std::memcpy(&p[12], &p[16], 4);
  std::memcpy(&p[16], tmp, 4);
  p[10] = p[11] = 0;
  const uint16_t ip_sum = Sum(p.data(), ihl);
  p[10] = ip_sum >> 8;
  p[11] = ip_sum & 0xff;
  uint8_t* icmp = p.data() + ihl;
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  const uint16_t s = Sum(icmp, p.size() - ihl);
  icmp[2] = s >> 8;
  icmp[3] = s & 0xff;
}

TEST(TunLab, PingIsReadAsItsPacketAndSeesTheReplyWritten) {
  auto d = Create("vantrel0");
  ASSERT_TRUE(d) << d.error().Message();
  auto dev = *d;
  EXPECT_EQ(dev->Name(), "vantrel0");
  EXPECT_EQ(dev->MTU(), kMTU);
  EXPECT_NE(RunCmd({"ip", "-o", "link", "show", "vantrel0"}).stdout_data.find(",UP"),
            std::string::npos);
  Ip({"addr", "add", "198.18.0.1/15", "dev", "vantrel0"});

  base::proc::Outcome ping;
  auto pinger = base::Go("ping", [&] { ping = RunCmd({"ping", "-n", "-c", "1", "-W", "10", "198.18.0.9"}); });
  std::vector<uint8_t> buf(65535);
  // Other packets may come first (IPv6 router solicitations, for one): look for the echo.
  for (int i = 0; i < 20; i++) {
    auto r = dev->Read(buf);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<uint8_t> p(buf.begin(), buf.begin() + *r);
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) continue;
    const size_t ihl = (p[0] & 0x0f) * 4;
    ASSERT_EQ(p[ihl], 8) << "an ICMP echo request";
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 16, p.begin() + 20)),
              (std::vector<uint8_t>{198, 18, 0, 9}));
    MakeReply(p);
    auto w = dev->Write(p);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*w, p.size());
    break;
  }
  pinger.Join();
  EXPECT_TRUE(ping.Ok()) << ping.stdout_data;
  EXPECT_NE(ping.stdout_data.find("1 received"), std::string::npos) << ping.stdout_data;

  // Closing the device takes the interface, and its address and route, with it.
  ASSERT_FALSE(dev->Close());
  EXPECT_FALSE(LinkExists("vantrel0"));
  EXPECT_EQ(RunCmd({"ip", "route", "show", "198.18.0.0/15"}).stdout_data, "");
  // The name is free again, with the same identity.
  auto again = Create("vantrel0");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->GUID(), dev->GUID());
  EXPECT_FALSE((*again)->Close());
}

TEST(TunLab, ANameTakenAlreadyIsNeverTakenOver) {
  auto first = Create("vantrel0");
  ASSERT_TRUE(first) << first.error().Message();
  Ip({"addr", "add", "198.18.0.1/15", "dev", "vantrel0"});
  auto second = Create("vantrel0");
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrExists));
  EXPECT_EQ(second.error().Message(), "tun: interface already exists: vantrel0");
  // The first interface is untouched: still there, still with its address.
  EXPECT_NE(RunCmd({"ip", "-o", "addr", "show", "dev", "vantrel0"}).stdout_data.find("198.18.0.1/15"),
            std::string::npos);
  EXPECT_FALSE((*first)->Close());

  // Nor is an interface of another kind.
  Ip({"link", "add", "vx0", "type", "veth", "peer", "name", "vx1"});
  auto other = Create("vx0");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrExists));
  EXPECT_TRUE(LinkExists("vx0"));
  Ip({"link", "del", "vx0"});
}

// Starts a reader that waits on an empty device; returns once it is waiting.
struct WaitingReader {
  std::shared_ptr<Device> dev;
  std::atomic<bool> done{false};
  base::Error err;
  base::TaskHandle task;

  explicit WaitingReader(std::shared_ptr<Device> d) : dev(std::move(d)) {
    std::atomic<pid_t> tid{0};
    task = base::Go("reader", [this, &tid] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      std::vector<uint8_t> buf(65535);
      // Whatever the kernel sends on its own (IPv6 router solicitations) is read past.
      for (;;) {
        auto r = dev->Read(buf);
        if (!r) {
          err = r.error();
          break;
        }
      }
      done = true;
    });
    // Waiting means asleep in poll: the kernel says where the thread sleeps.
    for (int i = 0; i < 1000; i++) {
      if (const pid_t t = tid.load()) {
        std::ifstream f("/proc/self/task/" + std::to_string(t) + "/wchan");
        std::string where;
        std::getline(f, where);
        if (where.find("poll") != std::string::npos) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the reader never waited";
  }
};

TEST(TunLab, CloseEndsAWaitingReadThenReturns) {
  auto d = Create("vantrel0");
  ASSERT_TRUE(d) << d.error().Message();
  WaitingReader reader(*d);
  EXPECT_FALSE(reader.done.load());
  EXPECT_FALSE((*d)->Close());
  ASSERT_TRUE(reader.task.JoinFor(10s));
  // Had the descriptor been closed under the waiting reader, its wait would have ended with
  // another error than the closed device's.
  EXPECT_TRUE(base::Is(reader.err, ErrClosed)) << reader.err.Message();
  EXPECT_FALSE(LinkExists("vantrel0"));
}

TEST(TunLab, DeletingTheInterfaceEndsAWaitingRead) {
  auto d = Create("vantrel0");
  ASSERT_TRUE(d) << d.error().Message();
  WaitingReader reader(*d);
  Ip({"link", "del", "vantrel0"});
  ASSERT_TRUE(reader.task.JoinFor(10s)) << "the reader still waits";
  EXPECT_TRUE(base::Is(reader.err, ErrClosed)) << reader.err.Message();
  EXPECT_EQ(reader.err.Message(), "file already closed");
  std::vector<uint8_t> pkt(40, 0x60);
  auto w = (*d)->Write(pkt);
  EXPECT_TRUE(!w && base::Is(w.error(), ErrClosed)) << "a write to the deleted interface";
  EXPECT_FALSE((*d)->Close());
}

// The device as the driver uses it, counting the packets that stand for several each way.
class Counting final : public netstack::PacketDevice {
 public:
  explicit Counting(std::shared_ptr<Device> d) : d_(std::move(d)) {}
  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf) override { return d_->ReadNoWait(buf); }
  base::Error WaitReadable(int wake) override { return d_->WaitReadable(wake); }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return d_->Write(p); }
  netstack::Offloads EnableOffloads(const netstack::Offloads& want) override {
    return d_->EnableOffloads(want);
  }
  base::Result<size_t> ReadNoWait(std::span<uint8_t> buf, netstack::PacketMeta& meta) override {
    auto r = d_->ReadNoWait(buf, meta);
    if (r && *r > 1500) long_in++;
    if (r && meta.gso_size) cut_in++;
    return r;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p, const netstack::PacketMeta& meta) override {
    if (meta.gso_size) long_out++;
    return d_->Write(p, meta);
  }
  std::atomic<uint64_t> long_in{0}, cut_in{0}, long_out{0};

 private:
  std::shared_ptr<Device> d_;
};

// A kernel TCP client sends 8 MiB into the TUN and reads them back from our stack, which
// echoes, over IPv4 and IPv6 at MTU 1500: with the offloads the kernel hands over and takes
// segments of up to 64 KiB; with a kernel that refuses them every packet is within the MTU,
// and the bytes arrive whole either way.
TEST(TunLab, KernelTCPThroughTheStackWithAndWithoutOffloads) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "offloads refused" : "offloads on");
    internal::Hooks hooks;
    if (refuse) hooks.set_offload = [](int, unsigned) { return EINVAL; };
    auto d = internal::CreateWith("vantrel0", hooks);
    ASSERT_TRUE(d) << d.error().Message();
    Ip({"link", "set", "vantrel0", "mtu", "1500"});
    Ip({"addr", "add", "198.18.0.1/15", "dev", "vantrel0"});
    Ip({"-6", "addr", "add", "fd7a:115c:a1e0::1/64", "dev", "vantrel0", "nodad"});
    auto dev = std::make_shared<Counting>(*d);
    std::weak_ptr<netstack::Driver> weak;
    std::vector<base::TaskHandle> echoes;
    std::mutex mu;
    netstack::DriverOptions o;
    o.stack.mtu = 1500;
    o.on_request = [&](const netstack::TCPRequest& r) {
      std::lock_guard lock(mu);  // the driver is set after its loop starts
      auto drv = weak.lock();
      if (!drv) return;
      auto c = drv->Accept(r.id);
      if (!c) return;
      echoes.push_back(base::Go("echo", [c = *c] {
        std::vector<uint8_t> buf(128 << 10);
        for (;;) {
          auto n = c->Read(buf);
          if (!n || c->Write(std::span(buf).first(*n))) break;
        }
        (void)c->CloseWrite();
      }));
    };
    auto started = netstack::Driver::Start(dev, o);
    ASSERT_TRUE(started) << started.error().Message();
    auto drv = *started;
    {
      std::lock_guard lock(mu);
      weak = drv;
    }
    EXPECT_EQ(drv->DeviceOffloads().tso, !refuse);
    EXPECT_EQ(drv->DeviceOffloads().csum, !refuse);

    for (const char* to : {"198.18.0.9:5000", "[fd7a:115c:a1e0::9]:5000"}) {
      SCOPED_TRACE(to);
      auto conn = base::net::Dial(base::Background(), "tcp", to);
      ASSERT_TRUE(conn) << conn.error().Message();
      auto c = *conn;
      const size_t total = 8 << 20;
      auto writer = base::Go("writer", [c, total] {
        std::vector<uint8_t> buf(256 << 10);
        for (size_t at = 0; at < total; at += buf.size()) {
          for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>((at + i) * 7 >> 3);
          if (c->Write(buf)) return;
        }
        (void)c->CloseWrite();
      });
      std::vector<uint8_t> buf(256 << 10);
      size_t got = 0;
      bool same = true;
      for (;;) {
        auto n = c->Read(buf);
        if (!n) break;
        for (size_t i = 0; i < *n && same; i++) {
          same = buf[i] == static_cast<uint8_t>((got + i) * 7 >> 3);
        }
        got += *n;
      }
      writer.Join();
      (void)c->Close();
      EXPECT_EQ(got, total);
      EXPECT_TRUE(same) << "the bytes came back as they went";
    }
    if (refuse) {
      EXPECT_EQ(dev->long_in.load(), 0u);
      EXPECT_EQ(dev->cut_in.load(), 0u);
      EXPECT_EQ(dev->long_out.load(), 0u);
    } else {
      EXPECT_GT(dev->long_in.load(), 0u) << "the kernel handed over long segments";
      EXPECT_GT(dev->cut_in.load(), 0u);
      EXPECT_GT(dev->long_out.load(), 0u) << "and took ours";
    }
    drv->Close();
    std::lock_guard lock(mu);
    for (auto& e : echoes) e.Join();
    EXPECT_FALSE((*d)->Close());
  }
}

}  // namespace
}  // namespace vantrel::tun
