// Tests only: connections that show another remote address than their socket's, as clients from
// elsewhere (another host, an IPv6 prefix this machine lacks) would show, for bounds per address;
// and a read of a connection to its end, for tests of how a connection ends.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/syscall_error.h"

namespace vantrel::base::net::testutil {

// What a connection gave until its reads ended: its bytes and the end (kEOF after a FIN, the
// failure otherwise, ECONNRESET after a reset).
struct ReadToEnd {
  std::string got;
  Error end;
  bool Reset() const { return ErrnoOf(end) == ECONNRESET; }
};

inline ReadToEnd ReadUntilEnd(Conn& c) {
  ReadToEnd out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      out.end = n.error();
      return out;
    }
    out.got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A connection that hands every call to the one inside it; the wrappers below change one thing.
class Forwarding : public Conn {
 public:
  explicit Forwarding(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }
  Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

  std::shared_ptr<Conn> inner_;
};

// Everything but the remote address is the connection's own, and the connection watcher watches
// the socket under it.
class AddressedConn final : public Forwarding {
 public:
  AddressedConn(std::shared_ptr<Conn> inner, Addr remote)
      : Forwarding(std::move(inner)), remote_(std::move(remote)) {}
  Addr RemoteAddr() const override { return remote_; }
  std::shared_ptr<Conn> WatchVia() const override { return inner_; }
  std::optional<Result<size_t>> ReadNow(std::span<uint8_t> p) override { return inner_->ReadNow(p); }
  std::optional<Result<size_t>> WriteNow(std::span<const uint8_t> p) override {
    return inner_->WriteNow(p);
  }
  using Conn::WriteNow;

 private:
  Addr remote_;
};

// Everything is the connection's own; the watcher and CloseWithReset see the socket under it only
// while `via` is set (a wrapper that names nothing under it otherwise).
class PlainWrapper final : public Forwarding {
 public:
  explicit PlainWrapper(std::shared_ptr<Conn> inner, bool via = false)
      : Forwarding(std::move(inner)), via(via) {}
  std::shared_ptr<Conn> WatchVia() const override { return via ? inner_ : nullptr; }
  bool via;
};

// Hands out its connections as coming from each of `remotes` ("[2001:db8::1]:5000") in turn.
class AddressedListener final : public Listener {
 public:
  AddressedListener(std::shared_ptr<Listener> inner, std::vector<std::string> remotes)
      : inner_(std::move(inner)), remotes_(std::move(remotes)) {}
  Result<std::shared_ptr<Conn>> Accept() override {
    auto c = inner_->Accept();
    if (!c) return c;
    const std::string& remote = remotes_[next_++ % remotes_.size()];
    return std::shared_ptr<Conn>(std::make_shared<AddressedConn>(*c, Addr{"tcp", remote}));
  }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Listener> inner_;
  const std::vector<std::string> remotes_;
  std::atomic<size_t> next_{0};
};

}  // namespace vantrel::base::net::testutil
