// datachannel_bench: one detached ordered data channel between two of our processes over
// loopback (ICE, DTLS, SCTP over DTLS, the establishment protocol; descriptions exchanged as SDP
// through pipes), printed beside kernel TCP over loopback moving the same bytes in the same run
// (the machine is shared, so only figures of one run compare).
//
//   datachannel_bench [--mb N] [--size BYTES] [--runs N] [--chromium-mb N] [--rwnd BYTES]
//                     [--trace 1]
//
// --rwnd sets both ends' SCTP receive buffer (the advertised window; 0 keeps the 1 MiB default,
// the daemon uses 4 MiB). --trace 1 writes both processes' debug log to stderr, each line with
// the milliseconds since the offer began, to see where the set-up time goes. --chromium-mb 0
// skips the browser.
//
// When /usr/bin/chromium is installed, the same transfer runs in headless Chromium (two peer
// connections in one page, the same message size and buffered-amount rule, --chromium-mb MiB):
// goodput and set-up time as the page measures them, CPU from /proc over all of the browser's
// processes between the page's start and end marks.
//
// The sender keeps writing while the channel's buffered amount is at most 4 MiB and resumes at
// 1 MiB, as a browser page does with bufferedAmountLowThreshold. Figures: goodput (first write to
// last byte read), CPU seconds per GB of both processes together over the transfer, and set-up
// time (from the start of the offer to the channel's open handler on the offering side).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/packet.h"
#include "bench/tcp_reference.h"
#include "rtc/webrtc/peer_connection_testutil.h"

namespace {

namespace net = vantrel::base::net;
namespace webrtc = vantrel::webrtc;
namespace datachannel = vantrel::datachannel;
using Clock = std::chrono::steady_clock;

struct Opts {
  size_t total = 512 << 20;
  size_t size = 65536;
  int runs = 1;
  uint32_t rwnd = 0;
  bool trace = false;
};

// The offer's start, on the steady clock both processes share; log lines count from it.
std::atomic<int64_t> g_trace_origin{0};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Debug lines to stderr with the milliseconds since the offer began and the process's role.
class TraceSink final : public vantrel::base::LogSink {
 public:
  explicit TraceSink(const char* who) : who_(who) {}
  void Write(const vantrel::base::LogRecord& r) override {
    if (r.level < vantrel::base::LogLevel::kDebug) return;
    const double ms = static_cast<double>(SteadyNanos() - g_trace_origin.load()) / 1e6;
    std::fprintf(stderr, "%9.3f %s %.*s: %s\n", ms, who_, static_cast<int>(r.scope.size()),
                 r.scope.data(), r.message.c_str());
  }

 private:
  const char* who_;
};

constexpr uint64_t kHigh = 4 << 20, kLow = 1 << 20;

int64_t CPUNanos() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_usec * 1000; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

double Gbps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}
double SecondsPerGB(int64_t cpu_ns, size_t bytes) {
  return static_cast<double>(cpu_ns) / 1e9 / (static_cast<double>(bytes) / 1e9);
}

struct Figures {
  double gbps = 0;
  double cpu_s_per_gb = 0;
  double setup_ms = 0;
};

// --- Kernel TCP -------------------------------------------------------------------------------

Figures TcpRun(const Opts& o) {
  const int64_t cpu0 = CPUNanos();
  const auto took = vantrel::bench::LoopbackTcp(o.size, o.total);
  if (took <= Clock::duration::zero()) return {};
  return {Gbps(o.total, took), SecondsPerGB(CPUNanos() - cpu0, o.total), 0};
}

// --- The data channel ---------------------------------------------------------------------------

webrtc::SettingEngine Settings(const Opts& o, const char* who) {
  webrtc::SettingEngine s =
      webrtc::testutil::LoopbackSettings(o.trace ? std::make_shared<TraceSink>(who) : nullptr);
  s.DetachDataChannels();
  if (o.rwnd != 0) s.SetSCTPMaxReceiveBufferSize(o.rwnd);
  return s;
}

