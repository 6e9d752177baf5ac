#include "base/net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/format.h"
#include "base/net/tls_verify.h"

namespace vantrel::base::net {
namespace {

// One TLS record's worth of ciphertext and then some: what Read asks the inner connection for.
constexpr size_t kReadChunk = 16 * 1024 + 512;
// Plaintext handed to OpenSSL per step, so the queued ciphertext stays bounded.
constexpr size_t kWriteChunk = 64 * 1024;
// Plaintext sealed per WriteNow: one record's worth.
constexpr size_t kRecordChunk = 16 * 1024;
// How long a close_notify may take to go out when the connection is closed.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

using tlsverify::OpenSSLError;

// Where the ciphertext a read takes off the inner connection lands before OpenSSL takes it in:
// one buffer a thread rather than one a connection, since thousands of connections may wait
// for their next bytes at once.
std::span<uint8_t> ReadScratch() {
  thread_local std::vector<uint8_t> scratch(kReadChunk);
  return scratch;
}

// Brackets and a zone are dropped; empty when the name is not an IP literal.
std::string IPLiteral(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::string text(name.substr(0, name.find('%')));
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return text;
  }
  return "";
}

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

Result<CtxPtr> NewContext(const TLSConfig& config) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Errorf("tls: %s", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Renegotiation would need reads inside writes; nothing we talk to needs it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (Error err = tlsverify::LoadTrust(ctx.get(), config.ca_file, "tls")) return Fail(err);
  if (!config.alpn.empty()) {
    std::string wire;
    for (const std::string& proto : config.alpn) {
      if (proto.empty() || proto.size() > 255) {
        return Fail(Errorf("tls: invalid ALPN protocol %q", proto));
      }
      wire += static_cast<char>(proto.size());
      wire += proto;
    }
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Fail(Errorf("tls: %s", OpenSSLError()));
    }
  }
  return ctx;
}

class TLSListener final : public Listener {
 public:
  TLSListener(std::shared_ptr<Listener> inner, std::shared_ptr<TLSServerConfig> config,
              Duration timeout)
      : inner_(std::move(inner)), config_(std::move(config)), timeout_(timeout) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    Result<std::shared_ptr<Conn>> conn = inner_->Accept();
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<Conn>(TLSConn::Server(*conn, config_, timeout_));
  }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<TLSServerConfig> config_;
  Duration timeout_;
};

}  // namespace

TLSServerConfig::~TLSServerConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::Load(const std::string& cert_file,
                                                               const std::string& key_file) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(Errorf("tls: %s", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A connection waiting for its client's next bytes holds no record buffers of its own.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1) {
    return Fail(Errorf("tls: loading the certificate %s: %s", cert_file, OpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Errorf("tls: loading the key %s: %s", key_file, OpenSSLError()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(Errorf("tls: the key %s does not belong to the certificate %s", key_file,
                       cert_file));
  }
  return std::shared_ptr<TLSServerConfig>(new TLSServerConfig(ctx.release()));
}

std::shared_ptr<Listener> NewTLSListener(std::shared_ptr<Listener> inner,
                                         std::shared_ptr<TLSServerConfig> config,
                                         Duration handshake_timeout) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(config), handshake_timeout);
}

std::string CertificateError::Text() const {
  return Sprintf("tls: the certificate of %s did not verify: %s", server_name_, reason_);
}

TLSConn::TLSConn(std::shared_ptr<Conn> inner, ssl_st* ssl, bio_st* rbio, bio_st* wbio,
                 std::string server_name)
    : inner_(std::move(inner)),
      server_name_(std::move(server_name)),
      ssl_(ssl),
      rbio_(rbio),
      wbio_(wbio) {}

TLSConn::~TLSConn() { SSL_free(ssl_); }

Result<std::shared_ptr<TLSConn>> TLSConn::Client(const Context& ctx, std::shared_ptr<Conn> inner,
                                                 const TLSConfig& config) {
  if (!inner) return Fail(NewError("tls: no connection to run over"));
  auto fail = [&inner](Error err) {
    (void)inner->Close();
    return Fail(std::move(err));
  };
  if (config.server_name.empty()) {
    return fail(NewError("tls: a server name is needed to check the server's certificate"));
  }
  Result<CtxPtr> ssl_ctx = NewContext(config);
  if (!ssl_ctx) return fail(ssl_ctx.error());

  ERR_clear_error();
  SSL* ssl = SSL_new(ssl_ctx->get());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(Errorf("tls: %s", OpenSSLError()));
  }
  // An empty memory BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  std::shared_ptr<TLSConn> conn(new TLSConn(inner, ssl, rbio, wbio, config.server_name));

  if (Error err = tlsverify::SetServerName(ssl, config.server_name, "tls")) return fail(err);

  // Cancelling the context closes the inner connection, which wakes the handshake's I/O.
  std::function<bool()> stop = AfterFunc(ctx, [inner] { (void)inner->Close(); });
  Error err = conn->Handshake();
  if (!stop()) {
    // The context ended first; its error explains the failure better than a closed socket.
    if (Error ctx_err = ctx.Err())
      err = Errorf("tls: handshake with %s: %w", config.server_name, ctx_err);
  }
  if (err) return fail(err);
  return conn;
}

