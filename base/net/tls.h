// TLS client connections over any net::Conn (a socket, a pipe, a tunnel stream): the chain is
// verified against the system's trust store (or a CA file given for tests) and the certificate
// must name the server's host name or IP address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"

// OpenSSL's types, kept out of every includer.
struct ssl_st;
struct bio_st;
struct ssl_ctx_st;

namespace vantrel::base::net {

struct TLSConfig {
  // The host name sent as SNI and checked against the certificate's names, or an IP address
  // ("192.0.2.1", "2001:db8::1", with or without brackets) checked against its IP entries.
  std::string server_name;
  // A PEM file of trusted roots in place of the system store (tests, private deployments).
  std::string ca_file;
  // Protocols offered through ALPN ("h2", "http/1.1"); empty: no ALPN.
  std::vector<std::string> alpn;
};

// A failed certificate check: the chain is not trusted or does not name the server.
class CertificateError : public ErrorNode {
 public:
  CertificateError(std::string server_name, long code, std::string reason)
      : server_name_(std::move(server_name)), code_(code), reason_(std::move(reason)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "*tls.CertificateVerificationError"; }
  const std::string& ServerName() const { return server_name_; }
  // OpenSSL's X509_V_ERR_* code, and its text ("hostname mismatch").
  long Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string server_name_;
  long code_;
  std::string reason_;
};

// A server's certificate chain and private key, loaded once and shared by every connection that
// a listener accepts.
class TLSServerConfig {
 public:
  ~TLSServerConfig();
  // Reads a PEM certificate chain (leaf first) and the PEM private key that goes with it; a key
  // that does not match the certificate is refused here rather than at every handshake.
  static Result<std::shared_ptr<TLSServerConfig>> Load(const std::string& cert_file,
                                                       const std::string& key_file);

 private:
  friend class TLSConn;
  explicit TLSServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// How long a server waits for a client to finish its handshake before it drops the connection.
inline constexpr Duration kTLSServerHandshakeTimeout = std::chrono::seconds(10);

// A listener whose connections speak TLS as the server. Accept returns at once; each connection
// runs its handshake on its first read or write, so a slow client holds up only itself.
std::shared_ptr<Listener> NewTLSListener(std::shared_ptr<Listener> inner,
                                         std::shared_ptr<TLSServerConfig> config,
                                         Duration handshake_timeout = kTLSServerHandshakeTimeout);

// A TLS session taken off its connection (TLSConn::Detach) by an event loop that moves the
// socket's bytes itself: it turns the peer's bytes into plaintext and plaintext into records.
// One caller at a time.
class TLSSession {
 public:
  ~TLSSession();
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  // Feeds bytes read from the peer: appends the plaintext they complete to *plain, and what the
  // session owes the peer now (an answer to a key update, an alert) to *wire. kEOF once the
  // peer's close_notify has come.
  Error Open(std::string_view in, std::string* plain, std::string* wire);
  // Appends the records carrying plain to *wire.
  Error Seal(std::string_view plain, std::string* wire);

 private:
  friend class TLSConn;
  TLSSession(ssl_st* ssl, bio_st* rbio, bio_st* wbio, std::string peer)
      : ssl_(ssl), rbio_(rbio), wbio_(wbio), peer_(std::move(peer)) {}
  void Drain(std::string* wire);

  ssl_st* ssl_;
  bio_st* rbio_;  // owned by ssl_
  bio_st* wbio_;  // owned by ssl_
  const std::string peer_;
};

// What TLSConn::Detach hands over.
struct DetachedTLS {
  std::unique_ptr<TLSSession> session;
  std::shared_ptr<Conn> inner;  // the connection the records travel over, now the caller's
  std::string plain;            // plaintext that had arrived and was not yet read
  std::string wire;             // bytes the session owed the peer, to be sent first
};

// A TLS 1.2 or 1.3 connection, client or server. Read and Write may run on two threads at once; Close from
// any thread closes the inner connection, which wakes both. Deadlines are the inner
// connection's: a timed-out Read leaves the connection usable, as in Go.
class TLSConn final : public Conn {
 public:
  ~TLSConn() override;

  // Runs the handshake over `inner` and checks the server's certificate. The connection is
  // owned from then on: on failure, and when ctx ends during the handshake (which then fails
  // with ctx's error), inner is closed.
  static Result<std::shared_ptr<TLSConn>> Client(const Context& ctx, std::shared_ptr<Conn> inner,
                                                 const TLSConfig& config);

  // The server's end over an accepted connection; the handshake runs on the first read or write
  // and fails the connection when it takes longer than handshake_timeout.
  static std::shared_ptr<TLSConn> Server(std::shared_ptr<Conn> inner,
                                         std::shared_ptr<TLSServerConfig> config,
                                         Duration handshake_timeout = kTLSServerHandshakeTimeout);

  // Sends close_notify and closes the inner connection.
  Error Close() override;
  // Sends close_notify; reading goes on. Later writes fail.
  Error CloseWrite() override;
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

