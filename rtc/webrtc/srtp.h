// SRTP and SRTCP sessions (RFC 3711, RFC 7714) over libsrtp2, each on a multiplexer endpoint: the
// session's task reads its endpoint in batches, decrypts each packet and hands it to the read
// stream of its SSRC; writes are encrypted and sent. Keys come from the DTLS handshake
// (RFC 5764 4.2).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/sync.h"
#include "rtc/webrtc/mux/mux.h"

namespace vantrel::webrtc::srtp {

// SRTP protection profiles by their RFC 5764 numbers.
enum ProtectionProfile : uint16_t {
  ProtectionProfileAes128CmHmacSha1_80 = 0x0001,
  ProtectionProfileNullHmacSha1_80 = 0x0005,
  ProtectionProfileAeadAes128Gcm = 0x0007,
  ProtectionProfileAeadAes256Gcm = 0x0008,
};

// The master key and salt lengths of a profile.
struct KeyLengths {
  size_t key = 0;
  size_t salt = 0;
};
base::Result<KeyLengths> keyLengths(uint16_t profile);

struct SessionKeys {
  std::vector<uint8_t> LocalMasterKey, LocalMasterSalt;
  std::vector<uint8_t> RemoteMasterKey, RemoteMasterSalt;
};

// The exporter label of DTLS-SRTP, and the split of its output: the client's key, the server's
// key, the client's salt, the server's salt. This side writes with its own role's pair.
inline constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";
base::Result<SessionKeys> SplitKeyingMaterial(std::span<const uint8_t> material, uint16_t profile,
                                              bool is_client);

struct Config {
  uint16_t Profile = 0;
  SessionKeys Keys;
  // The receive replay window of SRTP (64 to 32767 packets); absent: libsrtp's own (128). SRTCP
  // keeps libsrtp's fixed window.
  std::optional<uint32_t> ReplayWindow;
  std::shared_ptr<base::LoggerFactory> LoggerFactory;
};

class Session;

// Decrypted packets of one SSRC, in arrival order.
class ReadStream {
 public:
  ReadStream(std::weak_ptr<Session> session, uint32_t ssrc);
  uint32_t SSRC() const { return ssrc_; }
  // The next packet; a packet longer than b gives its start and ice::kErrShortBuffer. kEOF once
  // closed.
  base::Result<size_t> Read(std::span<uint8_t> b);
  void SetReadDeadline(base::Time t) { buffer_.SetReadDeadline(t); }
  base::Error Close();
  // Whether the stream was asked for by its SSRC (OpenReadStream), rather than only accepted.
  bool opened() const { return opened_.load(); }

 private:
  friend class Session;
  const std::weak_ptr<Session> session_;
  const uint32_t ssrc_;
  std::atomic<bool> opened_{false};
  ice::PacketBuffer buffer_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  // Starts a session of RTP packets (rtcp false) or of RTCP packets on the endpoint.
  static base::Result<std::shared_ptr<Session>> New(bool rtcp,
                                                    std::shared_ptr<mux::Endpoint> endpoint,
                                                    const Config& config);

  // The read stream of an SSRC, made on first use. Packets of an SSRC without a stream are
  // dropped.
  base::Result<std::shared_ptr<ReadStream>> OpenReadStream(uint32_t ssrc);
  // The next stream of an SSRC that nobody opened, made when its first packet arrived and
  // holding that packet; waits for one. At most kMaxPendingStreams wait to be taken: packets of
  // further unknown SSRCs are dropped meanwhile. base::kErrClosedPipe once the session is closed.
  base::Result<std::shared_ptr<ReadStream>> AcceptStream();
  static constexpr size_t kMaxPendingStreams = 16;
  // Encrypts one RTP (or compound RTCP) packet and sends it; the bytes written.
  base::Result<size_t> Write(std::span<const uint8_t> packet);
  // Closes the endpoint and every read stream and waits for the reading task to end.
  base::Error Close();

  // Packets that failed to decrypt (forged, replayed or damaged), and packets of no stream.
  uint64_t Rejected() const { return rejected_.load(); }
  uint64_t Unclaimed() const { return unclaimed_.load(); }

 private:
  friend class ReadStream;
  Session(bool rtcp, std::shared_ptr<mux::Endpoint> endpoint, base::Logger log);
  void readLoop();
  void removeStream(uint32_t ssrc, const ReadStream* stream);
  // The SSRCs a decrypted packet is for.
  void deliver(std::span<const uint8_t> packet);

  const bool rtcp_;
  const std::shared_ptr<mux::Endpoint> endpoint_;
  const base::Logger log_;
  void* send_ctx_ = nullptr;  // srtp_t; guarded by send_mu_
  void* recv_ctx_ = nullptr;  // srtp_t; used by the reading task only
  std::mutex send_mu_;
  std::vector<uint8_t> send_buf_;  // guarded by send_mu_
  std::mutex streams_mu_;
  std::map<uint32_t, std::shared_ptr<ReadStream>> streams_;  // guarded by streams_mu_
  bool closed_ = false;                                      // guarded by streams_mu_
  std::deque<std::shared_ptr<ReadStream>> pending_;          // guarded by streams_mu_
  std::condition_variable pending_cv_;
  base::Signal reader_done_;
  std::atomic<uint64_t> rejected_{0};
  std::atomic<uint64_t> unclaimed_{0};
};

// Starts libsrtp on a thread of its own, once per process; the first session waits for it. Its
// start-up takes the better part of a second on a busy machine: begun when a DTLS transport is
// made, it runs while ICE and the handshake do. Process exit waits for a start-up still running;
// once it has, none is begun, and a session asked for then fails.
void PrepareLibrary();

}  // namespace vantrel::webrtc::srtp