std::shared_ptr<TLSConn> TLSConn::Server(std::shared_ptr<Conn> inner,
                                         std::shared_ptr<TLSServerConfig> config,
                                         Duration handshake_timeout) {
  std::string peer = inner->RemoteAddr().String();
  ERR_clear_error();
  SSL* ssl = SSL_new(config->ctx_);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  std::shared_ptr<TLSConn> conn;
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    // Out of memory: every call on the connection fails, and the server drops it as usual.
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    conn.reset(new TLSConn(std::move(inner), nullptr, nullptr, nullptr, peer));
    conn->handshake_err_ = Errorf("tls: %s", OpenSSLError());
    conn->handshake_done_.store(false);
    return conn;
  }
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_accept_state(ssl);
  conn.reset(new TLSConn(std::move(inner), ssl, rbio, wbio, peer));
  conn->server_config_ = std::move(config);
  conn->handshake_timeout_ = handshake_timeout;
  if (handshake_timeout > Duration::zero()) conn->handshake_by_ = RealClock().Now() + handshake_timeout;
  conn->handshake_done_.store(false);
  return conn;
}

Error TLSConn::EnsureHandshake() {
  std::lock_guard<std::mutex> guard(handshake_mu_);
  if (handshake_done_.load() || handshake_err_) return handshake_err_;
  // A client that stalls is cut off by closing the socket under it, which wakes the handshake.
  auto [ctx, cancel] = WithTimeout(Background(), handshake_timeout_);
  std::shared_ptr<Conn> inner = inner_;
  std::function<bool()> stop = AfterFunc(ctx, [inner] { (void)inner->Close(); });
  Error err = Handshake();
  if (!stop() && err) err = Errorf("tls: handshake with %s: timed out", server_name_);
  cancel();
  if (err) (void)inner_->Close();  // the handshake error is what the caller hears
  handshake_err_ = err;
  handshake_done_.store(true);
  return err;
}

Error TLSConn::Handshake() {
  std::scoped_lock lock(read_mu_, write_mu_);
  while (true) {
    int rc, ssl_err = SSL_ERROR_NONE;
    long verify = X509_V_OK;
    std::string ssl_text;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        ssl_err = SSL_get_error(ssl_, rc);
        verify = SSL_get_verify_result(ssl_);
        if (ssl_err != SSL_ERROR_WANT_READ) ssl_text = OpenSSLError();
        want_read_ = ssl_err == SSL_ERROR_WANT_READ;
      }
    }
    // Alerts go out too, so the server learns why we gave up.
    Error flush_err = FlushLocked();
    if (verify != X509_V_OK) {
      return MakeError<CertificateError>(server_name_, verify,
                                         X509_verify_cert_error_string(verify));
    }
    if (rc == 1) break;
    if (ssl_err != SSL_ERROR_WANT_READ) {
      return Errorf("tls: handshake with %s failed: %s", server_name_, ssl_text);
    }
    if (flush_err) return Errorf("tls: handshake with %s: %w", server_name_, flush_err);
    Result<size_t> n = inner_->Read(ReadScratch());
    if (!n) {
      if (Is(n.error(), kEOF)) {
        return Errorf("tls: handshake with %s: the %s closed the connection", server_name_,
                      server_config_ ? "client" : "server");
      }
      return Errorf("tls: handshake with %s: %w", server_name_, n.error());
    }
    std::lock_guard<std::mutex> guard(mu_);
    BIO_write(rbio_, ReadScratch().data(), static_cast<int>(*n));
    want_read_ = false;
  }
  std::lock_guard<std::mutex> guard(mu_);
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
  if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
  return {};
}

