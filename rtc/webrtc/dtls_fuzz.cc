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

void Datagrams(vantrel::fuzz::FuzzInput& in) {
  std::deque<std::string> packets;
  while (!in.empty() && packets.size() < 64) {
    size_t n = (size_t{in.Byte()} << 8 | in.Byte()) % 2048;
    packets.emplace_back(in.Bytes(n));
  }
  mux::Config config;
  mux::testutil::ScriptedConn::Script script;
  script.packets = std::move(packets);
  script.end_after_packets = true;
  script.start_at_once = false;
  auto conn = std::make_shared<mux::testutil::ScriptedConn>(std::move(script));
  config.Conn = conn;
  auto m = mux::NewMux(config);
  auto dtls = m->NewEndpoint(mux::MatchDTLS);
  auto srtp = m->NewEndpoint(mux::MatchSRTP);
  auto srtcp = m->NewEndpoint(mux::MatchSRTCP);
  // The endpoints exist before the first packet is read, so nothing waits in the pending queue.
  conn->Start();
  // Closing waits for the read loop, which ends at the end of the queue; the endpoints keep
  // what they were handed.
  (void)m->Close();
  std::vector<uint8_t> space(64 * 2048);
  std::vector<net::PacketConn::Message> msgs(64);
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].buf = std::span<uint8_t>(space).subspan(i * 2048, 2048);
  }
  std::vector<std::span<const uint8_t>> views;
  while (true) {
    auto got = dtls->ReadBatch(msgs);
    if (!got) break;
    for (size_t i = 0; i < *got; ++i) views.emplace_back(msgs[i].buf.data(), msgs[i].n);
    break;  // one batch holds them all
  }
  for (auto& e : {srtp, srtcp}) {
    while (e->ReadBatch(msgs)) {
    }
  }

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
