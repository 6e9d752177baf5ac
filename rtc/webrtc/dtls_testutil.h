// Test support for the DTLS transport: an ICE transport stand-in that runs the multiplexer over a
// UDP socket to a fixed peer, and certificates.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "base/net/conn.h"
#include "rtc/sctp/udp_conn.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/dtls_transport.h"
#include "rtc/webrtc/mux/mux.h"

namespace vantrel::webrtc::testutil {

class UDPICETransport final : public DTLSICETransport {
 public:
  // `first`, when given, is a datagram already read from the peer.
  UDPICETransport(std::shared_ptr<base::net::PacketConn> socket, base::net::AddrPort peer,
                  ICERole role, std::vector<uint8_t> first = {})
      : peer_(peer), role_(role) {
    mux::Config c;
    c.Conn = std::make_shared<sctp::UdpConn>(std::move(socket), peer, std::move(first));
    mux_ = mux::NewMux(c);
  }
  ~UDPICETransport() override { (void)mux_->Close(); }

  ICERole Role() const override { return role_; }
  std::shared_ptr<mux::Endpoint> newEndpoint(mux::MatchFunc f) override {
    return mux_->NewEndpoint(std::move(f));
  }
  std::optional<base::net::AddrPort> RemoteAddr() const override { return peer_; }

 private:
  base::net::AddrPort peer_;
  ICERole role_;
  std::shared_ptr<mux::Mux> mux_;
};

inline Certificate NewCert() {
  PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return *Certificate::GenerateCertificate(key);
}

inline DTLSParameters ParamsFor(const Certificate& peer, DTLSRole role = DTLSRole::kAuto) {
  DTLSParameters p;
  p.Role = role;
  p.Fingerprints = *peer.GetFingerprints();
  return p;
}

}  // namespace vantrel::webrtc::testutil