void TLSConn::TakeOwedLocked() {
  std::lock_guard<std::mutex> guard(mu_);
  if (wbio_ == nullptr) return;
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  const size_t at = owed_.size();
  owed_.resize(at + pending);
  int n = BIO_read(wbio_, owed_.data() + at, static_cast<int>(pending));
  owed_.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
}

Error TLSConn::FlushLocked() {
  if (write_err_) return write_err_;
  while (true) {
    TakeOwedLocked();
    if (owed_.empty()) return {};
    std::string out = std::move(owed_);
    owed_.clear();
    if (Error err = inner_->Write(out)) {
      // Part of a record may have gone out: the stream cannot carry another one.
      write_err_ = err;
      return err;
    }
  }
}

Result<bool> TLSConn::FlushNowLocked() {
  if (write_err_) return Fail(write_err_);
  TakeOwedLocked();
  while (!owed_.empty()) {
    std::optional<Result<size_t>> n = inner_->WriteNow(owed_);
    if (!n) return false;
    if (!*n) {
      write_err_ = n->error();
      return Fail(write_err_);
    }
    if (**n == 0) return false;
    owed_.erase(0, **n);
  }
  return true;
}

Result<size_t> TLSConn::DoRead(std::span<uint8_t> p) {
  if (closed_.load()) return Fail(kErrClosed);
  if (!handshake_done_.load()) {
    if (Error err = EnsureHandshake()) return Fail(closed_.load() ? kErrClosed : err);
  }
  std::lock_guard<std::mutex> read_lock(read_mu_);
  if (p.empty()) return 0;
  return *ReadLocked(p, false);
}

std::optional<Result<size_t>> TLSConn::ReadLocked(std::span<uint8_t> p, bool now) {
  while (true) {
    int ok, ssl_err = SSL_ERROR_NONE;
    size_t n = 0;
    bool reply_pending;
    std::string ssl_text;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      ok = SSL_read_ex(ssl_, p.data(), p.size(), &n);
      if (ok != 1) {
        ssl_err = SSL_get_error(ssl_, ok);
        if (ssl_err == SSL_ERROR_SSL || ssl_err == SSL_ERROR_SYSCALL) ssl_text = OpenSSLError();
      }
      want_read_ = ok != 1 && ssl_err == SSL_ERROR_WANT_READ;
      reply_pending = BIO_ctrl_pending(wbio_) > 0;
    }
    if (reply_pending) FlushSoon(now);
    if (ok == 1) return n;
    // Whatever ended a read that Close overtook, the caller learns of the Close.
    if (closed_.load()) return Fail(kErrClosed);
    if (ssl_err == SSL_ERROR_ZERO_RETURN) return Fail(kEOF);
    if (ssl_err != SSL_ERROR_WANT_READ) {
      return Fail(Errorf("tls: reading from %s: %s", server_name_, ssl_text));
    }
    if (read_eof_) return Fail(read_end_);
    Result<size_t> got = Fail(kErrClosed);
    if (now) {
      std::optional<Result<size_t>> taken = inner_->ReadNow(ReadScratch());
      if (!taken || (*taken && **taken == 0)) return size_t{0};
      got = std::move(*taken);
    } else {
      got = inner_->Read(ReadScratch());
    }
    if (!got) {
      if (closed_.load()) return Fail(kErrClosed);
      if (!Is(got.error(), kEOF)) return Fail(got.error());
      // The peer's side ended without close_notify. Between records that reads as a plain
      // end of stream (as Go has it); inside one, data was cut off.
      read_eof_ = true;
      std::lock_guard<std::mutex> guard(mu_);
      bool inside_record = SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0;
      read_end_ = inside_record ? kErrUnexpectedEOF : kEOF;
      return Fail(read_end_);
    }
    std::lock_guard<std::mutex> guard(mu_);
    BIO_write(rbio_, ReadScratch().data(), static_cast<int>(*got));
    want_read_ = false;
  }
}