  // Takes the session and the connection under it away, for a caller that moves the bytes
  // itself; this connection then reads as closed, and closing it sends and closes nothing. Only
  // once the handshake is done and while no read or write runs.
  Result<DetachedTLS> Detach();

  // Over a socket, for an event loop that must never wait: a server's handshake runs as far as
  // the bytes that have come take it, and the handshake's limit counts from the accept (a
  // handshake that runs past it fails). Records that have come are opened; the bytes the
  // session owes the peer (its handshake flight, an alert) go out as far as the socket takes
  // them, the rest stays Owed. nullopt over any other connection, or while a blocking call runs
  // the handshake.
  std::optional<Result<size_t>> ReadNow(std::span<uint8_t> p) override;
  // Once the handshake is done: seals up to one record of p when nothing is owed, and sends what
  // the socket takes; the rest of the record stays Owed. Blocking writes send what is owed
  // first.
  std::optional<Result<size_t>> WriteNow(std::span<const uint8_t> p) override;
  using Conn::WriteNow;
  size_t Owed() const override;
  // The socket, while the session holds no plaintext of its own and its last look wanted more
  // bytes from the peer: then the socket turning readable is this connection turning readable.
  std::shared_ptr<Conn> WatchVia() const override;
  // The socket: its room is this connection's room.
  std::shared_ptr<Conn> WritableVia() const override;
  // A server connection's handshake has ended (done, or failed).
  bool HandshakeDone() const { return handshake_done_.load(); }
  // When a server connection's handshake must be done by (zero: no limit).
  Time HandshakeDeadline() const { return handshake_by_; }

  // The connection the records travel over.
  const std::shared_ptr<Conn>& Inner() const { return inner_; }

  // What ALPN chose; empty when nothing was offered or agreed.
  const std::string& NegotiatedProtocol() const { return alpn_; }
  // "TLSv1.3" or "TLSv1.2".
  std::string Version() const;

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override;
  Error DoWrite(std::span<const uint8_t> p) override;

 private:
  TLSConn(std::shared_ptr<Conn> inner, ssl_st* ssl, bio_st* rbio, bio_st* wbio,
          std::string server_name);
  Error Handshake();
  // A server's handshake, run once by whichever read or write comes first.
  Error EnsureHandshake();
  std::optional<Result<size_t>> HandshakeNow();
  // Moves the bytes OpenSSL queued for the peer to the inner connection. Caller holds
  // write_mu_, not mu_.
  Error FlushLocked();
  // Moves what OpenSSL queued for the peer behind owed_. Caller holds write_mu_, not mu_.
  void TakeOwedLocked();
  // Sends what the socket takes of what is owed, without waiting; true once nothing is. Caller
  // holds write_mu_, not mu_.
  Result<bool> FlushNowLocked();
  void FlushSoon(bool now);
  // The read loop of Read (now false: the inner connection's reads wait) and ReadNow (now: they
  // do not, and nothing come yet gives 0). Caller holds read_mu_.
  std::optional<Result<size_t>> ReadLocked(std::span<uint8_t> p, bool now);
  Error WriteLocked(std::span<const uint8_t> p);
  Error SendCloseNotify();

  const std::shared_ptr<Conn> inner_;
  const std::string server_name_;
  std::string alpn_;

  // Lock order: read_mu_, then write_mu_, then mu_. mu_ is held only around OpenSSL calls,
  // never while the inner connection blocks.
  std::mutex read_mu_;     // one reader; guards read_eof_, read_end_
  mutable std::mutex write_mu_;  // one mover of outgoing bytes; guards write_err_, close_notify_sent_
  mutable std::mutex mu_;  // guards ssl_ and its two memory BIOs
  ssl_st* ssl_;
  bio_st* rbio_;  // bytes from the peer, fed by Read; owned by ssl_
  bio_st* wbio_;  // bytes for the peer, drained by FlushLocked; owned by ssl_
  bool read_eof_ = false;
  Error read_end_;  // what every read gives once the peer's side has ended (kEOF or a truncation)
  Error write_err_;
  bool close_notify_sent_ = false;
  // Guarded by write_mu_: records taken off wbio_ that the socket has not taken yet.
  std::string owed_;
  std::atomic<bool> flush_wanted_{false};  // bytes for the peer wait in wbio_
  // Guarded by mu_: OpenSSL's last look wanted more bytes from the peer, and none came since.
  bool want_read_ = false;
  std::atomic<bool> closed_{false};

  // Server connections only: the handshake still to run.
  std::shared_ptr<TLSServerConfig> server_config_;
  Duration handshake_timeout_{0};
  Time handshake_by_;  // the accept plus handshake_timeout_ (zero: none), on the real clock
  std::mutex handshake_mu_;  // taken before read_mu_ and write_mu_
  std::atomic<bool> handshake_done_{true};
  Error handshake_err_;  // guarded by handshake_mu_
};

}  // namespace vantrel::base::net
