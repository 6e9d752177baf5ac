// The DTLS 1.2 core: one OpenSSL connection run as a state machine. It is fed the peer's
// datagrams, the application's payloads and the time, and gives back the datagrams to send, the
// payloads received and when it next needs the time. It never blocks and starts no thread; a
// driver (DTLSConn) runs it over a socket or any other datagram path, under one lock.
//
// Payloads are sealed and opened in batches: one call takes every payload or datagram at hand,
// so a driver holds its lock once per batch, not once per record.
//
// OpenSSL runs the handshake and everything but application data. Once the handshake is done with
// an AEAD suite (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305), the core seals and opens the
// application data records of that epoch itself, one cipher context per direction with its key set
// once, which costs a fraction of OpenSSL's per-record work; any other suite stays with OpenSSL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace vantrel::base::net {

// Datagrams kept end to end in one buffer, so a batch costs no allocation once it has grown.
class DatagramBatch {
 public:
  size_t size() const { return ends_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> operator[](size_t i) const {
    size_t at = head_ + i;
    size_t begin = at == 0 ? 0 : ends_[at - 1];
    return {buf_.get() + begin, ends_[at] - begin};
  }
  // Bytes held, over all datagrams.
  size_t bytes() const {
    return size() == 0 ? 0 : ends_.back() - (head_ == 0 ? 0 : ends_[head_ - 1]);
  }
  void Append(std::span<const uint8_t> d);
  // Room for a datagram of at most n bytes; Commit says how much of it was filled. Room not
  // committed is simply reused.
  std::span<uint8_t> Reserve(size_t n);
  void Commit(size_t n);
  void clear() {
    used_ = 0;
    head_ = 0;
    ends_.clear();
  }
  // Drops the first n datagrams.
  void DropFront(size_t n);
  void swap(DatagramBatch& other) noexcept;
  // The datagrams as views, valid until the batch changes.
  std::vector<std::span<const uint8_t>> Views() const;

 private:
  std::unique_ptr<uint8_t[]> buf_;  // left uninitialised: records are written into it
  size_t used_ = 0;
  size_t cap_ = 0;
  size_t head_ = 0;  // the first datagram not dropped
  std::vector<size_t> ends_;
};

enum class DTLSRole { kClient, kServer };

// What a server asks of the client's certificate.
enum class DTLSClientAuth {
  kNoClientCert = 0,
  kRequestClientCert = 1,
  kRequireAnyClientCert = 2,
  kVerifyClientCertIfGiven = 3,
  kRequireAndVerifyClientCert = 4,
};

enum class DTLSExtendedMasterSecret { kRequest = 0, kRequire = 1, kDisable = 2 };

// The peer's certificates as DER, leaf first. An error aborts the handshake.
using DTLSPeerCertificateCheck =
    std::function<Error(const std::vector<std::vector<uint8_t>>& certificates)>;

struct DTLSCoreConfig {
  DTLSRole role = DTLSRole::kClient;

  // What this end presents. A client may present none when the server asks for none.
  std::shared_ptr<x509_st> certificate;
  std::shared_ptr<evp_pkey_st> private_key;

  // Verifies the peer's chain against trusted roots: those of ca_file, or the given
  // certificates, or the system's store when both are empty. A client also checks that the
  // certificate names server_name (a host name, also sent as SNI, or an IP literal).
  bool verify_chain = true;
  std::string server_name;
  std::string ca_file;
  std::vector<std::shared_ptr<x509_st>> roots;

  // Runs on the peer's certificates during the handshake, after the chain check when that is
  // on. They are the ones OpenSSL parsed from the peer's flight, as DER. When it is set, a
  // handshake that ends without the peer having shown a certificate is refused too: the check
  // then runs on an empty list, and its error is the handshake's.
  DTLSPeerCertificateCheck check_peer_certificate;

  // Cipher suites by their IANA numbers, in order of preference; nullopt for OpenSSL's own
  // choice. An empty list is refused.
  std::optional<std::vector<uint16_t>> cipher_suites;
  // SRTP protection profiles (RFC 5764 numbers) offered or accepted in use_srtp, in order of
  // preference; empty for none.
  std::vector<uint16_t> srtp_profiles;
  DTLSExtendedMasterSecret extended_master_secret = DTLSExtendedMasterSecret::kRequest;
  // Server only.
  DTLSClientAuth client_auth = DTLSClientAuth::kNoClientCert;
  // Server only: answer a first ClientHello with a HelloVerifyRequest cookie (RFC 6347 4.2.1).
  bool cookies = true;
  // The first retransmission of a flight waits this long, each later one twice as long as the
  // last, up to a minute (RFC 6347 4.2.4.1). Zero means one second.
  Duration flight_interval{};
  // Key exchange groups by their IANA numbers (23 P-256, 24 P-384, 25 P-521, 29 X25519, 30
  // X448), in order; empty for OpenSSL's own.
  std::vector<uint16_t> curves;
  // Application protocols (ALPN) offered by a client or accepted by a server, in order.
  std::vector<std::string> alpn;
  // Receives each secret of the connection in the NSS key log format (for a packet analyser).
  std::function<void(std::string_view line)> key_log;
  // The largest datagram the handshake sends.
  size_t mtu = 1200;
  // Names the peer in error texts ("dtls: handshake with %s failed: ...").
  std::string peer_name;
};

class DTLSCore {
 public:
  enum class State { kHandshaking, kConnected, kClosed, kFailed };

  ~DTLSCore();
  DTLSCore(const DTLSCore&) = delete;
  DTLSCore& operator=(const DTLSCore&) = delete;

