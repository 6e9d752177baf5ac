// The one interface of a forwarded byte stream, whatever carries it (a data channel of a tunnel,
// the same under credit flow control, a paced writer, a plain local connection), and the optional
// operations some code asks a stream for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"

namespace vantrel::proxy {

// The largest message on a tcp1: or door1: channel. Readers read such channels into buffers of
// this size, and a longer message fails the read, so every writer cuts its bytes into pieces of
// at most this many.
inline constexpr size_t kMaxMessage = 1024;

// Read (from base::Reader) gives the next bytes from the peer, kEOF at the end of the stream;
// on a data-channel stream one Write is one message.
class Stream : public base::Reader {
 public:
  // Bytes written and still queued for sending in the transport below.
  virtual uint64_t BufferedAmount() = 0;
  // Ends the stream both ways; a second call is harmless.
  virtual base::Error Close() = 0;
  // Whether the stream can still carry bytes.
  virtual bool Live() = 0;
  // Sends the bytes; the count written or an error.
  virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;

  base::Result<size_t> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// A stream whose messages keep their boundaries and their kind (text or bytes): what credit flow
// control needs to tell its credits from the data.
class MessageStream : public Stream {
 public:
  struct Message {
    size_t n = 0;
    bool text = false;
  };
  // One whole message into p; a message longer than p fails the read.
  virtual base::Result<Message> ReadDataChannel(std::span<uint8_t> p) = 0;
  // The next message and those already queued behind it, message i into bufs[i] and its length
  // and kind into out[i], which a stream over a data channel takes from its transport together:
  // the count read (at least one; 0 only for no buffers) or the error. This default reads one.
  virtual base::Result<size_t> ReadDataChannelMessages(std::span<const std::span<uint8_t>> bufs,
                                                       std::span<Message> out) {
    return ReadOne(bufs, out, [&](std::span<uint8_t> p) { return ReadDataChannel(p); });
  }
  virtual base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) = 0;
  // Several messages of one kind, in order, which a stream over a data channel hands to its
  // transport together. The bytes of the messages that went out, or the error when none did.
  virtual base::Result<size_t> WriteDataChannelMessages(
      std::span<const std::span<const uint8_t>> msgs, bool text) {
    return WriteEach(msgs, [&](std::span<const uint8_t> m) { return WriteDataChannel(m, text); });
  }

  // A batch read of one message, by read_one.
  template <typename ReadOneFn>
  static base::Result<size_t> ReadOne(std::span<const std::span<uint8_t>> bufs,
                                      std::span<Message> out, ReadOneFn read_one) {
    if (bufs.empty() || out.empty()) return size_t{0};
    auto m = read_one(bufs[0]);
    if (!m) return base::Fail(m.error());
    out[0] = Message{m->n, m->text};
    return size_t{1};
  }

  // Writes the messages one by one, stopping at the first failure: the bytes before it, or the
  // failure when nothing went out.
  template <typename WriteOne>
  static base::Result<size_t> WriteEach(std::span<const std::span<const uint8_t>> msgs,
                                        WriteOne write_one) {
    size_t done = 0;
    for (const auto& m : msgs) {
      base::Result<size_t> n = write_one(m);
      if (!n) {
        if (done > 0) return done;
        return base::Fail(n.error());
      }
      done += *n;
      if (*n < m.size()) break;
    }
    return done;
  }
};

// A stream whose opener asked for flow control.
class FlowAsked {
 public:
  virtual ~FlowAsked() = default;
  virtual bool AskedFlow() = 0;
};

// A stream that knows about the route under it.
class RouteAware {
 public:
  virtual ~RouteAware() = default;
  // Whether the route is already known to be down.
  virtual bool RouteDown() = 0;
  // Raised when the route is lost.
  virtual std::shared_ptr<const base::Signal> RouteGone() = 0;
};

// A stream that can ask the peer whether it still answers, after waiting `after` (0: asked at
// once because the route is down). An error ends the wait that asked.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual base::Error Unanswered(base::Duration after) = 0;
};

// A stream that tells its reader when a read would not wait, so that one loop serves many
// streams without a thread parked on each.
class ReadNotifier {
 public:
  virtual ~ReadNotifier() = default;
  // Whether a read returns at once: a message waits, or the stream has ended.
  virtual bool ReadReady() = 0;
  // `fn` runs each time the stream may have turned ready to read (a notice may repeat), and at
  // once when it is ready already; without the stream's locks, so it must return promptly. Null
  // stops the notices. False when the transport below gives no notices: its reader then waits
  // on a task of its own.
  virtual bool OnReadable(std::function<void()> fn) = 0;
};

// A local connection as a Stream: nothing is ever buffered and it is always live; only its reads
// and writes fail once the connection is gone.
class DirectStream final : public Stream {
 public:
  explicit DirectStream(std::shared_ptr<base::net::Conn> conn) : conn_(std::move(conn)) {}

  uint64_t BufferedAmount() override { return 0; }
  base::Error Close() override { return conn_->Close(); }
  bool Live() override { return true; }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return conn_->Read(p); }

 private:
  std::shared_ptr<base::net::Conn> conn_;
};

}  // namespace vantrel::proxy
