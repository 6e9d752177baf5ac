// The DTLS transport: secures the path that ICE selected. Over the multiplexer's DTLS endpoint it
// runs a DTLS 1.2 handshake as client or server, authenticates the peer by the certificate
// fingerprint the remote description announced (chains are not checked), then offers the
// secured connection to the SCTP transport, and starts the SRTP and SRTCP sessions with keys
// from the handshake.
//
// Lock order: the DTLS connection's own locks, then the transport's lock (the certificate check
// runs under the connection's lock and takes only remote_cert_mu_). The transport's lock is
// never held while the handshake runs, nor while a connection or session closes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/addr.h"
#include "base/net/dtls.h"
#include "base/sync.h"
#include "rtc/webrtc/certificate.h"
#include "rtc/webrtc/dtls_enums.h"
#include "rtc/webrtc/ice_enums.h"
#include "rtc/webrtc/interceptor.h"
#include "rtc/webrtc/mux/mux.h"
#include "rtc/webrtc/rtcp_packet.h"
#include "rtc/webrtc/sdp/sdp.h"
#include "rtc/webrtc/srtp.h"

namespace vantrel::webrtc {

class API;

// What the DTLS transport asks of the ICE transport under it.
class DTLSICETransport {
 public:
  virtual ~DTLSICETransport() = default;
  // This side's ICE role.
  virtual ICERole Role() const = 0;
  // An endpoint of the transport's multiplexer; null before ICE has a connection.
  virtual std::shared_ptr<mux::Endpoint> newEndpoint(mux::MatchFunc f) = 0;
  // The remote address of the ICE connection's selected pair.
  virtual std::optional<base::net::AddrPort> RemoteAddr() const = 0;
};

struct DTLSParameters {
  DTLSRole Role = DTLSRole::kUnknown;  // the role the remote description gives the peer
  std::vector<DTLSFingerprint> Fingerprints;
};

// The SRTP profiles offered when the settings name none, in order of preference.
inline const std::vector<uint16_t> defaultSrtpProtectionProfiles = {
    srtp::ProtectionProfileAeadAes256Gcm, srtp::ProtectionProfileAeadAes128Gcm,
    srtp::ProtectionProfileAes128CmHmacSha1_80};

struct streamsForSSRCResult {
  std::shared_ptr<srtp::ReadStream> rtpReadStream;
  std::shared_ptr<interceptor::RTPReader> rtpInterceptor;
  std::shared_ptr<srtp::ReadStream> rtcpReadStream;
  std::shared_ptr<interceptor::RTCPReader> rtcpInterceptor;
};

class DTLSTransport : public std::enable_shared_from_this<DTLSTransport> {
 public:
  struct Key {
   private:
    friend class API;
    Key() = default;
  };
  DTLSTransport(Key, std::shared_ptr<const API> api, std::shared_ptr<DTLSICETransport> ice,
                std::vector<Certificate> certificates);
  ~DTLSTransport();

  std::shared_ptr<DTLSICETransport> ICETransport() const;
  DTLSTransportState State() const;
  // The DER of the first certificate the peer presented; empty until the handshake brought one.
  std::vector<uint8_t> GetRemoteCertificate() const;

  // Makes the handshake's DTLS state (OpenSSL's context and connection, a few tenths of a
  // millisecond) on a task of its own, for a Start with these parameters once the ICE
  // transport is up in this ICE role: the caller starts it before waiting for ICE, so that
  // the handshake does not wait for it then. A Start in another role makes its own.
  void Prepare(const DTLSParameters& remote, ICERole iceRole);
  // Runs the handshake with the peer and returns once it has finished or failed. Once only.
  base::Error Start(const DTLSParameters& remote);
  // Closes the SRTP side and the DTLS connection (ending a running handshake at once) and ends
  // closed; every step runs, and the failures come back combined. Any state, any number of times.
  base::Error Stop();

  // The role this side takes.
  DTLSRole role() const;
  // The role this side takes against a peer in remoteRole, with this ICE role.
  DTLSRole roleFor(DTLSRole remoteRole, ICERole iceRole) const;

  // Runs when the DTLS endpoint closes (the connection ended, or Stop). Set before Start.
  void setInternalOnCloseHandler(std::function<void()> fn);
  // Runs in Start once the handshake is done and the transport connected, before the SRTP
  // sessions start when they are wanted (Start returns after both). Set before Start.
  void setInternalOnConnectedHandler(std::function<void()> fn);
  // The secured connection, once connected.
  std::shared_ptr<base::net::DTLSConn> conn() const;
  uint16_t srtpProtectionProfile() const;

