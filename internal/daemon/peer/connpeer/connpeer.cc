// connpeer: one daemon peer connection (a Conn) for the network lab. Two of them, one in each lab
// host, swap their signaling envelopes through a folder both can see (each side writes numbered
// files into the other's inbox), and the dialling side builds its route with a stand-in for the
// tunnel control's negotiation: offer, wait for the primary channel to open, check the peer's
// certificate. What happens is printed on stdout, one line each, after the wall time in
// milliseconds since the epoch:
//
//   T dial                                         the dialling side starts building its route
//   T event KIND DETAIL [local=ADDR remote=ADDR]   an event of the connection
//   T outcome N MESSAGE                            the route walk ended (dialling side)
//   T open                                         the primary channel opened
//   T exchanged N                                  N messages went out and came back echoed
//   T discovered IP                                OnRemoteDiscovered
//   T route dead | route alive                     OnRouteDead, OnRouteAlive
//   T bulked N MS                                  N bytes went out and came back echoed in MS
//   T peer-closed | still-open                     what wait-closed found
//   T probe DIR RATE [rough] [capped] [· ERROR]    a throughput probe's result (dialling side)
//   T served [· ERROR]                             the probe served (answering side)
//   T done COMMAND                                 a command has been carried out
//
//   connpeer --dir DIR --role dial|answer [--stun URL] [--turn URL --turn-user U]
//            [--wrong-fingerprint] [--force-relay] [--diag DIR] [--serve-probe]
//
// With --serve-probe the answering side serves one throughput probe on the primary channel in
// place of echoing what comes.
// With --diag the connection writes its diagnostic records into DIR (recording on, this side's
// role as the device id); --force-relay gathers relay candidates only. The TURN password comes from
// the environment (TURN_PASSWORD), not the command line. With
// --wrong-fingerprint the dialling side expects another identity's fingerprint than the peer's.
//
// Commands are files DIR/cmd-ROLE/N (N = 1, 2, ...), each holding one line:
//   exchange N       (dialling side) sends N messages on the primary channel, awaits the echoes
//   bulk N           (dialling side) sends N bytes in 16 KiB messages as fast as the channel
//                    takes them while reading the echoes, until all N came back
//   wait-closed S    waits up to S seconds for the peer to end the connection
//   probe DIR        (dialling side) runs one throughput probe, "up" or "down", on the primary
//                    channel against a side started with --serve-probe; with recording on its
//                    result is written as an active "cap" record
//   repair-path      RepairPathNow("")
//   repair-request   RepairRouteForRequest, printing its outcome
//   quit             closes the connection and exits 0
// Anything unexpected exits 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "internal/daemon/diag/diag.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/peer/conn.h"
#include "internal/verify/verify.h"
#include "rtc/webrtc/data_channel.h"

using namespace vantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::mutex outMu;

template <typename... A>
void say(const char* fmt, A... args) {
  std::lock_guard lk(outMu);
  std::printf("%lld ", static_cast<long long>(base::UnixMilli(base::RealClock().Now())));
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "connpeer: %s\n", what.c_str());
  std::exit(1);
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  fs::rename(p.string() + ".tmp", p);
}

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string await(const fs::path& p, base::Duration limit) {
  const auto until = base::RealClock().Now() + limit;
  while (!fs::exists(p)) {
    if (base::RealClock().Now() > until) die("no " + p.string() + " came");
    std::this_thread::sleep_for(20ms);
  }
  return *read(p);
}

// The folder relay: envelopes out into the peer's inbox, envelopes in from ours, in order.
struct Relay {
  fs::path out, in;
  std::mutex mu;
  int sent = 0;  // guarded by mu

  base::Error send(const protocol::Envelope& e) {
    std::lock_guard lock(mu);
    put(out / std::to_string(++sent), e.kind + "\n" + e.payload);
    return {};
  }
  // Takes envelope n when it has come.
  std::optional<protocol::Envelope> take(int n) {
    auto text = read(in / std::to_string(n));
    if (!text) return std::nullopt;
    const auto nl = text->find('\n');
    if (nl == std::string::npos) die("a malformed envelope file");
    return protocol::Envelope{.kind = text->substr(0, nl), .payload = text->substr(nl + 1)};
  }
};

using Stream = std::shared_ptr<datachannel::ReadWriteCloserDeadliner>;

Stream detach(const std::shared_ptr<webrtc::DataChannel>& ch) {
  auto s = ch->DetachWithDeadline();
  if (!s) die("detach: " + s.error().Message());
  return *s;
}

