#include "base/net/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/clock.h"
#include "base/format.h"
#include "base/net/tls_verify.h"

namespace vantrel::base::net {

using tlsverify::OpenSSLError;

namespace {

// Records are sized to pass any path a TURN server sits behind without fragmentation.
constexpr long kMTU = 1200;
constexpr size_t kMaxDatagram = 65535;
// How long a close_notify may take to go out when the connection is closed.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

}  // namespace

// OpenSSL reads and writes whole datagrams through this BIO: each write is one datagram to send,
// each read takes one received datagram. The connection's mu_ is held around every OpenSSL call,
// so the queues need no lock of their own here.
struct DatagramBIO {
  static DTLSConn* Conn(BIO* b) { return static_cast<DTLSConn*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    Conn(b)->out_.emplace_back(p, p + len);
    return len;
  }

  static int Read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto& in = Conn(b)->in_;
    if (in.empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    // A datagram longer than OpenSSL's buffer is cut, as a UDP socket would.
    std::vector<uint8_t> d = std::move(in.front());
    in.pop_front();
    size_t n = std::min(d.size(), static_cast<size_t>(len));
    std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        auto& in = Conn(b)->in_;
        return in.empty() ? 0 : static_cast<long>(in.front().size());
      }
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return kMTU;
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 28;  // IPv4 and UDP headers
      default:
        return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram queue");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

DTLSConn::DTLSConn(std::shared_ptr<PacketConn> socket, const AddrPort& peer,
                   std::string server_name)
    : socket_(std::move(socket)),
      peer_(peer),
      server_name_(std::move(server_name)),
      read_buf_(kMaxDatagram),
      record_buf_(kMaxDatagram) {}

DTLSConn::~DTLSConn() { SSL_free(ssl_); }

Result<std::shared_ptr<DTLSConn>> DTLSConn::Client(const Context& ctx,
                                                   std::shared_ptr<PacketConn> socket,
                                                   const AddrPort& peer,
                                                   const DTLSConfig& config) {
  if (!socket) return Fail(NewError("dtls: no socket to run over"));
  auto fail = [&socket](Error err) {
    (void)socket->Close();
    return Fail(std::move(err));
  };
  if (config.server_name.empty()) {
    return fail(NewError("dtls: a server name is needed to check the server's certificate"));
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ssl_ctx(SSL_CTX_new(DTLS_client_method()),
                                                            SSL_CTX_free);
  if (!ssl_ctx) return fail(Errorf("dtls: %s", OpenSSLError()));
  SSL_CTX_set_min_proto_version(ssl_ctx.get(), DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ssl_ctx.get(), DTLS1_2_VERSION);
  SSL_CTX_set_options(ssl_ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  if (Error err = tlsverify::LoadTrust(ssl_ctx.get(), config.ca_file, "dtls")) return fail(err);

  SSL* ssl = SSL_new(ssl_ctx.get());
  BIO* bio = BIO_new(DatagramBIO::Method());
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    return fail(Errorf("dtls: %s", OpenSSLError()));
  }
  std::shared_ptr<DTLSConn> conn(new DTLSConn(socket, peer, config.server_name));
  conn->ssl_ = ssl;
  BIO_set_data(bio, conn.get());
  SSL_set_bio(ssl, bio, bio);  // one BIO both ways takes a single reference
  SSL_set_mtu(ssl, kMTU);
  SSL_set_connect_state(ssl);
  if (Error err = tlsverify::SetServerName(ssl, config.server_name, "dtls")) return fail(err);

  // Cancelling the context closes the socket, which wakes the handshake's wait.
  std::function<bool()> stop = AfterFunc(ctx, [socket] { (void)socket->Close(); });
  Error err = conn->Handshake(ctx);
  if (!stop()) {
    if (Error ctx_err = ctx.Err()) {
      err = Errorf("dtls: handshake with %s: %w", config.server_name, ctx_err);
    }
  }
  if (err) return fail(err);
  return conn;
}

Error DTLSConn::Handshake(const Context&) {
  std::scoped_lock lock(read_mu_, write_mu_);
  while (true) {
    int rc, ssl_err = SSL_ERROR_NONE;
    long verify = X509_V_OK;
    std::string ssl_text;
    Time wake;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        ssl_err = SSL_get_error(ssl_, rc);
        verify = SSL_get_verify_result(ssl_);
        if (ssl_err != SSL_ERROR_WANT_READ) ssl_text = OpenSSLError();
        timeval tv{};
        if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
          wake = RealClock().Now() + std::chrono::seconds(tv.tv_sec) +
                 std::chrono::microseconds(tv.tv_usec);
        }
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
      return Errorf("dtls: handshake with %s failed: %s", server_name_, ssl_text);
    }
    if (flush_err) return Errorf("dtls: handshake with %s: %w", server_name_, flush_err);
    // Wait for the server's flight until OpenSSL's retransmission timer runs out.
    (void)socket_->SetReadDeadline(wake);
    Error err = ReceiveOne();
    if (err && Is(err, kErrDeadlineExceeded)) {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      if (DTLSv1_handle_timeout(ssl_) < 0) {
        return Errorf("dtls: handshake with %s: %s", server_name_, OpenSSLError());
      }
      continue;
    }
    if (err) return Errorf("dtls: handshake with %s: %w", server_name_, err);
  }
  (void)socket_->SetReadDeadline(Time());
  return {};
}

Error DTLSConn::ReceiveOne() {
  while (true) {
    Result<PacketConn::Packet> got = socket_->ReadFrom(std::span<uint8_t>(read_buf_));
    if (!got) {
      // A datagram too long for any record is not ours to read; the next one may be.
      if (Is(got.error(), kErrTruncated)) continue;
      return got.error();
    }
    AddrPort from(got->from.Addr().Unmap(), got->from.Port());
    if (from != peer_) continue;  // only the server speaks on this socket
    std::lock_guard<std::mutex> guard(mu_);
    in_.emplace_back(read_buf_.begin(), read_buf_.begin() + static_cast<long>(got->n));
    return {};
  }
}

Error DTLSConn::FlushLocked() {
  while (true) {
    std::vector<uint8_t> d;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (out_.empty()) return {};
      d = std::move(out_.front());
      out_.pop_front();
    }
    if (Error err = socket_->WriteTo(d, peer_)) return err;
  }
}