// A reply that a read produced (a key update, an alert) goes out in order with our writes.
// Waiting for write_mu_ here could hang: a write blocked on a peer that is itself blocked until
// we read. So the reader hands the flush to the writer in that case, which looks again once it
// lets go of the lock. Now: only what the socket takes without waiting goes.
void TLSConn::FlushSoon(bool now) {
  flush_wanted_.store(true);
  while (flush_wanted_.load() && write_mu_.try_lock()) {
    flush_wanted_.store(false);
    // A failure stays in write_err_ for the next write.
    if (now) {
      (void)FlushNowLocked();
    } else {
      (void)FlushLocked();
    }
    write_mu_.unlock();
  }
}

Error TLSConn::DoWrite(std::span<const uint8_t> p) {
  if (closed_.load()) return kErrClosed;
  if (!handshake_done_.load()) {
    if (Error err = EnsureHandshake()) return closed_.load() ? kErrClosed : err;
  }
  Error err = WriteLocked(p);
  if (flush_wanted_.load()) FlushSoon(false);
  return err;
}

Error TLSConn::WriteLocked(std::span<const uint8_t> p) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  // Close may have run while this write waited for the lock behind its close_notify.
  if (closed_.load()) return kErrClosed;
  if (write_err_) return write_err_;
  if (close_notify_sent_) return NewError("tls: protocol is shutdown");
  // A write of nothing still sends what earlier writes left owed.
  if (p.empty()) return closed_.load() ? Error(kErrClosed) : FlushLocked();
  while (!p.empty()) {
    size_t chunk = std::min(p.size(), kWriteChunk);
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      size_t written = 0;
      // Memory BIOs never push back, so a write takes all of the chunk or fails.
      if (SSL_write_ex(ssl_, p.data(), chunk, &written) != 1) {
        write_err_ = Errorf("tls: writing to %s: %s", server_name_, OpenSSLError());
        return write_err_;
      }
    }
    if (Error err = FlushLocked()) return closed_.load() ? kErrClosed : err;
    p = p.subspan(chunk);
  }
  return {};
}

