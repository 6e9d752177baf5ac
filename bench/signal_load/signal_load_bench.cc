// Load on the signaling socket: N devices signed in to one vantrel-control process on loopback,
// each holding its socket with pings every 15 s, while envelopes travel between pairs of them.
// Prints how fast the sockets were opened and greeted, the server's threads, resident memory and
// descriptors with all sockets up, the relay latency of an envelope from one device to another
// (median and 99th percentile), the same while one account floods the server with heavy
// envelopes, and what was lost or closed. Runs 1,000 devices first as the
// reference, then 20,000 (or the counts given); see kHelp for the flags.
//
// The client side is one epoll loop with a small WebSocket client of its own, so that the
// figures are the server's and the tool needs no thread per socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "internal/protocol/protocol.h"
#include "tools/controlserver/crypto.h"
#include "tools/controlserver/testenv.h"

namespace {

namespace base = vantrel::base;
namespace http = vantrel::base::http;
namespace json = vantrel::base::json;
namespace cs = vantrel::controlserver;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPerAccount = 10;
constexpr auto kPingEvery = 15s;
int g_in_flight = 1;
// Upgrades started and not yet greeted: the server takes at most 128 sockets from one address
// before their hello.
size_t g_connecting = 100;
// Devices of one account that flood the server with heavy envelopes in a second round of relays.
int g_flooders = 4;

constexpr const char* kHelp =
    R"(usage: signal_load_bench [--devices N,...] [--hold SECONDS] [--samples N]
                          [--in-flight N] [--connecting N]

Starts vantrel-control on a loopback port, signs up accounts of 10 devices each, opens and
greets one signaling socket per device, keeps them up with pings every 15 s, then relays offers
between pairs of devices of one account. For each count it prints the sign-up time, how many
sockets were greeted per second, the server's threads, resident memory and descriptors at rest
and with every socket up, and the relay latency (median and 99th percentile).