  // The SRTP side.
  base::Result<std::shared_ptr<srtp::Session>> getSRTPSession() const;
  base::Result<std::shared_ptr<srtp::Session>> getSRTCPSession() const;
  // Raised once the SRTP sessions have been started after the handshake.
  const base::Signal& srtpReadySignal() const { return srtpReady; }
  // SRTP carries media only: libsrtp, the two sessions and their read tasks start once a
  // description with audio or video asks for them, so that a connection of data channels alone
  // never runs them. Called before the handshake is done, the sessions start with it (before
  // Start returns); called after, they start now. A failure to start fails the transport.
  base::Error WantSRTP();
  // The packets as one compound packet, protected and sent; the bytes written.
  base::Result<size_t> WriteRTCP(const std::vector<std::shared_ptr<rtcp::Packet>>& packets);
  // Opens the SRTP and SRTCP read streams of an SSRC and binds them through the interceptor
  // chain. The chain keeps one state per SSRC, so a later binding of the SSRC replaces this one.
  base::Result<streamsForSSRCResult> streamsForSSRC(uint32_t ssrc,
                                                    const interceptor::StreamInfo& info);
  // streamsForSSRC for a stream no description declared, which a receiver may take over at any
  // time: none, and nothing bound, when a receiver has bound the SSRC already.
  base::Result<std::optional<streamsForSSRCResult>> probeStreamsForSSRC(
      uint32_t ssrc, const interceptor::StreamInfo& info);
  // Whether reader is still the chain's binding of the SSRC.
  bool boundTo(uint32_t ssrc, const std::shared_ptr<interceptor::RTPReader>& reader) const;
  // Unbinds the stream of info from the chain while reader is still the binding of its SSRC;
  // false, and nothing done, once a later binding (a receiver's) has taken the SSRC over.
  bool unbindStream(const interceptor::StreamInfo& info,
                    const std::shared_ptr<interceptor::RTPReader>& reader);
  void storeSimulcastStream(std::shared_ptr<srtp::ReadStream> rtp,
                            std::shared_ptr<srtp::ReadStream> rtcp);

  // The certificate check run during the handshake.
  base::Error verifyPeerCertificateFunc(const std::vector<std::vector<uint8_t>>& certs);
  base::Error validateFingerPrint(const std::vector<uint8_t>& der) const;

 private:
  base::Error failStart(base::Error err);
  // The core Prepare made, or is making, for a role.
  struct PreparedCore {
    DTLSRole role = DTLSRole::kUnknown;
    base::Signal made;
    base::Result<std::unique_ptr<base::net::DTLSCore>> core =
        base::Fail(base::NewError("dtls: the core is not made yet"));
  };
  // The prepared core for this role once it is made; null when none was prepared for it.
  std::unique_ptr<base::net::DTLSCore> takePrepared(DTLSRole role);
  base::Error completeStart(const std::shared_ptr<base::net::DTLSConn>& conn);
  base::Error startSRTP(const srtp::Config& config);
  // Starts the sessions from the kept keys, once: the later of the handshake and WantSRTP does.
  base::Error startWantedSRTP();
  void setStateLocked(DTLSTransportState s);
  base::net::DTLSCoreConfig buildConfig(DTLSRole role, const Certificate& cert);
  base::Result<std::optional<streamsForSSRCResult>> bindStreams(uint32_t ssrc,
                                                                const interceptor::StreamInfo& info,
                                                                bool onlyUnbound);

  const std::shared_ptr<const API> api_;
  mutable std::shared_mutex lock;
  std::shared_ptr<DTLSICETransport> iceTransport;  // guarded by lock
  std::vector<Certificate> certificates;
  DTLSParameters remoteParameters;                      // guarded by lock
  DTLSTransportState state = DTLSTransportState::kNew;  // guarded by lock
  uint16_t srtpProtectionProfile_ = 0;                  // guarded by lock
  std::function<void()> internalOnCloseHandler;         // guarded by lock
  std::function<void()> internalOnConnectedHandler;     // guarded by lock
  std::shared_ptr<base::net::DTLSConn> conn_;           // guarded by lock; once connected
  std::shared_ptr<PreparedCore> prepared_;              // guarded by lock; until Start takes it
  // The connection while its handshake runs, and what ends the handshake's context.
  std::shared_ptr<base::net::DTLSConn> handshaking_;           // guarded by lock
  base::CancelFunc cancel_handshake_;                          // guarded by lock
  std::shared_ptr<mux::Endpoint> srtpEndpoint, srtcpEndpoint;  // guarded by lock
  std::vector<std::pair<std::shared_ptr<srtp::ReadStream>, std::shared_ptr<srtp::ReadStream>>>
      simulcastStreams;  // guarded by lock
  base::AtomicSharedPtr<srtp::Session> srtpSession, srtcpSession;
  // The handshake's keys until the sessions start from them, and whether they are wanted;
  // guarded by lock.
  std::optional<srtp::Config> srtpConfig;
  bool srtpWanted = false;
  base::Signal srtpReady;
  // The reader of each SSRC's latest binding through the chain. Taken around a binding and an
  // unbinding so that neither slips between the other's check and its change; only the chain's
  // own locks are taken under it.
  mutable std::mutex bindMu_;
  std::map<uint32_t, std::weak_ptr<interceptor::RTPReader>> boundReaders_;  // guarded by bindMu_

  mutable std::mutex remote_cert_mu_;
  std::vector<uint8_t> remoteCertificate;  // guarded by remote_cert_mu_

  base::Logger log;
};

// The role a description gives its author: "setup:active" client, "setup:passive" server,
// anything else (or none, or no description) auto.
DTLSRole dtlsRoleFromSDP(const sdp::SessionDescription* sd);

}  // namespace vantrel::webrtc
