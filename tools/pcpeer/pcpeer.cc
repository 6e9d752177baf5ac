// pcpeer: one peer connection with one data channel, for the network lab. Two of them, one in
// each lab host, swap their offers and answers through files in a folder both can see, connect
// over ICE, DTLS and SCTP, and carry messages on the channel; what happens is printed on stdout,
// one event a line, each line starting with the wall time in milliseconds since the epoch:
//
//   T candidate TYPE ADDR:PORT   a gathered local candidate
//   T state STATE                the connection state changed
//   T open                       the channel opened
//   T exchanged N                N messages went out and N echoes came back
//   T restarted                  an ICE restart was negotiated (offering side)
//
//   pcpeer --dir DIR --role offer|answer [--stun URL]
//
// The offering side opens the channel "vantrel", sends ten messages and waits for their echoes,
// then restarts ICE and does it again; the answering side echoes every message. Both end when
// DIR/quit appears and exit 0; anything unexpected exits 1.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/random.h"
#include "base/time.h"
#include "rtc/webrtc/peer_connection.h"

using namespace vantrel;
using namespace vantrel::webrtc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::mutex out_mu;

template <typename... A>
void Say(const char* fmt, A... args) {
  std::lock_guard lk(out_mu);
  std::printf("%lld ", static_cast<long long>(base::UnixMilli(base::RealClock().Now())));
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pcpeer: %s\n", what.c_str());
  std::exit(1);
}

void Put(const fs::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << text;
  fs::rename(p.string() + ".tmp", p);
}

std::string Take(const fs::path& p) {
  for (int i = 0; i < 1200 && !fs::exists(p); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(p)) Die("no " + p.filename().string() + " came");
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Gathered(PeerConnection& pc) {
  for (int i = 0; i < 600 && pc.ICEGatheringState() != ICEGatheringState::kComplete; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (pc.ICEGatheringState() != ICEGatheringState::kComplete) Die("gathering never completed");
}

// Offers (a restart with restart), writes the description with every candidate to DIR/name.
void Offer(PeerConnection& pc, bool restart, const fs::path& out) {
  OfferOptions o;
  o.ICERestart = restart;
  auto offer = pc.CreateOffer(&o);
  if (!offer) Die(offer.error().Message());
  if (base::Error err = pc.SetLocalDescription(*offer)) Die(err.Message());
  Gathered(pc);
  Put(out, pc.LocalDescription()->SDP);
}

void Answer(PeerConnection& pc, const std::string& offer, const fs::path& out) {
  if (base::Error err = pc.SetRemoteDescription({SDPType::kOffer, offer, nullptr})) {
    Die(err.Message());
  }
  auto answer = pc.CreateAnswer();
  if (!answer) Die(answer.error().Message());
  if (base::Error err = pc.SetLocalDescription(*answer)) Die(err.Message());
  Gathered(pc);
  Put(out, pc.LocalDescription()->SDP);
}

void Exchange(datachannel::ReadWriteCloserDeadliner& s, int n) {
  std::vector<uint8_t> buf(1 << 16);
  (void)s.SetReadDeadline(base::RealClock().Now() + 30s);
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> m = base::CryptoRandomBytes(1000);
    if (!s.WriteDataChannel(m, false)) Die("write failed");
    auto got = s.ReadDataChannel(buf);
    if (!got) Die("no echo: " + got.error().Message());
    if (std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->n)) != m) {
      Die("the echo differs");
    }
  }
  Say("exchanged %d", n);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, role, stun;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--role") role = v;
    else if (k == "--stun") stun = v;
    else Die("unknown option " + k);
  }
  if (dir.empty() || (role != "offer" && role != "answer")) {
    Die("usage: pcpeer --dir DIR --role offer|answer [--stun URL]");
  }
  SettingEngine s;
  s.DetachDataChannels();
  s.candidates.ICENetworkTypes = {NetworkType::kUDP4};
  s.candidates.MulticastDNSMode = ice::MulticastDNSMode::kDisabled;
  s.LoggerFactory = std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kWarn);
  Configuration c;
  if (!stun.empty()) c.ICEServers = {ICEServer{{stun}, "", std::nullopt}};
  auto made = NewAPI({WithSettingEngine(s)})->NewPeerConnection(c);
  if (!made) Die(made.error().Message());
  std::shared_ptr<PeerConnection> pc = *made;
  pc->OnICECandidate([](const ICECandidate* c) {
    if (c) Say("candidate %s %s:%d", std::string(String(c->Typ)).c_str(), c->Address.c_str(), c->Port);
  });
  pc->OnConnectionStateChange(
      [](PeerConnectionState st) { Say("state %s", std::string(String(st)).c_str()); });
  const fs::path d = dir;

  if (role == "offer") {
    auto dc = pc->CreateDataChannel("vantrel");
    if (!dc) Die(dc.error().Message());
    auto opened = std::make_shared<std::promise<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>>>();
    (*dc)->OnOpen([opened, weak = std::weak_ptr<DataChannel>(*dc)] {
      auto ch = weak.lock();
      auto s = ch ? ch->DetachWithDeadline()
                  : base::Result<std::shared_ptr<datachannel::ReadWriteCloserDeadliner>>(nullptr);
      opened->set_value(s ? *s : nullptr);
    });
    Offer(*pc, false, d / "offer");
    if (base::Error err = pc->SetRemoteDescription({SDPType::kAnswer, Take(d / "answer"), nullptr})) {
      Die(err.Message());
    }
    auto f = opened->get_future();
    if (f.wait_for(60s) != std::future_status::ready) Die("the channel never opened");
    auto stream = f.get();
    if (!stream) Die("the channel did not detach");
    Say("open");
    Exchange(*stream, 10);
    Offer(*pc, true, d / "offer2");
    if (base::Error err =
            pc->SetRemoteDescription({SDPType::kAnswer, Take(d / "answer2"), nullptr})) {
      Die(err.Message());
    }
    Say("restarted");
    Exchange(*stream, 10);
    (void)Take(d / "quit");
    (void)stream->Close();
  } else {
    pc->OnDataChannel([](std::shared_ptr<DataChannel> dc) {
      dc->OnOpen([weak = std::weak_ptr<DataChannel>(dc)] {
        auto ch = weak.lock();
        if (!ch) return;
        auto s = ch->DetachWithDeadline();
        if (!s) return;
        Say("open");
        std::thread([s = *s] {
          std::vector<uint8_t> buf(1 << 16);
          for (;;) {
            auto n = s->ReadDataChannel(buf);
            if (!n) return;
            if (!s->WriteDataChannel(std::span(buf).first(n->n), n->isString)) return;
          }
        }).detach();
      });
    });
    Answer(*pc, Take(d / "offer"), d / "answer");
    Answer(*pc, Take(d / "offer2"), d / "answer2");
    (void)Take(d / "quit");
  }
  if (base::Error err = pc->Close()) Die(err.Message());
  Say("closed");
  return 0;
}