  // Checks the configuration (bad options fail here, before any datagram moves).
  static Result<std::unique_ptr<DTLSCore>> New(DTLSCoreConfig config);

  // Starts the handshake; a client queues its first flight.
  void Start(Time now);
  // Whether Start (or a datagram) has started the core.
  bool Started() const { return started_; }
  // The peer's name in error texts, and a name for a core made before its peer was known.
  const std::string& PeerName() const { return config_.peer_name; }
  void NamePeer(std::string name) { config_.peer_name = std::move(name); }
  // Datagrams from the peer, in arrival order. They advance the handshake, queue payloads for
  // the application and may draw an answer (a retransmitted flight, an alert).
  void Receive(std::span<const std::span<const uint8_t>> datagrams, Time now);
  // Runs the retransmission timer when it is due.
  void HandleTimeout(Time now);
  // When HandleTimeout is next due; nullopt when nothing waits on a timer.
  std::optional<Time> NextTimeout() const { return next_timeout_; }

  // Seals each payload as one record in one datagram (an empty one is skipped). Fails (sealing
  // nothing further) unless connected, or once this end has sent close_notify.
  Error Seal(std::span<const std::span<const uint8_t>> payloads);
  // Queues close_notify (once); records from the peer are still opened.
  void Shutdown();

  State state() const { return state_; }
  bool Handshaking() const { return state_ == State::kHandshaking; }
  // Whether the handshake finished, even if the peer closed (or the core failed) right after.
  bool HandshakeDone() const { return handshake_done_; }
  // Why the core failed, or why the peer closed (base::kEOF after its close_notify).
  const Error& error() const { return error_; }
  bool ShutdownSent() const { return shutdown_sent_; }

  // Datagrams waiting to be sent; the driver swaps them out and sends them.
  DatagramBatch& output() { return output_; }

  // Payloads received and not yet taken, oldest first.
  const DatagramBatch& received() const { return received_; }
  void DropReceived(size_t n) { received_.DropFront(n); }
  // Takes every received payload at once: swaps the queue with `into`, which should be empty.
  void TakeReceived(DatagramBatch& into) { received_.swap(into); }

  // After the handshake: the SRTP profile use_srtp agreed on (0 for none), the keying material
  // exporter of RFC 5705, the peer's certificates (DER, leaf first), the cipher suite's IANA
  // number and the agreed application protocol.
  uint16_t SRTPProfile() const;
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label,
                                                    std::span<const uint8_t> context,
                                                    size_t length) const;
  const std::vector<std::vector<uint8_t>>& PeerCertificates() const { return peer_certs_; }
  uint16_t CipherSuite() const;
  std::string ALPN() const;

  // Whether this core seals, or opens, the application data records of the current epoch itself
  // (false while handshaking, and for suites left to OpenSSL).
  bool SealsRecords() const;
  bool OpensRecords() const;

 private:
  friend struct CoreBIO;
  friend struct CoreCallbacks;
  struct Records;

  explicit DTLSCore(DTLSCoreConfig config);
  Error Setup();
  // Runs the handshake or reads records until OpenSSL wants more input.
  void Advance();
  void SetFailed(Error err);
  void UpdateTimer(Time now);
  Error HandshakeError(int ssl_err);
  // Takes OpenSSL's payloads until it wants more input.
  void ReadFromOpenSSL();
  // Right after the handshake: derives the record keys and takes over what it can.
  void TakeOverRecords();
  // A datagram OpenSSL wrote, on its way to output_.
  void OutputFromOpenSSL(std::span<const uint8_t> d);
  // A datagram OpenSSL is about to read (while handshaking).
  void NoteInputToOpenSSL(std::span<const uint8_t> d);
  // Opens the peer's records of our epoch; hands anything else to OpenSSL, in order.
  void ReceiveRecords(std::span<const std::span<const uint8_t>> datagrams);
  void FeedOpenSSL(std::span<const uint8_t> records);

  DTLSCoreConfig config_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;

  State state_ = State::kHandshaking;
  Error error_;
  bool started_ = false;
  bool handshake_done_ = false;
  bool shutdown_sent_ = false;
  bool checked_peer_ = false;
  Error check_error_;
  std::optional<Time> next_timeout_;
  std::vector<std::vector<uint8_t>> peer_certs_;
  std::vector<uint8_t> cookie_secret_;

  // What OpenSSL reads during one Receive: views of the caller's datagrams.
  std::span<const std::span<const uint8_t>> input_;
  size_t input_next_ = 0;
  DatagramBatch output_;
  DatagramBatch received_;

  // The record layer of our own, once the handshake is done (null when left to OpenSSL).
  std::unique_ptr<Records> records_;
  bool records_decided_ = false;
  // While the handshake runs: the highest epoch, and sequence number within it, of the records
  // OpenSSL wrote, and copies of the peer's records of epoch 1 OpenSSL read (those of the highest
  // sequence numbers), to learn which of them were genuine once the keys are known.
  uint16_t openssl_write_epoch_ = 0;
  uint64_t openssl_write_seq_ = 0;
  std::vector<std::vector<uint8_t>> early_records_;
  std::optional<uint64_t> early_passed_over_;  // the highest number of those not kept
  // Keeps OpenSSL from reading the batch while it gives up what it has already buffered.
  bool hold_input_ = false;
  std::span<const uint8_t> foreign_[1];
};

namespace internal {
// The time OpenSSL's retransmission timer should read on this thread while a core runs, when a
// test has made OpenSSL read it (base/net/dtlstest); nullopt outside a core call.
std::optional<Time> DTLSCoreTime();
}  // namespace internal

}  // namespace vantrel::base::net
