// The scope line at the start of a connection to the file server, and the listener that reads
// it before HTTP does: the first byte "{" starts a JSON object that ends at the first line feed,
// within 16,384 bytes; any other first byte leaves the connection unscoped and everything it
// sent to HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "internal/fileshost/scope.h"

namespace vantrel::fileshost {

// The longest scope line, its line feed included.
inline constexpr size_t kMaxPreamble = 16384;

// The failures of the scope line; each also matches base::http::kErrBadRequest, so the
// connection gets a bare 400 and no request is served on it.
VANTREL_SENTINEL(kErrPreambleUnbounded, "the files preamble did not end within its bound");
VANTREL_SENTINEL(kErrPreambleParse, "the files preamble did not parse");

// Decodes one scope line (its line feed may be there or not): one JSON object, members matched
// as Go does (any case, the last of a repeated name), unknown members ignored, nothing after
// it. kErrPreambleParse on any failure.
base::Result<FilesPreamble> ParsePreamble(std::string_view line);

// The scope line for a preamble, line feed included, in the order the daemon writes it.
std::string EncodePreamble(const FilesPreamble& preamble);

// How long a connection may take to send its scope line (or its first byte) before the server
// sees it at all; past that it is closed. Connections still that far are capped at
// kMaxStarting, and those past the cap get a bare 503.
inline constexpr base::Duration kPreambleWait = std::chrono::seconds(10);
inline constexpr size_t kMaxStarting = 4096;

// One accepted connection whose scope is settled by its first bytes: by the listener as they
// arrive (Feed), or else by its first read.
class ScopedConn final : public base::net::Conn {
 public:
  explicit ScopedConn(std::shared_ptr<base::net::Conn> conn,
                      std::optional<base::Context> stop = std::nullopt)
      : conn_(std::move(conn)), stop_(std::move(stop)) {}

  // The connection's scope: null when unscoped (and before the first read).
  const FilesPreamble* scope() const;
  // Ends when the server that accepted the connection begins its shutdown; may be absent.
  const std::optional<base::Context>& stop() const { return stop_; }

  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Result<base::net::PeerCred> PeerCredentials() const override {
    return conn_->PeerCredentials();
  }
  // Once settled without a failure and with every byte read past the scope line handed on: the
  // connection underneath, so that waiting for the next request costs no thread.
  std::shared_ptr<base::net::Conn> WatchVia() const override;
  std::shared_ptr<base::net::Conn> WritableVia() const override { return conn_; }
  // Once settled: what came past the scope line first, then the connection's own, without
  // waiting; nullopt before (the first read settles it).
  std::optional<base::Result<size_t>> ReadNow(std::span<uint8_t> p) override;
  std::optional<base::Result<size_t>> WriteNow(std::span<const uint8_t> p) override {
    return conn_->WriteNow(p);
  }
  using base::net::Conn::WriteNow;
  size_t Owed() const override { return conn_->Owed(); }

  // Takes bytes that arrived on the connection (`ended`: it will send no more); true once they
  // settle the scope. A first byte other than "{" settles it unscoped; otherwise the line ends
  // it, or the bound or the connection's end fails it. What follows the line is read next.
  bool Feed(std::string_view got, bool ended);

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;
  base::Error DoWrite(std::span<const uint8_t> p) override { return conn_->Write(p); }

 private:
  // Reads the scope line; later reads see what it left. Called once, with settle_mu_ held.
  void Settle();
  // Copies what came past the scope line into p (not empty, with bytes left); holds mu_.
  size_t TakeAheadLocked(std::span<uint8_t> p);

  const std::shared_ptr<base::net::Conn> conn_;
  const std::optional<base::Context> stop_;
  std::mutex settle_mu_;  // held by the read that settles the scope; outer to mu_
  std::atomic<bool> settled_{false};
  mutable std::mutex mu_;
  base::Error err_;                   // guarded by mu_: the scope line failed
  std::optional<FilesPreamble> pre_;  // guarded by mu_
  std::string ahead_;                 // guarded by mu_: bytes read past the scope line
  size_t pos_ = 0;                    // guarded by mu_
  std::string line_;                  // guarded by mu_: a scope line still arriving
};

// The connection a request came in on, when the file server's listener accepted it.
const FilesPreamble* ScopeOf(const base::http::Request& r);
// The stop context of the server that accepted the request's connection: absent when it did not
// come through Serve.
std::optional<base::Context> StopOf(const base::http::Request& r);

// The stop context of a server: one per server, made on first use, ended when that server
// begins its shutdown. Long answers (folder watches) end with it, so that the graceful shutdown
// does not wait for them.
base::Context StopSignal(const std::shared_ptr<base::http::Server>& server);

// Serves the HTTP server on the socket's listener, each accepted connection a ScopedConn that
// the requests on it can find (ScopeOf, StopOf). A socket's scope line is read as it arrives,
// with no thread waiting for it; the server gets the connection once it is settled. Returns what
// serving returns.
base::Error Serve(const std::shared_ptr<base::http::Server>& server,
                  std::shared_ptr<base::net::Listener> listener,
                  base::Duration preamble_wait = kPreambleWait);

}  // namespace vantrel::fileshost