bool WriteText(int fd, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  return write(fd, &n, sizeof n) == sizeof n &&
         write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

std::string ReadText(int fd) {
  uint32_t n = 0;
  if (read(fd, &n, sizeof n) != sizeof n) return {};
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return s;
}

struct Pipes {
  int offer[2], answer[2], result[2];
};

// The answering side: takes the channel, reads every byte, reports when the last one came and
// the CPU it spent from the channel's arrival, then waits for the sender's word to close.
[[noreturn]] void Receiver(const Opts& o, const Pipes& p) {
  auto b = webrtc::testutil::NewPC(Settings(o, "answer"));
  if (!b) _exit(1);
  std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> arrived;
  b->OnDataChannel([&](std::shared_ptr<webrtc::DataChannel> dc) {
    dc->OnOpen([&, weak = std::weak_ptr<webrtc::DataChannel>(dc)] {
      auto d = weak.lock();
      auto s = d ? d->DetachWithDeadline() : std::shared_ptr<datachannel::ReadWriteCloserDeadliner>();
      arrived.set_value(s ? *s : nullptr);
    });
  });
  g_trace_origin.store(std::strtoll(ReadText(p.offer[0]).c_str(), nullptr, 10));
  std::string offer = ReadText(p.offer[0]);
  if (offer.empty()) _exit(1);
  if (vantrel::base::Error err =
          b->SetRemoteDescription({webrtc::SDPType::kOffer, offer, nullptr})) {
    std::fprintf(stderr, "datachannel_bench: receiver: %s\n", err.Message().c_str());
    _exit(1);
  }
  auto answer = b->CreateAnswer();
  if (!answer || b->SetLocalDescription(*answer)) _exit(1);
  auto local = webrtc::testutil::GatheredLocal(*b);
  if (!local || !WriteText(p.answer[1], local->SDP)) _exit(1);
  auto s = arrived.get_future().get();
  if (!s) _exit(1);
  const int64_t cpu0 = CPUNanos();
  std::vector<uint8_t> buf(o.size);
  size_t got = 0;
  while (got < o.total) {
    auto n = s->Read(buf);
    if (!n) break;
    got += *n;
  }
  int64_t report[2] = {
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(),
      CPUNanos() - cpu0};
  if (got < o.total) report[0] = 0;
  (void)!write(p.result[1], report, sizeof report);
  char done;
  (void)!read(p.offer[0], &done, 1);
  (void)b->Close();
  _exit(0);
}

Figures SenderRun(const Opts& o, const Pipes& p);

Figures ChannelRun(const Opts& o) {
  Pipes p{};
  if (pipe(p.offer) != 0 || pipe(p.answer) != 0 || pipe(p.result) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(p.offer[1]);
    close(p.answer[0]);
    close(p.result[0]);
    Receiver(o, p);
  }
  close(p.offer[0]);
  close(p.answer[1]);
  close(p.result[1]);
  Figures f = SenderRun(o, p);
  // A failed run leaves the receiver waiting.
  if (f.gbps == 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {p.offer[1], p.answer[0], p.result[0]}) close(fd);
  return f;
}

// The offering side: connects, opens the channel, sends, and takes the receiver's report.
Figures SenderRun(const Opts& o, const Pipes& p) {
  Figures f;
  {
    auto a = webrtc::testutil::NewPC(Settings(o, "offer "));
    if (!a) return {};
    // Offer to open: the channel is made first, so that the offer carries the data section.
    const auto t0 = Clock::now();
    g_trace_origin.store(SteadyNanos());
    if (!WriteText(p.offer[1], std::to_string(g_trace_origin.load()))) return {};
    webrtc::DataChannelInit init;
    init.Ordered = true;
    auto dc = a->CreateDataChannel("bench", &init);
    if (!dc) return {};
    auto offer = a->CreateOffer();
    if (!offer || a->SetLocalDescription(*offer)) return {};
    auto local = webrtc::testutil::GatheredLocal(*a);
    if (!local || !WriteText(p.offer[1], local->SDP)) return {};
    std::string answer = ReadText(p.answer[0]);
    if (answer.empty()) return {};
    if (vantrel::base::Error err =
            a->SetRemoteDescription({webrtc::SDPType::kAnswer, answer, nullptr})) {
      std::fprintf(stderr, "datachannel_bench: sender: %s\n", err.Message().c_str());
      return {};
    }
    std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>> opened;
    (*dc)->OnOpen([&] {
      auto s = (*dc)->DetachWithDeadline();
      opened.set_value(s ? *s : nullptr);
    });
    auto s = opened.get_future().get();
    f.setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!s) return {};

    // The callback can still run after the loop ends, so what it touches is shared with it.
    struct Signal {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto sig = std::make_shared<Signal>();
    (*dc)->SetBufferedAmountLowThreshold(kLow);
    (*dc)->OnBufferedAmountLow([sig] {
      std::lock_guard lk(sig->mu);
      sig->cv.notify_all();
    });
    std::vector<uint8_t> msg(o.size, 7);
    const int64_t cpu0 = CPUNanos();
    const auto start = Clock::now();
    for (size_t off = 0; off < o.total; off += o.size) {
      {
        std::unique_lock lk(sig->mu);
        sig->cv.wait(lk, [&] { return (*dc)->BufferedAmount() <= kHigh; });
      }
      if (!s->Write(msg)) {
        std::fprintf(stderr, "datachannel_bench: write failed\n");
        break;
      }
    }
    int64_t report[2] = {0, 0};
    if (read(p.result[0], report, sizeof report) != sizeof report || report[0] == 0) return {};
    const int64_t cpu = CPUNanos() - cpu0 + report[1];
    (void)!write(p.offer[1], "x", 1);
    // steady_clock is the same CLOCK_MONOTONIC in both processes.
    Clock::time_point end{std::chrono::nanoseconds(report[0])};
    f.gbps = Gbps(o.total, end - start);
    f.cpu_s_per_gb = SecondsPerGB(cpu, o.total);
    (void)a->Close();
  }
  return f;
}


// --- Headless Chromium ------------------------------------------------------------------------

const char kPage[] = R"(<!doctype html><html><body><script>
(async () => {
  const q = new URLSearchParams(location.search);
  const total = Number(q.get('total')), size = Number(q.get('size'));
  const high = 4 << 20, low = 1 << 20;
  const t0 = performance.now();
  const a = new RTCPeerConnection(), b = new RTCPeerConnection();
  a.onicecandidate = e => { if (e.candidate) b.addIceCandidate(e.candidate); };
  b.onicecandidate = e => { if (e.candidate) a.addIceCandidate(e.candidate); };
  const dc = a.createDataChannel('bench', {ordered: true});
  dc.binaryType = 'arraybuffer';
  let start = 0;
  b.ondatachannel = e => {
    const r = e.channel;
    r.binaryType = 'arraybuffer';
    let got = 0;
    r.onmessage = m => {
      got += m.data.byteLength;
      if (got >= total) {
        const ms = performance.now() - start;
        fetch('/end?ms=' + ms + '&setup=' + setup);
      }
    };
  };
  let setup = 0;
  dc.onopen = async () => {
    setup = performance.now() - t0;
    await fetch('/start');
    start = performance.now();
    const buf = new Uint8Array(size).fill(7);
    let sent = 0;
    const pump = () => {
      while (sent < total && dc.bufferedAmount <= high) { dc.send(buf); sent += size; }
    };
    dc.bufferedAmountLowThreshold = low;
    dc.onbufferedamountlow = pump;
    pump();
  };
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
})().catch(e => fetch('/end?error=' + encodeURIComponent(String(e))));
</script></body></html>)";

