// The link's line format: framing a stream of JSON values, the request and answer records, and
// the server's memory of the last bytes it read.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace vantrel::sessrpc {

// How much one read from the connection takes at most.
inline constexpr size_t kReadBuf = 64 * 1024;

// What a framer's buffer may hold without drawing on a shared budget: two reads' worth, which is
// all a stream of ordinary messages ever needs.
inline constexpr size_t kFreeBuffer = 2 * kReadBuf;

// Bytes that the framers of many connections may hold together beyond kFreeBuffer each, so that
// unfinished messages on many connections cannot together take the process's memory.
// A budget may be a share of a larger one (a server's guests' share of its whole): what it takes
// is taken from both.
class Budget {
 public:
  explicit Budget(size_t limit, Budget* whole = nullptr) : limit_(limit), whole_(whole) {}
  // Takes n bytes; false (taking nothing) when they would pass this limit or the whole's.
  bool Take(size_t n);
  void Give(size_t n);
  size_t Held() const { return held_.load(); }

 private:
  bool TakeHere(size_t n);

  const size_t limit_;
  Budget* const whole_;  // outlives this one
  std::atomic<size_t> held_{0};
};

// Cuts a stream into JSON values, reading through a kReadBuf buffer. Values may be separated by
// any white space (or none, between objects); each byte is scanned once however the reads cut
// the stream. With a budget, the buffer grows past kFreeBuffer only as far as the budget
// allows (else kErrLinkFull), and what it took is given back once the buffer shrinks again
// between values, or the framer goes.
class Framer {
 public:
  Framer(base::Reader& r, size_t max_message, Budget* budget = nullptr);
  ~Framer();
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // The next whole value, with the white space before it; valid until the next call. kEOF when
  // the stream ended between values, kErrUnexpectedEOF inside one, the scanner's SyntaxError for
  // bytes that are not JSON, kErrMessageTooLong past the limit, or the reader's own error.
  base::Result<std::string_view> Next();

  // Where the reader stands in the stream: the end of the last value Next gave.
  int64_t offset() const { return offset_; }

 private:
  // Sets the buffer's size, drawing the growth past kFreeBuffer from the budget.
  base::Error Resize(size_t size);

  base::Reader& r_;
  size_t max_;
  Budget* budget_;
  size_t charged_ = 0;  // taken from the budget
  std::string buf_;
  size_t start_ = 0;  // first byte of the value being framed
  size_t end_ = 0;    // end of the bytes read
  int64_t offset_ = 0;
  base::json::ValueScanner scan_;
};

// Frames and decodes values until the first error, handing each record to fn; gives that error.
template <typename T, typename Decode, typename Fn>
base::Error ReadEach(Framer& framer, Decode decode, Fn fn) {
  for (;;) {
    base::Result<std::string_view> text = framer.Next();
    if (!text) return text.error();
    base::Result<T> rec = decode(*text);
    if (!rec) return rec.error();
    fn(std::move(*rec));
  }
}

// A request.
struct Req {
  int64_t id = 0;
  std::string method;
  std::vector<std::string> params;  // raw values
};

// An answer or a push.
struct Res {
  int64_t id = 0;
  std::string push;
  std::string result;  // raw value; empty when absent
  std::string error;
};

// One line each, in the link's key order, with '<' '>' '&' escaped.
base::Result<std::string> EncodeReq(int64_t id, std::string_view method,
                                    std::span<const std::string> params);
base::Result<std::string> EncodeRes(int64_t id, std::string_view push, std::string_view result,
                                    std::string_view error);

// One value as Go decodes it into the records: members matched in any case (the last match
// wins), unknown ones ignored, null leaving a field as it is (but reaching a raw result as
// "null"), a value of the wrong kind an UnmarshalTypeError. The text must be one whole value.
base::Result<Req> DecodeReq(std::string_view text);
base::Result<Res> DecodeRes(std::string_view text);

// Passes reads through and keeps the last kTailKeep bytes, to show where a stream went wrong.
class TailReader final : public base::Reader {
 public:
  explicit TailReader(base::Reader& r) : r_(r) {}

  int64_t read() const { return read_; }
  // The bytes around stream offset off, while they are still kept.
  std::string Describe(int64_t off) const;

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  base::Reader& r_;
  std::string buf_;
  int64_t read_ = 0;
};

}  // namespace vantrel::sessrpc