// Sends n messages one at a time, each awaiting its echo for up to 5 s. Echoes of messages from an
// earlier, failed try may still come first: they are passed over.
bool roundTrips(const Stream& s, int n) {
  std::vector<uint8_t> buf(1 << 16);
  for (int i = 0; i < n; ++i) {
    (void)s->SetReadDeadline(base::RealClock().Now() + 5s);
    std::vector<uint8_t> m = base::CryptoRandomBytes(1000);
    if (!s->WriteDataChannel(m, false)) return false;
    for (;;) {
      auto got = s->ReadDataChannel(buf);
      if (!got) return false;
      if (std::equal(m.begin(), m.end(), buf.begin(), buf.begin() + got->n)) break;
    }
  }
  return true;
}

// Writes n bytes in 16 KiB messages while another thread reads the echoes; true once all came
// back, false when the channel failed or went quiet for 30 s.
bool bulk(const Stream& s, int64_t n) {
  std::atomic<bool> failed = false;
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (int64_t got = 0; got < n;) {
      (void)s->SetReadDeadline(base::RealClock().Now() + 30s);
      auto r = s->ReadDataChannel(buf);
      if (!r) {
        failed = true;
        return;
      }
      got += static_cast<int64_t>(r->n);
    }
  });
  std::vector<uint8_t> m = base::CryptoRandomBytes(16 << 10);
  for (int64_t left = n; left > 0 && !failed;) {
    const auto k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(m.size())));
    if (!s->WriteDataChannel(std::span(m).first(k), false)) {
      failed = true;
      break;
    }
    left -= static_cast<int64_t>(k);
  }
  reader.join();
  return !failed;
}

// A detached channel as a byte stream, for the probe: each message read is handed out in as many
// reads as the caller's buffer needs; each write is one message.
class channelBytes {
 public:
  channelBytes(std::shared_ptr<webrtc::DataChannel> ch, Stream s)
      : ch_(std::move(ch)), s_(std::move(s)) {}

  base::Result<size_t> read(std::span<uint8_t> p) {
    if (at_ == have_) {
      auto got = s_->ReadDataChannel(buf_);
      if (!got) return base::Fail(got.error());
      at_ = 0;
      have_ = got->n;
      if (have_ == 0) return base::Fail(base::kEOF);
    }
    const size_t n = std::min(p.size(), have_ - at_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(at_), n, p.begin());
    at_ += n;
    return n;
  }
  base::Result<size_t> write(std::span<const uint8_t> p) {
    for (size_t off = 0; off < p.size();) {
      const size_t k = std::min<size_t>(p.size() - off, 16 << 10);
      auto n = s_->WriteDataChannel(p.subspan(off, k), false);
      if (!n) return base::Fail(n.error());
      off += k;
    }
    return p.size();
  }
  base::Error close() {
    closed_ = true;
    return s_->Close();
  }
  uint64_t buffered() const { return ch_->BufferedAmount(); }
  bool live() const { return !closed_; }
  const Stream& raw() const { return s_; }

 private:
  std::shared_ptr<webrtc::DataChannel> ch_;
  Stream s_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 16);
  size_t at_ = 0, have_ = 0;
  std::atomic<bool> closed_ = false;
};

// The asking side's stream.
class askStream final : public proxy::Stream {
 public:
  explicit askStream(std::shared_ptr<channelBytes> b) : b_(std::move(b)) {}
  uint64_t BufferedAmount() override { return b_->buffered(); }
  base::Error Close() override { return b_->close(); }
  bool Live() override { return b_->live(); }
  using proxy::Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return b_->write(p); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return b_->read(p); }

 private:
  std::shared_ptr<channelBytes> b_;
};

// The serving side's connection.
class serveConn final : public base::net::Conn {
 public:
  explicit serveConn(std::shared_ptr<channelBytes> b) : b_(std::move(b)) {}
  base::Error Close() override { return b_->close(); }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time t) override {
    (void)b_->raw()->SetWriteDeadline(t);
    return b_->raw()->SetReadDeadline(t);
  }
  base::Error SetReadDeadline(base::Time t) override { return b_->raw()->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return b_->raw()->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return {}; }
  base::net::Addr RemoteAddr() const override { return {}; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return b_->read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    auto n = b_->write(p);
    return n ? base::Error{} : n.error();
  }

 private:
  std::shared_ptr<channelBytes> b_;
};

