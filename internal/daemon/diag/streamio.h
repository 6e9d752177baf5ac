// Line and buffer helpers for the exchange and the probe, which speak JSON lines over a byte
// stream. Every read goes into a whole chunk of its own, so a stream that delivers messages (a
// data channel) never meets a read buffer smaller than its next message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::diag::internal {

// Reads lines, each given without its line feed and without a carriage return right before it;
// the last one may end without a feed. A line and its feed must fit `max_line` bytes, else
// ErrLineTooLong. Once the stream has ended or failed, what was left is given as a last line,
// then the end (nullopt) or the read error, again on every later call.
class LineReader {
 public:
  LineReader(base::Reader& r, size_t max_line, size_t chunk);

  // The line stays valid until the next call.
  base::Result<std::optional<std::string_view>> Next();

 private:
  base::Reader& r_;
  const size_t max_;
  std::vector<uint8_t> chunk_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no line feed between start_ and here
  bool ended_ = false;
  base::Error err_;  // what ended the stream, when not its plain end
};

// Gives at most `left` bytes of r, then the end of the stream.
class LimitReader final : public base::Reader {
 public:
  LimitReader(base::Reader& r, size_t left) : r_(r), left_(left) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  base::Reader& r_;
  size_t left_;
};

// A read buffer in front of a stream: a line can be taken off the front, and reads after it get
// the bytes buffered behind that line first. A read at least as large as the buffer, with
// nothing buffered, goes straight to the stream.
class BufReader final : public base::Reader {
 public:
  BufReader(base::Reader& r, size_t size);

  // The bytes up to and including the first line feed: ErrLineTooLong when the buffer fills
  // first, the read error (kEOF included) when the stream ends or fails first.
  base::Result<std::string> ReadLine();

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A write buffer in front of a stream. The first failed write is kept: later writes do
// nothing and Flush gives it.
class BufWriter {
 public:
  BufWriter(base::Writer& w, size_t size) : w_(w), size_(size) { buf_.reserve(size); }

  void Write(std::string_view p);
  base::Error Flush();
  bool Failed() const { return static_cast<bool>(err_); }

 private:
  base::Writer& w_;
  const size_t size_;
  std::string buf_;
  base::Error err_;
};

// Writes all of p to a stream, which may take it in several calls; a call that takes nothing
// without an error is kErrShortWrite.
base::Error WriteAll(proxy::Stream& s, std::span<const uint8_t> p);
inline base::Error WriteAll(proxy::Stream& s, std::string_view p) {
  return WriteAll(s, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
}

}  // namespace vantrel::diag::internal