// Caller holds write_mu_.
Error TLSConn::SendCloseNotify() {
  if (close_notify_sent_) return {};
  close_notify_sent_ = true;
  {
    std::lock_guard<std::mutex> guard(mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  return FlushLocked();
}

Error TLSConn::CloseWrite() {
  if (closed_.load()) return kErrClosed;
  if (ssl_ == nullptr) return handshake_err_;
  std::lock_guard<std::mutex> write_lock(write_mu_);
  return SendCloseNotify();
}

Error TLSConn::Close() {
  if (closed_.exchange(true)) return kErrClosed;
  // A write in progress means Close is breaking it: no close_notify then, since it would wait
  // behind that write.
  std::unique_lock<std::mutex> write_lock(write_mu_, std::try_to_lock);
  // A server connection whose handshake never finished has nothing to close politely.
  bool spoke = handshake_done_.load() && ssl_ != nullptr;
  if (spoke && write_lock.owns_lock() && !write_err_ && !close_notify_sent_) {
    (void)inner_->SetWriteDeadline(RealClock().Now() + kCloseNotifyTimeout);
    (void)SendCloseNotify();
  }
  return inner_->Close();
}

Result<DetachedTLS> TLSConn::Detach() {
  std::scoped_lock lock(read_mu_, write_mu_);
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_.load() || ssl_ == nullptr) return Fail(kErrClosed);
  if (!handshake_done_.load() || handshake_err_) {
    return Fail(handshake_err_ ? handshake_err_ : NewError("tls: the handshake has not run"));
  }
  if (write_err_) return Fail(write_err_);
  DetachedTLS d;
  // Records already taken off the connection are opened now: the caller reads only what comes
  // after them.
  auto session = std::unique_ptr<TLSSession>(new TLSSession(ssl_, rbio_, wbio_, server_name_));
  ssl_ = nullptr;
  rbio_ = wbio_ = nullptr;
  closed_.store(true);
  // What an earlier write sealed and the socket had not taken yet goes out first.
  d.wire = std::move(owed_);
  owed_.clear();
  Error err = session->Open("", &d.plain, &d.wire);
  if (err && !Is(err, kEOF)) return Fail(err);
  d.session = std::move(session);
  d.inner = inner_;
  return d;
}

// --- Without waiting, for an event loop ---------------------------------------------------------

std::optional<Result<size_t>> TLSConn::ReadNow(std::span<uint8_t> p) {
  // A connection under it that cannot be read without waiting: neither can this one.
  if (!inner_->ReadNow({})) return std::nullopt;
  std::unique_lock<std::mutex> handshake(handshake_mu_, std::defer_lock);
  if (!handshake_done_.load()) {
    // A blocking call running the handshake holds it; it has the bytes to itself.
    if (!handshake.try_lock()) return std::nullopt;
  }
  std::unique_lock<std::mutex> read_lock(read_mu_, std::try_to_lock);
  if (!read_lock) return size_t{0};
  if (closed_.load()) return Fail(kErrClosed);
  if (!handshake_done_.load()) {
    if (std::optional<Result<size_t>> step = HandshakeNow()) return step;
  } else if (handshake.owns_lock()) {
    handshake.unlock();
  }
  if (handshake_err_) return Fail(handshake_err_);
  if (ssl_ == nullptr) return Fail(kErrClosed);
  if (p.empty()) return size_t{0};
  return ReadLocked(p, true);
}

// The server's handshake as far as the bytes that have come take it: nullopt once it is done,
// else what ReadNow gives (0: it waits for the client; a failure ends the connection). Caller
// holds handshake_mu_ and read_mu_.
std::optional<Result<size_t>> TLSConn::HandshakeNow() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  auto fail = [&](Error err) -> Result<size_t> {
    handshake_err_ = err;
    handshake_done_.store(true);
    (void)inner_->Close();
    return Fail(std::move(err));
  };
  if (handshake_err_) return Fail(handshake_err_);
  if (ssl_ == nullptr) return fail(NewError("tls: no session"));
  while (true) {
    if (handshake_by_ != Time{} && RealClock().Now() >= handshake_by_) {
      return fail(Errorf("tls: handshake with %s: timed out", server_name_));
    }
    int rc, ssl_err = SSL_ERROR_NONE;
    std::string ssl_text;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        ssl_err = SSL_get_error(ssl_, rc);
        if (ssl_err != SSL_ERROR_WANT_READ) ssl_text = OpenSSLError();
        want_read_ = ssl_err == SSL_ERROR_WANT_READ;
      }
    }
    // The flight (or an alert saying why we give up) goes out as far as the socket takes it.
    Result<bool> flushed = FlushNowLocked();
    if (rc == 1) {
      std::lock_guard<std::mutex> guard(mu_);
      const unsigned char* proto = nullptr;
      unsigned proto_len = 0;
      SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
      if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), proto_len);
      handshake_done_.store(true);
      return std::nullopt;
    }
    if (ssl_err != SSL_ERROR_WANT_READ) {
      return fail(Errorf("tls: handshake with %s failed: %s", server_name_, ssl_text));
    }
    if (!flushed) return fail(Errorf("tls: handshake with %s: %w", server_name_, flushed.error()));
    std::optional<Result<size_t>> got = inner_->ReadNow(ReadScratch());
    if (!got) return size_t{0};
    if (!*got) {
      if (Is(got->error(), kEOF)) {
        return fail(Errorf("tls: handshake with %s: the client closed the connection", server_name_));
      }
      return fail(Errorf("tls: handshake with %s: %w", server_name_, got->error()));
    }
    if (**got == 0) return size_t{0};
    std::lock_guard<std::mutex> guard(mu_);
    BIO_write(rbio_, ReadScratch().data(), static_cast<int>(**got));
    want_read_ = false;
  }
}

std::optional<Result<size_t>> TLSConn::WriteNow(std::span<const uint8_t> p) {
  if (!handshake_done_.load()) return std::nullopt;
  if (!inner_->WriteNow(std::span<const uint8_t>())) return std::nullopt;
  std::lock_guard<std::mutex> write_lock(write_mu_);
  if (closed_.load() || ssl_ == nullptr) return Fail(kErrClosed);
  if (handshake_err_) return Fail(handshake_err_);
  if (write_err_) return Fail(write_err_);
  if (close_notify_sent_) return Fail(NewError("tls: protocol is shutdown"));
  Result<bool> flushed = FlushNowLocked();
  if (!flushed) return Fail(flushed.error());
  if (!*flushed || p.empty()) return size_t{0};
  const size_t chunk = std::min(p.size(), kRecordChunk);
  {
    std::lock_guard<std::mutex> guard(mu_);
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, p.data(), chunk, &written) != 1) {
      write_err_ = Errorf("tls: writing to %s: %s", server_name_, OpenSSLError());
      return Fail(write_err_);
    }
  }
  if (Result<bool> sent = FlushNowLocked(); !sent) return Fail(sent.error());
  return chunk;
}

