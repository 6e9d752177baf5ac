// Fuzz target for what a peer can send the security layer: datagrams through the transport
// multiplexer into DTLS cores of both roles (a server waiting for a ClientHello, a client waiting
// for the server's flight, and one end of an established connection), and JSON into the
// signaling form of a candidate and into an ICE server.
//
// Input: the first byte picks the case (0 candidate JSON, 1 server JSON, 2 datagrams); for
// datagrams the rest is records of a length (2 bytes) and that many bytes.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/net/dtls_core.h"
#include "base/sync.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/ice_candidate.h"
#include "rtc/webrtc/ice_server.h"
#include "rtc/webrtc/mux/conn_testutil.h"
#include "rtc/webrtc/mux/mux.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace base = vantrel::base;
namespace net = vantrel::base::net;
namespace webrtc = vantrel::webrtc;
namespace mux = vantrel::webrtc::mux;

const webrtc::Certificate& Cert() {
  static auto* c = new webrtc::Certificate(*webrtc::Certificate::GenerateCertificate(
      webrtc::PrivateKey(EVP_EC_gen("P-256"), EVP_PKEY_free)));
  return *c;
}

net::DTLSCoreConfig Config(net::DTLSRole role) {
  net::DTLSCoreConfig c;
  c.role = role;
  c.certificate = Cert().x509Cert();
  c.private_key = Cert().privateKey();
  c.verify_chain = false;
  c.client_auth = net::DTLSClientAuth::kRequireAnyClientCert;
  c.srtp_profiles = {8, 7, 1};
  c.check_peer_certificate = [](const auto& certs) {
    return certs.empty() ? base::NewError("no certificate") : base::Error();
  };
  return c;
}

void Move(net::DTLSCore& from, net::DTLSCore& to, base::Time now) {
  net::DatagramBatch out;
  out.swap(from.output());
  auto views = out.Views();
  to.Receive(views, now);
}

// One end of an established connection, kept from input to input and made again once an input
// has broken it.
struct Established {
  std::unique_ptr<net::DTLSCore> client, server;
  bool ok() const {
    return client && server && server->state() == net::DTLSCore::State::kConnected;
  }
  void Make(base::Time now) {
    client = std::move(*net::DTLSCore::New(Config(net::DTLSRole::kClient)));
    server = std::move(*net::DTLSCore::New(Config(net::DTLSRole::kServer)));
    client->Start(now);
    for (int i = 0; i < 10; ++i) {
      Move(*client, *server, now);
      Move(*server, *client, now);
    }
  }
};

// One multiplexer for every input (its tasks cost more than most inputs), with an endpoint of
// its own for a marker packet that says the multiplexer has dispatched what came before it.
struct Plumbing {
  Plumbing() {
    mux::Config config;
    conn = std::make_shared<mux::testutil::ScriptedConn>();
    config.Conn = conn;
    m = mux::NewMux(config);
    dtls = m->NewEndpoint(mux::MatchDTLS);
    srtp = m->NewEndpoint(mux::MatchSRTP);
    srtcp = m->NewEndpoint(mux::MatchSRTCP);
    marker = m->NewEndpoint([](std::span<const uint8_t> p) {
      return std::string_view(reinterpret_cast<const char*>(p.data()), p.size()) == kMarker;
    });
    for (auto& e : {dtls, srtp, srtcp}) (void)e->SetReadDeadline(kLongAgo);
    space.resize(kSlots * 2048);
    msgs.resize(kSlots);
    for (size_t i = 0; i < kSlots; ++i) {
      msgs[i].buf = std::span<uint8_t>(space).subspan(i * 2048, 2048);
    }
  }
  // Every packet queued on e now.
  size_t Drain(mux::Endpoint& e) {
    size_t n = 0;
    while (n < kSlots) {
      auto got = e.ReadBatch(std::span(msgs).subspan(n));
      if (!got) break;
      n += *got;
    }
    return n;
  }

  static constexpr size_t kSlots = 128;
  static constexpr std::string_view kMarker = "\xff-end-of-input-";
  static constexpr base::Time kLongAgo{std::chrono::nanoseconds(1)};
  std::shared_ptr<mux::testutil::ScriptedConn> conn;
  std::shared_ptr<mux::Mux> m;
  std::shared_ptr<mux::Endpoint> dtls, srtp, srtcp, marker;
  std::vector<uint8_t> space;
  std::vector<net::PacketConn::Message> msgs;
};

void Datagrams(vantrel::fuzz::FuzzInput& in) {
  static auto* plumbing = new Plumbing;
  Plumbing& p = *plumbing;
  size_t count = 0;
  while (!in.empty() && count < 64) {
    size_t n = (size_t{in.Byte()} << 8 | in.Byte()) % 2048;
    p.conn->Push(std::string(in.Bytes(n)));
    ++count;
  }
  p.conn->Push(std::string(Plumbing::kMarker));
  std::vector<uint8_t> marker(64);
  (void)p.marker->Read(marker);
  (void)p.Drain(*p.srtp);
  (void)p.Drain(*p.srtcp);
  size_t n = p.Drain(*p.dtls);
  std::vector<std::span<const uint8_t>> views;
  for (size_t i = 0; i < n; ++i) views.emplace_back(p.msgs[i].buf.data(), p.msgs[i].n);

  base::Time now = base::RealClock().Now();
  // Cores that are still where they started are kept for the next input: making one costs far
  // more than most inputs.
  static auto* server = new std::unique_ptr<net::DTLSCore>;
  static auto* client = new std::unique_ptr<net::DTLSCore>;
  if (!*server) {
    *server = std::move(*net::DTLSCore::New(Config(net::DTLSRole::kServer)));
    (*server)->Start(now);
  }
  if (!*client) {
    *client = std::move(*net::DTLSCore::New(Config(net::DTLSRole::kClient)));
    (*client)->Start(now);
    (*client)->output().clear();
  }
  (*server)->Receive(views, now);
  if (!(*server)->output().empty() || !(*server)->Handshaking()) server->reset();
  (*client)->Receive(views, now);
  if (!(*client)->output().empty() || !(*client)->Handshaking()) client->reset();

  static auto* established = new Established;
  if (!established->ok()) established->Make(now);
  established->server->Receive(views, now);
  established->server->DropReceived(established->server->received().size());
  established->server->output().clear();
}

void CandidateJSON(std::string_view json) {
  webrtc::ICECandidateInit c;
  if (webrtc::UnmarshalJSON(json, &c)) return;
  std::string once = webrtc::MarshalJSON(c);
  webrtc::ICECandidateInit back;
  if (webrtc::UnmarshalJSON(once, &back) || !(back == c)) __builtin_trap();
}

void ServerJSON(std::string_view json) {
  webrtc::ICEServer s;
  if (webrtc::UnmarshalJSON(json, &s)) return;
  (void)s.urls();
  std::string once = webrtc::MarshalJSON(s);
  webrtc::ICEServer back;
  if (webrtc::UnmarshalJSON(once, &back) || webrtc::MarshalJSON(back) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::fuzz::FuzzInput in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      CandidateJSON(in.Rest());
      break;
    case 1:
      ServerJSON(in.Rest());
      break;
    default:
      Datagrams(in);
      break;
  }
  return 0;
}