  --devices N,...   device counts, one run each (default 1000,20000; the first is the
                    reference for the others)
  --hold SECONDS    how long every socket is held with pings before the relays (default 20)
  --samples N       offers relayed and timed per run (default 2000)
  --in-flight N     offers travelling at once (default 1: each one's own latency)
  --connecting N    upgrades in flight while the sockets are opened (default 100)
  --flood N         after the relays, N devices of one account (at most 10) send envelopes of
                    32 KB, each a payload of about 4,000 members, as fast as the server takes
                    them, and the relays between the other accounts are timed again
                    (default 4; 0 skips this round)
  --help            this text

The descriptor limit is raised to the hard limit, and above it where the process may (as
root); a count that cannot fit under it is cut to what fits, and said so.
)";

struct Server {
  pid_t pid = -1;
  std::string host;  // "127.0.0.1:port"
  std::string dir;
};

Server StartServer() {
  Server s;
  std::string tmpl = (std::filesystem::temp_directory_path() / "signal_load.XXXXXX").string();
  s.dir = mkdtemp(tmpl.data());
  int out[2];
  if (pipe(out) != 0) std::abort();
  s.pid = fork();
  if (s.pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(VANTREL_CONTROL, "vantrel-control", "--data", (s.dir + "/data").c_str(), "--listen",
          "127.0.0.1:0", "--signup", "--password-cost", "1000", "--signup-limit", "1000000",
          "--log-level", "warn", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char c;
  while (read(out[0], &c, 1) == 1) {
    if (c == '\n') break;
    text += c;
  }
  close(out[0]);
  size_t at = text.find("http://");
  if (at == std::string::npos) {
    std::fprintf(stderr, "signal_load: the server did not start (%s)\n", text.c_str());
    std::exit(1);
  }
  s.host = text.substr(at + 7);
  return s;
}

void StopServer(Server& s) {
  kill(s.pid, SIGTERM);
  waitpid(s.pid, nullptr, 0);
  std::filesystem::remove_all(s.dir);
}

struct ProcStats {
  long threads = 0;
  long rss_kb = 0;
  long fds = 0;
};

ProcStats Stats(pid_t pid) {
  ProcStats st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) st.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++st.fds;
  }
  return st;
}

// --- Accounts and devices through the REST routes ------------------------------------------

struct Device {
  std::string token;
  std::string id;
  std::unique_ptr<cs::testing::Identity> identity;
};

http::Response Post(http::Client& client, const std::string& url, const std::string& token,
                    const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = http::URL::Parse(url).value();
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  auto resp = client.Do(std::move(req));
  if (!resp) {
    std::fprintf(stderr, "signal_load: %s\n", resp.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*resp);
}

std::vector<Device> MakeDevices(const std::string& host, int n) {
  std::vector<Device> devices(n);
  int accounts = (n + kPerAccount - 1) / kPerAccount;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      http::Client client;
      std::string base_url = "http://" + host;
      for (int a = next++; a < accounts; a = next++) {
        std::string email = base::Sprintf("load%d@example.test", a);
        Post(client, base_url + "/v1/signup", "",
             base::Sprintf(R"({"email":"%s","password":"password1"})", email));
        http::Response r = Post(client, base_url + "/v1/login", "",
                                base::Sprintf(R"({"email":"%s","password":"password1","device_label":"load"})", email));
        std::string token = json::Parse(http::ReadBody(r).value_or("")).value().value("token", "");
        for (int i = a * kPerAccount; i < std::min(n, (a + 1) * kPerAccount); ++i) {
          Device& d = devices[i];
          d.token = token;
          d.identity = std::make_unique<cs::testing::Identity>();
          http::Response reg = Post(
              client, base_url + "/v1/devices", token,
              base::Sprintf(R"({"device_type":"LINUX","name":"dev%d","fingerprint":"%s","version":"1","capabilities":[]})",
                            i, d.identity->fingerprint()));
          d.id = json::Parse(http::ReadBody(reg).value_or("")).value().value("device_id", "");
          if (d.id.empty()) std::abort();
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return devices;
}

// --- The epoll WebSocket clients ------------------------------------------------------------

struct Sock {
  int fd = -1;
  int index = 0;
  enum State { kConnecting, kUpgrading, kGreeting, kReady, kClosed } state = kConnecting;
  std::string in;
  std::string out;
  bool want_out = true;  // EPOLLOUT is in the interest set: the connect and the upgrade go first
  Clock::time_point next_ping;
};

std::string Frame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  uint32_t mask = static_cast<uint32_t>(base::FastRand64());
  char m[4];
  std::memcpy(m, &mask, 4);
  f.append(m, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ m[i % 4]);
  return f;
}

class Load {
 public:
  Load(const Server& server, std::vector<Device>& devices)
      : server_(server), devices_(devices), socks_(devices.size()) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::string port = server.host.substr(server.host.find(':') + 1);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    addr_ = sa;
  }
  ~Load() {
    for (Sock& s : socks_)
      if (s.fd >= 0) close(s.fd);
    close(ep_);
  }

  // Opens every socket, a few hundred at a time, until all are greeted; false on a refusal.
  bool ConnectAll() {
    size_t started = 0;
    auto deadline = Clock::now() + 300s;
    while (ready_ < socks_.size()) {
      while (started < socks_.size() && started - ready_ - closed_ < g_connecting) Open(started++);
      Poll(50ms);
      if (Clock::now() > deadline) return false;
      if (ready_ + closed_ == socks_.size()) break;
    }
    return closed_ == 0;
  }

  // Keeps every socket up with pings for `d`.
  void Hold(Clock::duration d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) Poll(20ms);
  }

  // From now on the first `k` devices (of the first account) keep sending envelopes of the
  // largest size, each a payload of thousands of tiny members, to a device that is not there:
  // what the server does with each is read it and answer an error. Zero stops them.
  void Flood(int k) {
    flooders_ =
        std::min<size_t>(static_cast<size_t>(k), std::min<size_t>(kPerAccount, socks_.size()));
    if (flooders_ == 0 || !heavy_.empty()) return;
    // Member names of three letters: about 4,000 of them in 32 KB.
    std::string payload = "{";
    for (int i = 0; payload.size() < 32100; ++i) {
      if (i > 0) payload += ',';
      char name[4] = {static_cast<char>('a' + i / 676), static_cast<char>('a' + i / 26 % 26),
                      static_cast<char>('a' + i % 26), 0};
      payload += base::Sprintf(R"("%s":0)", name);
    }
    payload += '}';
    heavy_ = Frame(1, R"({"kind":"offer","to":"dnobody","payload":)" + payload + "}");
  }
  size_t flood_bytes() const { return flood_bytes_; }

  // Sends `n` offers, each between the two devices of a pair in one account, a few at a time,
  // and measures from the send to the arrival. Pairs of a flooding account take no part.
  std::vector<double> Relay(int n) {
    std::vector<double> ms;
    int pairs = static_cast<int>(socks_.size() / 2);
    int in_flight_limit = std::min(in_flight_, pairs);
    int sent = 0;
    auto deadline = Clock::now() + 120s;
    while ((sent < n || !pending_.empty()) && Clock::now() < deadline) {
      while (sent < n && static_cast<int>(pending_.size()) < in_flight_limit) {
        int pair = static_cast<int>(base::RandIntn(pairs));
        int from = pair * 2, to = pair * 2 + 1;
        if ((from / kPerAccount) != (to / kPerAccount)) continue;
        if (flooders_ > 0 && from < kPerAccount) continue;
        if (socks_[from].state != Sock::kReady || socks_[to].state != Sock::kReady) continue;
        std::string tag = base::Sprintf("m%d", sent);
        std::string text = base::Sprintf(
            R"({"kind":"offer","to":"%s","payload":{"type":"offer","sdp":"%s"}})",
            devices_[to].id, tag);
        pending_[tag] = Clock::now();
        Write(socks_[from], Frame(1, text));
        ++sent;
      }
      Poll(5ms);
      for (auto& [tag, at] : arrived_) ms.push_back(std::chrono::duration<double, std::milli>(at).count());
      arrived_.clear();
    }
    lost_ += pending_.size();
    pending_.clear();
    return ms;
  }

  size_t ready() const { return ready_; }
  size_t closed() const { return closed_; }
  size_t lost() const { return lost_; }
  size_t pings() const { return pings_; }
  size_t pongs() const { return pongs_; }
  const std::string& first_close() const { return first_close_; }

 private:
  void Open(size_t i) {
    Sock& s = socks_[i];
    s.index = static_cast<int>(i);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      std::fprintf(stderr, "signal_load: socket: %s\n", std::strerror(errno));
      std::exit(1);
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(s.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev);
    std::string key = base::text::Base64Encode(std::string_view("0123456789abcdef"));
    s.out = base::Sprintf(
        "GET /v1/signal HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n",
        server_.host, key, devices_[i].token);
    s.state = Sock::kUpgrading;
    // Pings are spread over the period so the server sees a steady trickle.
    s.next_ping = Clock::now() + kPingEvery + std::chrono::milliseconds(base::RandIntn(15000));
  }

  void Write(Sock& s, std::string data) {
    if (s.state == Sock::kClosed) return;
    s.out += data;
    Flush(s);
  }

  // Writes what the socket takes; EPOLLOUT stays in the interest set only while bytes wait,
  // or every wait would hand back every socket.
  void Flush(Sock& s) {
    while (!s.out.empty()) {
      ssize_t n = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
      if (n < 0) break;  // EAGAIN (or a failure that the read side will report)
      s.out.erase(0, static_cast<size_t>(n));
    }
    bool want = !s.out.empty();
    if (want == s.want_out || s.state == Sock::kClosed) return;
    s.want_out = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<uint32_t>(s.index);
    epoll_ctl(ep_, EPOLL_CTL_MOD, s.fd, &ev);
  }

  void Closed(Sock& s, std::string why) {
    if (s.state == Sock::kClosed) return;
    if (first_close_.empty()) first_close_ = why;
    s.state = Sock::kClosed;
    ++closed_;
    epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = -1;
  }

  void Poll(std::chrono::milliseconds wait) {
    epoll_event evs[512];
    int n = epoll_wait(ep_, evs, 512, static_cast<int>(wait.count()));
    for (int k = 0; k < n; ++k) {
      Sock& s = socks_[evs[k].data.u32];
      if (evs[k].events & EPOLLOUT) Flush(s);
      if (evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ReadFrom(s);
    }
    for (size_t f = 0; f < flooders_; ++f) {
      Sock& s = socks_[f];
      while (s.state == Sock::kReady && s.out.size() < 64 * 1024) {
        flood_bytes_ += heavy_.size();
        Write(s, heavy_);
      }
    }
    auto now = Clock::now();
    if (now - last_ping_scan_ > 100ms) {
      last_ping_scan_ = now;
      for (Sock& s : socks_) {
        if (s.state == Sock::kReady && now >= s.next_ping) {
          s.next_ping = now + kPingEvery;
          ++pings_;
          Write(s, Frame(9, "p"));
        }
      }
    }
  }

  void ReadFrom(Sock& s) {
    char buf[16384];
    while (true) {
      ssize_t n = recv(s.fd, buf, sizeof buf, 0);
      if (n == 0) return Closed(s, "the server hung up");
      if (n < 0) {
        if (errno != EAGAIN) Closed(s, std::strerror(errno));
        break;
      }
      s.in.append(buf, static_cast<size_t>(n));
    }
    if (s.state == Sock::kUpgrading) {
      size_t end = s.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (s.in.compare(0, 12, "HTTP/1.1 101") != 0) {
        return Closed(s, "upgrade refused: " + s.in.substr(0, s.in.find('\r')));
      }
      s.in.erase(0, end + 4);
      const Device& d = devices_[s.index];
      int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      std::string proof = d.identity->Sign(vantrel::protocol::HelloProofMessage(d.id, d.token, at));
      Write(s, Frame(1, base::Sprintf(R"({"kind":"hello","device_id":"%s","cert":"%s","proof":"%s","proof_at":%d})",
                                      d.id, base::text::Base64Encode(d.identity->der()),
                                      base::text::Base64Encode(proof), at)));
      s.state = Sock::kGreeting;
    }
    // Server frames are never masked.
    while (s.in.size() >= 2) {
      int opcode = s.in[0] & 0x0f;
      size_t len = s.in[1] & 0x7f, head = 2;
      if (len == 126) {
        if (s.in.size() < 4) return;
        len = (static_cast<uint8_t>(s.in[2]) << 8) | static_cast<uint8_t>(s.in[3]);
        head = 4;
      } else if (len == 127) {
        return Closed(s, "a frame too long for signaling");
      }
      if (s.in.size() < head + len) return;
      std::string payload = s.in.substr(head, len);
      s.in.erase(0, head + len);
      if (opcode == 8) {
        int code = payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) |
                                             static_cast<uint8_t>(payload[1])
                                       : 0;
        return Closed(s, base::Sprintf("closed by the server with %d %s", code,
                                       payload.size() > 2 ? payload.substr(2) : ""));
      }
      if (opcode == 9) Write(s, Frame(10, payload));
      if (opcode == 10) ++pongs_;
      if (opcode == 1) Message(s, payload);
    }
  }

  void Message(Sock& s, const std::string& text) {
    if (s.state == Sock::kGreeting) {
      if (text.find(R"("kind":"ready")") == std::string::npos) return Closed(s, "hello refused: " + text);
      s.state = Sock::kReady;
      ++ready_;
      return;
    }
    if (text.compare(0, 16, R"({"kind":"offer",)") != 0) return;
    size_t at = text.find(R"("sdp":")");
    if (at == std::string::npos) return;
    std::string tag = text.substr(at + 7, text.find('"', at + 7) - at - 7);
    auto it = pending_.find(tag);
    if (it == pending_.end()) return;
    arrived_.emplace_back(tag, Clock::now() - it->second);
    pending_.erase(it);
  }

  const Server& server_;
  std::vector<Device>& devices_;
  std::vector<Sock> socks_;
  int ep_;
  sockaddr_in addr_;
  size_t ready_ = 0, closed_ = 0, lost_ = 0, pings_ = 0, pongs_ = 0;
 public:
  int in_flight_ = 32;
 private:
  Clock::time_point last_ping_scan_;
  size_t flooders_ = 0;
  std::string heavy_;  // one frame of the flood
  size_t flood_bytes_ = 0;
  std::map<std::string, Clock::time_point> pending_;
  std::string first_close_;
  std::vector<std::pair<std::string, Clock::duration>> arrived_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct RunResult {
  bool ok = false;
  long fds_at_rest = 0;
  double fds_per_socket = 0;
};

RunResult Run(int n, int hold_s, int samples) {
  Server server = StartServer();
  ProcStats idle = Stats(server.pid);
  auto t0 = Clock::now();
  std::vector<Device> devices = MakeDevices(server.host, n);
  auto t1 = Clock::now();
  Load load(server, devices);
  load.in_flight_ = g_in_flight;
  bool ok = load.ConnectAll();
  auto t2 = Clock::now();
  ProcStats up = Stats(server.pid);
  load.Hold(std::chrono::seconds(hold_s));
  std::vector<double> ms = load.Relay(samples);
  ProcStats after = Stats(server.pid);
  std::vector<double> flooded;
  double flood_mb_s = 0;
  if (g_flooders > 0) {
    load.Flood(g_flooders);
    load.Hold(2s);
    size_t bytes = load.flood_bytes();
    auto f0 = Clock::now();
    flooded = load.Relay(samples);
    flood_mb_s = static_cast<double>(load.flood_bytes() - bytes) / 1e6 /
                 std::chrono::duration<double>(Clock::now() - f0).count();
    load.Flood(0);
  }
  double connect_s = std::chrono::duration<double>(t2 - t1).count();
  std::printf("%6d devices: sign-up and registration %.1fs, %zu sockets greeted in %.1fs "
              "(%.0f per second)%s\n",
              n, std::chrono::duration<double>(t1 - t0).count(), load.ready(), connect_s,
              static_cast<double>(load.ready()) / connect_s, ok ? "" : " (NOT ALL)");
  std::printf("        server at rest: %ld threads, %ld MiB RSS, %ld descriptors\n", idle.threads,
              idle.rss_kb / 1024, idle.fds);
  std::printf("        server with all sockets up: %ld threads, %ld MiB RSS, %ld descriptors\n",
              up.threads, up.rss_kb / 1024, up.fds);
  std::printf("        after %ds of pings and %zu relays: %ld threads, %ld MiB RSS, %ld descriptors\n",
              hold_s, ms.size(), after.threads, after.rss_kb / 1024, after.fds);
  std::printf("        relay latency: median %.3f ms, p99 %.3f ms (%zu samples)\n",
              Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size());
  if (g_flooders > 0) {
    std::printf(
        "        relay latency while %d devices of one account send heavy envelopes "
        "(%.0f MB/s): median %.3f ms, p99 %.3f ms (%zu samples)\n",
        g_flooders, flood_mb_s, Percentile(flooded, 0.5), Percentile(flooded, 0.99),
        flooded.size());
  }
  std::printf("        pings %zu, pongs %zu, envelopes lost %zu, sockets closed %zu%s%s\n",
              load.pings(), load.pongs(), load.lost(), load.closed(),
              load.first_close().empty() ? "" : " (first: ", load.first_close().empty() ? "" : (load.first_close() + ")").c_str());
  std::fflush(stdout);
  StopServer(server);
  RunResult r;
  r.ok = ok && load.lost() == 0 && load.closed() == 0;
  r.fds_at_rest = idle.fds;
  r.fds_per_socket = static_cast<double>(up.fds - idle.fds) / static_cast<double>(n);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 20000};
  int hold = 20, samples = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_filter=", 0) == 0) {
      // Run by scripts/bench: only when the filter names this load.
      if (a.find("signal") == std::string::npos) return 0;
    } else if (a == "--devices" && i + 1 < argc) {
      counts.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        counts.push_back(std::stoi(list.substr(p, q - p)));
        p = q == std::string::npos ? list.size() : q + 1;
      }
    } else if (a == "--hold" && i + 1 < argc) {
      hold = std::stoi(argv[++i]);
    } else if (a == "--in-flight" && i + 1 < argc) {
      g_in_flight = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--samples" && i + 1 < argc) {
      samples = std::stoi(argv[++i]);
    } else if (a == "--flood" && i + 1 < argc) {
      g_flooders = std::clamp(std::stoi(argv[++i]), 0, kPerAccount);
    } else if (a == "--connecting" && i + 1 < argc) {
      g_connecting = static_cast<size_t>(std::max(1, std::stoi(argv[++i])));
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "signal_load_bench: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Every socket is a descriptor here and one in the server (which inherits the limit).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  rlimit want{1 << 20, 1 << 20};
  if (lim.rlim_max < want.rlim_max) setrlimit(RLIMIT_NOFILE, &want);  // as root this may rise
  getrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);
  std::printf("signal_load: devices in accounts of %d, pings every 15 s, %d relay samples, "
              "descriptor limit %lu\n",
              kPerAccount, samples, static_cast<unsigned long>(lim.rlim_cur));
  bool ok = true;
  RunResult last;
  for (int n : counts) {
    // The server inherits this process's descriptor limit; a count that cannot fit under it
    // (at what each socket cost in the run before) is cut to what fits, and said so.
    if (last.fds_per_socket > 0) {
      // Room for the loops' own descriptors, a REST connection or two, and the three more each
      // socket holds while its upgrade is taken over (the connection's two wake-up descriptors
      // and the copy the loop keeps).
      double room = static_cast<double>(lim.rlim_cur) - static_cast<double>(last.fds_at_rest) - 16 -
                    3 * static_cast<double>(g_connecting);
      int fits = static_cast<int>(room / last.fds_per_socket);
      if (fits < n) {
        std::printf("  %d devices wanted: the server spends %.1f descriptors per socket, so its "
                    "limit of %lu holds %d; running %d\n",
                    n, last.fds_per_socket, static_cast<unsigned long>(lim.rlim_cur), fits, fits);
        n = fits;
      }
    }
    if (n > static_cast<int>(lim.rlim_cur) - 16) n = static_cast<int>(lim.rlim_cur) - 16;
    last = Run(n, hold, samples);
    ok = last.ok && ok;
  }
  return ok ? 0 : 1;
}