size_t TLSConn::Owed() const {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::lock_guard<std::mutex> guard(mu_);
  return owed_.size() + (wbio_ != nullptr ? BIO_ctrl_pending(wbio_) : 0);
}

std::shared_ptr<Conn> TLSConn::WatchVia() const {
  if (closed_.load()) return nullptr;
  std::lock_guard<std::mutex> guard(mu_);
  if (ssl_ == nullptr || !want_read_ || SSL_pending(ssl_) > 0) return nullptr;
  return inner_;
}

std::shared_ptr<Conn> TLSConn::WritableVia() const {
  if (closed_.load()) return nullptr;
  return inner_;
}

TLSSession::~TLSSession() { SSL_free(ssl_); }

void TLSSession::Drain(std::string* wire) {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  size_t at = wire->size();
  wire->resize(at + pending);
  int n = BIO_read(wbio_, wire->data() + at, static_cast<int>(pending));
  wire->resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
}

Error TLSSession::Open(std::string_view in, std::string* plain, std::string* wire) {
  ERR_clear_error();
  while (!in.empty()) {
    int n = BIO_write(rbio_, in.data(), static_cast<int>(std::min<size_t>(in.size(), 1 << 30)));
    if (n <= 0) return Errorf("tls: reading from %s: %s", peer_, OpenSSLError());
    in.remove_prefix(static_cast<size_t>(n));
  }
  char buf[kReadChunk];
  while (true) {
    size_t n = 0;
    int ok = SSL_read_ex(ssl_, buf, sizeof buf, &n);
    if (ok == 1) {
      plain->append(buf, n);
      continue;
    }
    int e = SSL_get_error(ssl_, ok);
    if (e == SSL_ERROR_WANT_READ) break;
    Drain(wire);
    if (e == SSL_ERROR_ZERO_RETURN) return kEOF;
    return Errorf("tls: reading from %s: %s", peer_, OpenSSLError());
  }
  Drain(wire);
  return {};
}

Error TLSSession::Seal(std::string_view plain, std::string* wire) {
  ERR_clear_error();
  while (!plain.empty()) {
    size_t chunk = std::min(plain.size(), kWriteChunk);
    size_t written = 0;
    // Memory BIOs never push back, so a write takes all of the chunk or fails.
    if (SSL_write_ex(ssl_, plain.data(), chunk, &written) != 1) {
      return Errorf("tls: writing to %s: %s", peer_, OpenSSLError());
    }
    plain.remove_prefix(chunk);
    Drain(wire);
  }
  return {};
}

std::string TLSConn::Version() const {
  std::lock_guard<std::mutex> guard(mu_);
  if (ssl_ == nullptr) return "";
  return SSL_get_version(ssl_);
}

namespace tlsverify {

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {

// The system's trusted roots, read on first use and then shared by every client context of the
// process: reading them takes about 50 ms, far more than the handshake that needs them. OpenSSL's
// stores are reference-counted and safe to verify against from many threads at once. A failed
// read is not kept, so the next connection tries again.
Result<X509_STORE*> SystemTrustStore() {
  static std::mutex mu;
  static X509_STORE* store = nullptr;  // guarded by mu; kept for the life of the process
  std::lock_guard lk(mu);
  if (store != nullptr) return store;
  ERR_clear_error();
  X509_STORE* fresh = X509_STORE_new();
  if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
    X509_STORE_free(fresh);
    return Fail(NewError(OpenSSLError()));
  }
  store = fresh;
  return store;
}

}  // namespace

Error LoadTrust(SSL_CTX* ctx, const std::string& ca_file, std::string_view what) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
      return Errorf("%s: loading the CA file %s: %s", what, ca_file, OpenSSLError());
    }
    return {};
  }
  Result<X509_STORE*> store = SystemTrustStore();
  if (!store) {
    return Errorf("%s: loading the system's trusted certificates: %s", what,
                  store.error().Message());
  }
  SSL_CTX_set1_cert_store(ctx, *store);
  return {};
}

Error SetServerName(SSL* ssl, const std::string& server_name, std::string_view what) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string ip = IPLiteral(server_name);
  bool named;
  if (!ip.empty()) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) == 1 &&
            SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1;
  }
  if (!named) {
    return Errorf("%s: cannot use %q as the server name: %s", what, server_name, OpenSSLError());
  }
  return {};
}

}  // namespace tlsverify

}  // namespace vantrel::base::net