Result<size_t> DTLSConn::DoRead(std::span<uint8_t> p) {
  if (closed_.load()) return Fail(kErrClosed);
  std::lock_guard<std::mutex> read_lock(read_mu_);
  std::vector<uint8_t>& record = record_buf_;
  while (true) {
    int ok, ssl_err = SSL_ERROR_NONE;
    size_t n = 0;
    bool reply_pending;
    std::string ssl_text;
    {
      std::lock_guard<std::mutex> guard(mu_);
      ERR_clear_error();
      ok = SSL_read_ex(ssl_, record.data(), record.size(), &n);
      if (ok != 1) {
        ssl_err = SSL_get_error(ssl_, ok);
        if (ssl_err == SSL_ERROR_SSL || ssl_err == SSL_ERROR_SYSCALL) ssl_text = OpenSSLError();
      }
      reply_pending = !out_.empty();
    }
    // A read can make OpenSSL answer (a retransmitted flight, an alert); the writer sends it.
    if (reply_pending && write_mu_.try_lock()) {
      (void)FlushLocked();
      write_mu_.unlock();
    }
    if (ok == 1) {
      if (n > p.size()) {
        return Fail(Errorf("dtls: read from %s: %w", server_name_, kErrTruncated));
      }
      std::copy_n(record.begin(), n, p.begin());
      return n;
    }
    if (closed_.load()) return Fail(kErrClosed);
    if (ssl_err == SSL_ERROR_ZERO_RETURN) return Fail(kEOF);
    if (ssl_err != SSL_ERROR_WANT_READ) {
      return Fail(Errorf("dtls: reading from %s: %s", server_name_, ssl_text));
    }
    if (Error err = ReceiveOne()) return Fail(closed_.load() ? kErrClosed : err);
  }
}

Error DTLSConn::DoWrite(std::span<const uint8_t> p) {
  if (closed_.load()) return kErrClosed;
  std::lock_guard<std::mutex> write_lock(write_mu_);
  if (closed_.load()) return kErrClosed;
  if (close_notify_sent_) return NewError("dtls: protocol is shutdown");
  {
    std::lock_guard<std::mutex> guard(mu_);
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, p.data(), p.size(), &written) != 1) {
      return Errorf("dtls: writing to %s: %s", server_name_, OpenSSLError());
    }
  }
  if (Error err = FlushLocked()) return closed_.load() ? kErrClosed : err;
  return {};
}

// Caller holds write_mu_.
Error DTLSConn::SendCloseNotify() {
  if (close_notify_sent_) return {};
  close_notify_sent_ = true;
  {
    std::lock_guard<std::mutex> guard(mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  return FlushLocked();
}

Error DTLSConn::CloseWrite() {
  if (closed_.load()) return kErrClosed;
  std::lock_guard<std::mutex> write_lock(write_mu_);
  return SendCloseNotify();
}

Error DTLSConn::Close() {
  if (closed_.exchange(true)) return kErrClosed;
  std::unique_lock<std::mutex> write_lock(write_mu_, std::try_to_lock);
  if (write_lock.owns_lock() && !close_notify_sent_) {
    (void)socket_->SetWriteDeadline(RealClock().Now() + kCloseNotifyTimeout);
    (void)SendCloseNotify();
  }
  return socket_->Close();
}

}  // namespace vantrel::base::net
