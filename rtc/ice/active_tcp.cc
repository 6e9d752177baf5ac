#include "base/format.h"
#include "rtc/ice/active_tcp.h"

#include <cstring>

#include "base/io.h"
#include "base/task.h"

namespace vantrel::ice {

base::Result<size_t> readStreamingPacket(base::net::Conn& c, std::span<uint8_t> p) {
  uint8_t header[streamingPacketHeaderLen];
  if (Error err = base::ReadFull(c, header)) return base::Fail(err);
  const size_t n = size_t{header[0]} << 8 | header[1];
  if (p.size() < n) return base::Fail(kErrShortBuffer);
  if (n > 0) {
    if (Error err = base::ReadFull(c, p.first(n))) return base::Fail(err);
  }
  return n;
}

base::Result<size_t> writeStreamingPacket(base::net::Conn& c, std::span<const uint8_t> p) {
  if (p.size() > kMaxStreamingPacket) return base::Fail(kErrShortBuffer);
  uint8_t block[streamingPacketHeaderLen + kMaxStreamingPacket];
  block[0] = static_cast<uint8_t>(p.size() >> 8);
  block[1] = static_cast<uint8_t>(p.size());
  if (!p.empty()) std::memcpy(block + streamingPacketHeaderLen, p.data(), p.size());
  if (Error err = c.Write(std::span<const uint8_t>(block, streamingPacketHeaderLen + p.size()))) {
    return base::Fail(err);
  }
  return p.size();
}

base::Result<base::net::AddrPort> getTCPAddrOnInterface(const stdnet::Net& n,
                                                        std::string_view address) {
  auto a = n.ResolveTCPAddr("tcp", address);
  if (!a) return base::Fail(a.error());
  auto ln = n.ListenTCP("tcp", *a);
  if (!ln) return base::Fail(ln.error());
  auto local = (*ln)->LocalAddr().IPPort();
  (void)(*ln)->Close();  // only its port was wanted
  if (!local) return base::Fail(errInvalidAddress);
  return *local;
}

std::shared_ptr<activeTCPConn> activeTCPConn::New(const base::Context& ctx,
                                                  std::shared_ptr<stdnet::Net> n,
                                                  std::string_view local_address,
                                                  const base::net::AddrPort& remote,
                                                  const base::Logger& log) {
  std::shared_ptr<activeTCPConn> c(new activeTCPConn());
  c->log_ = log;
  auto local = getTCPAddrOnInterface(*n, local_address);
  if (!local) {
    c->closed_.store(true);
    log.Infof("Failed to dial TCP address %s: %v", remote.String(), local.error());
    return c;
  }
  {
    std::lock_guard lk(c->mu_);
    c->local_ = *local;
  }
  base::Go("ice active tcp", [c, ctx, n, remote] { c->DialAndWrite(ctx, n, remote); });
  return c;
}

void activeTCPConn::DialAndWrite(base::Context ctx, std::shared_ptr<stdnet::Net> n,
                                 base::net::AddrPort remote) {
  base::net::AddrPort local;
  {
    std::lock_guard lk(mu_);
    local = local_;
  }
  auto conn = n->DialTCP(ctx, "tcp", local, remote);
  if (!conn) {
    closed_.store(true);
    log_.Infof("Failed to dial TCP address %s: %v", remote.String(), conn.error());
    return;
  }
  {
    std::lock_guard lk(mu_);
    conn_ = *conn;
    remote_ = remote;
  }
  // Close may have run while we dialled: it found no connection to close.
  if (closed_.load()) (void)(*conn)->Close();
  auto self = shared_from_this();
  auto c = *conn;
  base::Go("ice active tcp reader", [self, c] { self->ReadStream(c); });

  std::vector<uint8_t> buf(kMaxStreamingPacket);
  while (!closed_.load()) {
    auto n_read = write_buffer_.Read(buf);
    if (!n_read) {
      log_.Infof("Failed to read from buffer: %s", n_read.error());
      break;
    }
    auto w = writeStreamingPacket(*c, std::span<const uint8_t>(buf.data(), *n_read));
    if (!w) {
      log_.Infof("Failed to write streaming packet: %s", w.error());
      break;
    }
  }
  closed_.store(true);
  if (Error err = c->Close()) log_.Infof("Failed to close connection: %s", err);
}

void activeTCPConn::ReadStream(std::shared_ptr<base::net::Conn> conn) {
  std::vector<uint8_t> buf(kMaxStreamingPacket);
  while (!closed_.load()) {
    auto n = readStreamingPacket(*conn, buf);
    if (!n) {
      log_.Infof("Failed to read streaming packet: %s", n.error());
      break;
    }
    if (auto w = read_buffer_.Write(std::span<const uint8_t>(buf.data(), *n)); !w) {
      log_.Infof("Failed to write to buffer: %s", w.error());
      break;
    }
  }
  // Without its reader the connection can carry nothing more: close it, so that the candidate's
  // reads end instead of waiting forever.
  (void)Close();  // never fails
}

base::Result<activeTCPConn::Packet> activeTCPConn::ReadFrom(std::span<uint8_t> p) {
  if (closed_.load()) return base::Fail(base::kErrClosedPipe);
  auto n = read_buffer_.Read(p);
  if (!n) {
    if (base::Is(n.error(), base::kEOF)) return base::Fail(base::kErrClosedPipe);
    return base::Fail(n.error());
  }
  Packet pk;
  pk.n = *n;
  std::lock_guard lk(mu_);
  pk.from = remote_;
  return pk;
}

base::Error activeTCPConn::WriteTo(std::span<const uint8_t> p, const base::net::AddrPort&) {
  if (closed_.load()) return base::kErrClosedPipe;
  auto n = write_buffer_.Write(p);
  return n ? base::Error() : n.error();
}

base::Error activeTCPConn::Close() {
  closed_.store(true);
  read_buffer_.Close();
  write_buffer_.Close();
  if (auto c = Conn()) (void)c->Close();  // the connection is going away either way
  return {};
}

std::shared_ptr<base::net::Conn> activeTCPConn::Conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

base::Error activeTCPConn::SetDeadline(base::Time t) {
  auto c = Conn();
  if (closed_.load() || !c) return base::kEOF;
  return c->SetDeadline(t);
}

base::Error activeTCPConn::SetReadDeadline(base::Time t) {
  auto c = Conn();
  if (closed_.load() || !c) return base::kEOF;
  return c->SetReadDeadline(t);
}

base::Error activeTCPConn::SetWriteDeadline(base::Time t) {
  auto c = Conn();
  if (closed_.load() || !c) return base::kEOF;
  return c->SetWriteDeadline(t);
}

base::net::Addr activeTCPConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return {"tcp", local_.IsValid() ? local_.String() : ":0"};
}

base::net::Addr activeTCPConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return {"tcp", remote_.IsValid() ? remote_.String() : ":0"};
}

}  // namespace vantrel::ice