// CPU nanoseconds of pid and every process below it, from /proc.
int64_t TreeCPUNanos(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, int64_t> ticks;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command may hold spaces; the fields after it are counted from its closing parenthesis.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(std::stol(fields[1]));
    ticks[static_cast<pid_t>(pid)] = std::stoll(fields[11]) + std::stoll(fields[12]);
  }
  closedir(d);
  int64_t sum = 0;
  for (const auto& [pid, t] : ticks) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += t;
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return sum * (1000000000 / sysconf(_SC_CLK_TCK));
}

std::string QueryValue(const std::string& target, const std::string& key) {
  size_t at = target.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return target.substr(at, target.find('&', at) - at);
}

// Serves the page, waits for its marks, and measures; ok false (with why) when it cannot run.
struct BrowserFigures {
  Figures f;
  bool ok = false;
  std::string why;
};

BrowserFigures ChromiumRun(const Opts& o, size_t total) {
  BrowserFigures out;
  if (access("/usr/bin/chromium", X_OK) != 0) {
    out.why = "/usr/bin/chromium is not installed";
    return out;
  }
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    out.why = "no listener";
    return out;
  }
  const std::string addr = (*l)->LocalAddr().text;
  char dir_template[] = "/tmp/datachannel-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    out.why = "no profile directory";
    return out;
  }
  const std::string url = "http://" + addr + "/?total=" + std::to_string(total) +
                          "&size=" + std::to_string(o.size);
  const std::string profile = std::string("--user-data-dir=") + dir;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // the browser and its helpers form a group that ends as one
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
          "--disable-quic", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--allow-loopback-in-peer-connection",
          "--disable-features=WebRtcHideLocalIpsWithMdns", profile.c_str(), url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);

  int64_t cpu_start = 0, cpu_end = 0;
  std::string end_target;
  auto serve = std::async(std::launch::async, [&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      (void)(*c)->SetReadDeadline(vantrel::base::RealClock().Now() + std::chrono::seconds(10));
      std::string req;
      std::vector<uint8_t> buf(4096);
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n || *n == 0) break;
        req.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      std::string target;
      if (req.starts_with("GET ")) target = req.substr(4, req.find(' ', 4) - 4);
      std::string body, status = "200 OK";
      bool done = false;
      if (target.starts_with("/start")) {
        cpu_start = TreeCPUNanos(pid);
      } else if (target.starts_with("/end")) {
        cpu_end = TreeCPUNanos(pid);
        end_target = target;
        done = true;
      } else if (target.starts_with("/?")) {
        body = kPage;
      } else {
        status = "404 Not Found";
      }
      std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)(*c)->Write(resp);
      (void)(*c)->Close();
      if (done) return;
    }
  });
  // A browser that never reports ends the run after two minutes.
  bool reported = serve.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  kill(-pid, SIGKILL);
  (void)(*l)->Close();
  serve.wait();
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!reported) {
    out.why = "the page did not report within two minutes";
    return out;
  }
  std::string err = QueryValue(end_target, "error");
  if (!err.empty()) {
    out.why = "the page failed: " + err;
    return out;
  }
  const double ms = std::strtod(QueryValue(end_target, "ms").c_str(), nullptr);
  out.f.setup_ms = std::strtod(QueryValue(end_target, "setup").c_str(), nullptr);
  if (ms <= 0) {
    out.why = "no figures from the page";
    return out;
  }
  out.f.gbps = static_cast<double>(total) * 8 / (ms / 1000) / 1e9;
  out.f.cpu_s_per_gb = SecondsPerGB(cpu_end - cpu_start, total);
  out.ok = true;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  Opts o;
  size_t chromium_total = 128 << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    long v = std::strtol(argv[i + 1], nullptr, 10);
    if (f == "--mb") o.total = static_cast<size_t>(v) << 20;
    if (f == "--size") o.size = static_cast<size_t>(v);
    if (f == "--runs") o.runs = static_cast<int>(v);
    if (f == "--chromium-mb") chromium_total = static_cast<size_t>(v) << 20;
    if (f == "--rwnd") o.rwnd = static_cast<uint32_t>(v);
    if (f == "--trace") o.trace = v != 0;
  }
  o.total = o.total / o.size * o.size;
  chromium_total = chromium_total / o.size * o.size;
  std::printf("datachannel_bench: %zu MiB in messages of %zu bytes\n", o.total >> 20, o.size);
  for (int r = 0; r < o.runs; r++) {
    // The channel run forks first, before this process has threads of its own.
    Figures dc = ChannelRun(o);
    Figures tcp = TcpRun(o);
    std::printf("kernel TCP loopback          goodput %6.2f Gbit/s  CPU %6.2f s/GB\n", tcp.gbps,
                tcp.cpu_s_per_gb);
    std::printf("data channel, two processes  goodput %6.2f Gbit/s  CPU %6.2f s/GB  set-up %.1f ms\n",
                dc.gbps, dc.cpu_s_per_gb, dc.setup_ms);
    std::fflush(stdout);
    if (chromium_total == 0) continue;
    BrowserFigures chrome = ChromiumRun(o, chromium_total);
    if (chrome.ok) {
      std::printf("chromium, one page (%zu MiB)  goodput %6.2f Gbit/s  CPU %6.2f s/GB  set-up %.1f ms\n",
                  chromium_total >> 20, chrome.f.gbps, chrome.f.cpu_s_per_gb, chrome.f.setup_ms);
    } else {
      std::printf("chromium: not run: %s\n", chrome.why.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
