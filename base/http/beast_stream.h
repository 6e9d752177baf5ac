// Inside the HTTP kit only: Beast's synchronous stream concepts over a net::Conn, and the body
// reading loop shared by the client and the server. Included by the kit's .cc files alone, since
// Beast is slow to compile.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"

namespace vantrel::base::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What a read of a stream in its non-blocking mode gives when nothing has come yet.
VANTREL_SENTINEL(kErrWouldBlock, "http: nothing has come yet");

// A SyncReadStream/SyncWriteStream over a net::Conn. Errors from the connection are kept so the
// caller gets the connection's own error back instead of Beast's code for it.
class ConnStream {
 public:
  explicit ConnStream(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const std::span<uint8_t> into(static_cast<uint8_t*>(b.data()), b.size());
      Result<size_t> n = Fail(net::kErrClosed);
      if (nonblocking) {
        std::optional<Result<size_t>> now = conn_->ReadNow(into);
        if (now && *now && **now == 0) {
          ec = boost::asio::error::would_block;
          return 0;
        }
        n = now ? std::move(*now) : conn_->Read(into);
      } else {
        n = conn_->Read(into);
      }
      if (!n) {
        if (Is(n.error(), kEOF)) {
          ec = boost::asio::error::eof;
        } else {
          last_error_ = n.error();
          ec = boost::asio::error::connection_aborted;
        }
        return 0;
      }
      if (counted != nullptr) counted->fetch_add(*n, std::memory_order_relaxed);
      if (on_first_byte) {
        auto fn = std::move(on_first_byte);
        on_first_byte = nullptr;
        fn();
      }
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (Error err = conn_->Write(
              std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()))) {
        last_error_ = err;
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Turns a Beast error into ours: the connection's own error when it caused it.
  Error ToError(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_aborted && last_error_) return last_error_;
    if (ec == boost::asio::error::would_block) return kErrWouldBlock;
    if (ec == boost::asio::error::eof || ec == bhttp::error::end_of_stream) return kEOF;
    if (ec == bhttp::error::partial_message) return kErrUnexpectedEOF;
    return NewError(ec.message());
  }

  const std::shared_ptr<net::Conn>& conn() const { return conn_; }
  // Called once, when the first byte arrives.
  std::function<void()> on_first_byte;
  // Reads take what has come and fail with would_block (kErrWouldBlock) rather than wait.
  bool nonblocking = false;
  // Counts the bytes read, when set.
  std::atomic<uint64_t>* counted = nullptr;

 private:
  std::shared_ptr<net::Conn> conn_;
  Error last_error_;
};

// Bytes a connection's read buffer may hold beyond the header limit. The buffer holds an unparsed
// head, chunk-size line or trailer section whole, so bounding it bounds each of them (a trailer
// counts against the header limit) however long a hostile peer makes them.
inline constexpr size_t kReadBufferSlack = 4096;
inline void BoundReadBuffer(beast::flat_buffer& buf, size_t header_limit) {
  buf.max_size(header_limit + kReadBufferSlack);
}

// Reads body bytes of the message `p` is parsing into out: at least one byte, or kEOF once the
// body is complete.
template <bool kIsRequest>
Result<size_t> ReadBodySome(ConnStream& stream, beast::flat_buffer& buf,
                            bhttp::parser<kIsRequest, bhttp::buffer_body>& p,
                            std::span<uint8_t> out) {
  if (out.empty()) return 0;
  try {
    // Beast sizes each read by the buffer's spare room, at least 512 bytes: a buffer whose
    // capacity stayed at a small head would take a large body 512 bytes per system call.
    constexpr size_t kBodyRead = 64 << 10;
    if (buf.capacity() - buf.size() < kBodyRead) {
      buf.reserve(std::min(buf.max_size(), buf.size() + kBodyRead));
    }
    while (!p.is_done()) {
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      boost::system::error_code ec;
      bhttp::read_some(stream, buf, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == bhttp::error::body_limit) return Fail(NewError("http: body too large"));
        if (ec == bhttp::error::buffer_overflow) {
          return Fail(NewError("http: chunk line or trailer too long"));
        }
        return Fail(stream.ToError(ec));
      }
      size_t n = out.size() - p.get().body().size;
      if (n > 0) return n;
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
  return Fail(kEOF);
}

}  // namespace vantrel::base::http::internal