void echo(Stream s) {
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = s->ReadDataChannel(buf);
    if (!n) return;
    if (!s->WriteDataChannel(std::span(buf).first(n->n), n->isString)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, role, stun, turn, turnUser;
  std::string diagDir;
  bool wrongFingerprint = false, forceRelay = false, serveProbe = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--wrong-fingerprint") {
      wrongFingerprint = true;
      continue;
    }
    if (k == "--force-relay") {
      forceRelay = true;
      continue;
    }
    if (k == "--serve-probe") {
      serveProbe = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value of " + k);
    const std::string v = argv[++i];
    if (k == "--dir")
      dir = v;
    else if (k == "--role")
      role = v;
    else if (k == "--stun")
      stun = v;
    else if (k == "--turn")
      turn = v;
    else if (k == "--turn-user")
      turnUser = v;
    else if (k == "--diag")
      diagDir = v;
    else
      die("unknown option " + k);
  }
  if (dir.empty() || (role != "dial" && role != "answer")) {
    die("usage: connpeer --dir DIR --role dial|answer [--stun URL] [--turn URL --turn-user U] "
        "[--wrong-fingerprint] [--force-relay] [--diag DIR] [--serve-probe]");
  }
  const std::string other = role == "dial" ? "answer" : "dial";
  const fs::path d = dir;
  fs::create_directories(d / ("to-" + role));
  fs::create_directories(d / ("cmd-" + role));

  auto id = identity::LoadOrCreate((d / ("id-" + role)).string());
  if (!id) die("identity: " + id.error().Message());
  put(d / (role + ".fp"), id->fingerprint);
  std::string expected = await(d / (other + ".fp"), 60s);
  if (wrongFingerprint) {
    auto stranger = identity::LoadOrCreate((d / ("stranger-" + role)).string());
    if (!stranger) die("identity: " + stranger.error().Message());
    expected = stranger->fingerprint;
  }

  auto relay = std::make_shared<Relay>();
  relay->out = d / ("to-" + other);
  relay->in = d / ("to-" + role);
  fs::create_directories(relay->out);

  peer::Config cfg;
  cfg.Identity = *id;
  cfg.ExpectedFingerprint = expected;
  cfg.SelfID = role;
  cfg.PeerID = other;
  cfg.STUNURL = stun;
  cfg.ForceRelay = forceRelay;
  if (!diagDir.empty()) {
    cfg.Diag = std::make_shared<diag::Recorder>(diag::Recorder::New(
        diagDir, [role] { return role; }, true));
  }
  if (!turn.empty()) {
    const char* pass = std::getenv("TURN_PASSWORD");
    if (pass == nullptr) die("--turn needs TURN_PASSWORD in the environment");
    cfg.RelayServer = webrtc::ICEServer{.URLs = {turn},
                                        .Username = turnUser,
                                        .Credential = webrtc::ICECredential(std::string(pass))};
  }
  cfg.Send = [relay](const protocol::Envelope& e) { return relay->send(e); };
  cfg.Events = [](const event::Event& e) {
    std::string line = "event " + e.kind;
    if (!e.detail.empty()) line += " " + e.detail;
    if (!e.local_addr.empty()) line += " local=" + e.local_addr;
    if (!e.remote_addr.empty()) line += " remote=" + e.remote_addr;
    say("%s", line.c_str());
  };
  cfg.OnRemoteDiscovered = [](const base::net::IP& ip) {
    say("discovered %s", ip.String().c_str());
  };
  cfg.OnRouteDead = [](const std::string&) { say("route dead"); };
  cfg.OnRouteAlive = [](const std::string&) { say("route alive"); };
  auto made = peer::Conn::New(cfg);
  if (!made) die("new connection: " + made.error().Message());
  std::shared_ptr<peer::Conn> conn = *made;

  // Envelopes from the peer, in order, until the connection closes.
  std::thread inbox([relay, conn] {
    for (int n = 1; !conn->Closed().Raised();) {
      auto e = relay->take(n);
      if (!e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ++n;
      if (base::Error err = conn->Handle(*e)) say("handle-error %s", err.Message().c_str());
    }
  });

  Stream stream;
  std::shared_ptr<webrtc::DataChannel> channel;
  if (role == "dial") {
    auto negotiate = [&](const base::Context& ctx) -> base::Error {
      auto opened = conn->Offer("vantrel");
      if (!opened) return opened.error();
      std::optional<std::shared_ptr<webrtc::DataChannel>> ch;
      const int got =
          base::Select({base::OnRecv(*opened, ch), base::OnDone(ctx), base::OnTimeout(30s)});
      if (got != 0 || !ch) return base::NewError("the primary channel did not open");
      if (base::Error err = conn->VerifyPeer()) return err;
      channel = *ch;
      stream = detach(*ch);
      return {};
    };
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    say("dial");
    auto [outcome, err] = conn->BuildRoute(ctx, negotiate);
    cancel();
    say("outcome %d %s%s", static_cast<int>(outcome), registry::String(outcome).c_str(),
        err ? (" · " + err.Message() + (base::Is(err, verify::ErrMismatch) ? " [mismatch]" : ""))
                  .c_str()
            : "");
    if (outcome == peer::Outcome::RouteRestored) {
      conn->ArmRestart();
      say("open");
    }
  } else {
    std::thread([conn, serveProbe] {
      std::optional<std::shared_ptr<webrtc::DataChannel>> ch;
      if (base::Select({base::OnRecv(conn->Answer(), ch), base::OnSignal(conn->Closed())}) != 0 ||
          !ch || !*ch) {
        return;
      }
      conn->ArmRestart();
      say("open");
      if (!serveProbe) return echo(detach(*ch));
      serveConn served(std::make_shared<channelBytes>(*ch, detach(*ch)));
      base::Error err = diag::ServeProbe(served);
      say("served%s", err ? (" · " + err.Message()).c_str() : "");
    }).detach();
  }

  for (int n = 1;; ++n) {
    const std::string line = await(d / ("cmd-" + role) / std::to_string(n), 600s);
    std::istringstream words(line);
    std::string cmd;
    words >> cmd;
    if (cmd == "exchange") {
      int count = 0;
      words >> count;
      if (!stream) die("no channel to exchange on");
      // Tried again while a repair is under way: a message lost with the old path is not an error.
      bool ok = false;
      for (int i = 0; i < 12 && !ok; ++i) ok = roundTrips(stream, count);
      if (!ok) die("the exchange failed");
      say("exchanged %d", count);
    } else if (cmd == "bulk") {
      int64_t count = 0;
      words >> count;
      if (!stream) die("no channel to send on");
      const auto start = base::RealClock().Now();
      if (!bulk(stream, count)) die("the bulk transfer failed");
      say("bulked %lld %lld", static_cast<long long>(count),
          static_cast<long long>(base::UnixMilli(base::RealClock().Now()) -
                                 base::UnixMilli(start)));
    } else if (cmd == "probe") {
      std::string dir;
      words >> dir;
      if (!stream) die("no channel to probe on");
      const auto [t3, fast] = conn->DiagRetransmits();
      auto ask = std::make_shared<askStream>(std::make_shared<channelBytes>(channel, stream));
      auto [r, err] = diag::Probe(base::Background(), ask, diag::ProbeAsk{.v = 1, .dir = dir});
      if (!err) conn->DiagActive(r, t3, fast);
      say("probe %s %llu%s%s%s", r.dir.c_str(), static_cast<unsigned long long>(r.rate),
          r.rough ? " rough" : "", r.capped ? " capped" : "",
          err ? (" · " + err.Message()).c_str() : "");
    } else if (cmd == "wait-closed") {
      int seconds = 0;
      words >> seconds;
      say(conn->Closed().WaitFor(std::chrono::seconds(seconds)) ? "peer-closed" : "still-open");
    } else if (cmd == "repair-path") {
      conn->RepairPathNow("");
    } else if (cmd == "repair-request") {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
      auto [outcome, err] = conn->RepairRouteForRequest(ctx);
      cancel();
      say("outcome %d %s%s", static_cast<int>(outcome), registry::String(outcome).c_str(),
          err ? (" · " + err.Message()).c_str() : "");
    } else if (cmd == "quit") {
      say("done quit");
      break;
    } else {
      die("unknown command " + line);
    }
    say("done %s", cmd.c_str());
  }
  (void)conn->Close();
  if (!conn->TornDown().WaitFor(20s)) die("the connection did not tear down");
  inbox.join();
  // The last records go out on tasks of their own: once a connection that came up has ended, its
  // tunnel record and the sampler's close of an episode still open are the last ones, and the
  // process waits (a while at most) for them.
  if (cfg.Diag && conn->EverConnected()) {
    if (!conn->DiagSettled(10s)) die("the last records were not written");
    const fs::path file = fs::path(diagDir) / std::string(diag::kFileName);
    const auto until = base::RealClock().Now() + 10s;
    while (read(file).value_or("").find("\"kind\":\"tunnel\"") == std::string::npos) {
      if (base::RealClock().Now() > until) die("no tunnel record was written");
      std::this_thread::sleep_for(20ms);
    }
  }
  say("closed");
  std::fflush(stdout);
  std::_Exit(0);
}
