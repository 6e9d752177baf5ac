// Where a DTLS handshake's time goes in one process, with no network: two cores (ECDSA P-256
// certificates, the daemon's suites, a cookie exchange, the peer's certificate checked against
// its SHA-256 fingerprint), each step of the handshake timed on its own: making each core, the
// client's first flight, and each flight's answer on the side that receives it. Prints each
// step's median and the handshake's whole, over many handshakes, beside the cost of parsing the
// peer's certificate once (what a check that parsed it again would add to each side's flight).
//
//   dtls_handshake_bench [handshakes]
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/net/dtls_core.h"
#include "base/net/openssl_testutil.h"

using namespace vantrel::base;
using namespace vantrel::base::net;

namespace {

using Steady = std::chrono::steady_clock;

std::vector<uint8_t> Digest(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), out.data(), &n, EVP_sha256(), nullptr);
  out.resize(n);
  return out;
}

DTLSCoreConfig Config(DTLSRole role, const testutil::SelfSignedIdentity& own,
                      std::vector<uint8_t> peer_fingerprint) {
  DTLSCoreConfig c;
  c.role = role;
  c.certificate = own.cert;
  c.private_key = own.key;
  c.verify_chain = false;
  c.cipher_suites = std::vector<uint16_t>{0xCCA9, 0xCCA8, 0xC02B, 0xC02F,
                                          0xC00A, 0xC014, 0xC02C, 0xC030};
  c.srtp_profiles = {0x0007, 0x0008, 0x0001};
  c.check_peer_certificate = [fp = std::move(peer_fingerprint)](
                                 const std::vector<std::vector<uint8_t>>& certs) {
    if (certs.empty()) return NewError("no certificate");
    // As the transport does: the leaf's digest is the one announced.
    return Digest(certs[0]) == fp ? Error() : NewError("fingerprint mismatch");
  };
  if (role == DTLSRole::kServer) c.client_auth = DTLSClientAuth::kRequireAnyClientCert;
  return c;
}

// Moves `from`'s output into `to`, timing the receiving side's call.
double Pass(DTLSCore& from, DTLSCore& to) {
  DatagramBatch out;
  out.swap(from.output());
  std::vector<std::span<const uint8_t>> views = out.Views();
  auto t0 = Steady::now();
  to.Receive(views, RealClock().Now());
  return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  auto ci = testutil::SelfSigned("client");
  auto si = testutil::SelfSigned("server");
  const auto cfp = Digest(testutil::DER(ci.cert.get()));
  const auto sfp = Digest(testutil::DER(si.cert.get()));
  const char* names[] = {"client core made",          "server core made",
                         "client hello",              "server: hello verify request",
                         "client: hello with cookie", "server: its flight (hello .. done)",
                         "client: its flight (certificate .. finished)",
                         "server: its last flight (finished)", "client: finished read",
                         "whole handshake", "reference: parsing the certificate once"};
  constexpr int kSteps = 11;
  std::vector<std::vector<double>> us(kSteps);
  for (int r = 0; r < rounds; ++r) {
    auto hs0 = Steady::now();
    auto t0 = Steady::now();
    auto client = DTLSCore::New(Config(DTLSRole::kClient, ci, sfp));
    us[0].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    t0 = Steady::now();
    auto server = DTLSCore::New(Config(DTLSRole::kServer, si, cfp));
    us[1].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!client || !server) {
      std::fprintf(stderr, "core: %s\n", (!client ? client.error() : server.error()).Message().c_str());
      return 1;
    }
    DTLSCore& c = **client;
    DTLSCore& s = **server;
    s.Start(RealClock().Now());
    t0 = Steady::now();
    c.Start(RealClock().Now());
    us[2].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    us[3].push_back(Pass(c, s));
    us[4].push_back(Pass(s, c));
    us[5].push_back(Pass(c, s));
    us[6].push_back(Pass(s, c));
    us[7].push_back(Pass(c, s));
    us[8].push_back(Pass(s, c));
    us[9].push_back(std::chrono::duration<double, std::micro>(Steady::now() - hs0).count());
    {
      const std::vector<uint8_t> der = testutil::DER(si.cert.get());
      const unsigned char* p = der.data();
      t0 = Steady::now();
      X509_free(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      us[10].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    if (c.state() != DTLSCore::State::kConnected || s.state() != DTLSCore::State::kConnected) {
      std::fprintf(stderr, "handshake did not finish: %s / %s\n", c.error().Message().c_str(),
                   s.error().Message().c_str());
      return 1;
    }
  }
  std::printf("DTLS handshake in one process, %d handshakes (median, min, max microseconds):\n",
              rounds);
  for (int i = 0; i < kSteps; ++i) {
    std::sort(us[i].begin(), us[i].end());
    std::printf("  %-46s %8.1f %8.1f %8.1f\n", names[i], us[i][us[i].size() / 2], us[i].front(),
                us[i].back());
  }
  return 0;
}
