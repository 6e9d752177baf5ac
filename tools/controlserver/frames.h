// WebSocket frames (RFC 6455) as the signaling loop reads and writes them on the server's side:
// a reader fed whatever bytes a socket gave, which hands out whole messages and control frames
// and holds at most one frame of the limit's size meanwhile, and the encoding of the server's
// own unmasked frames. No I/O happens here, so the reader is what the fuzz target runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::controlserver {

inline constexpr int kOpText = 0x1;
inline constexpr int kOpBinary = 0x2;
inline constexpr int kOpClose = 0x8;
inline constexpr int kOpPing = 0x9;
inline constexpr int kOpPong = 0xA;

// What the reader found next.
struct FrameEvent {
  enum Kind {
    kMessage,  // a whole text or binary message (`data`); both are read alike
    kPing,     // `data` is the payload to answer in a pong
    kPong,
    kClose,    // the peer's close frame: `code` (1005 without one) and `data`, its reason
    kFail,     // the peer broke the protocol: close with `code`, `data` being the reason
  };
  Kind kind = kMessage;
  int code = 0;
  std::string data;
};

class FrameReader {
 public:
  // Messages longer than `limit` bytes fail with 1009.
  explicit FrameReader(size_t limit) : limit_(limit) {}

  // Adds bytes read from the peer.
  void Append(std::string_view bytes);
  // The next event the bytes added so far make up, or nothing until more arrive. After a close
  // or a failure nothing more is read.
  std::optional<FrameEvent> Next();
  // Bytes held: a frame still arriving and a fragmented message being put together.
  size_t Held() const { return buf_.size() - pos_ + message_.size(); }
  // Lets go of the memory of buffers that are empty now (an idle socket keeps none).
  void Trim();

 private:
  std::optional<FrameEvent> Fail(int code, std::string reason);

  const size_t limit_;
  std::string buf_;
  size_t pos_ = 0;
  std::string message_;  // the fragments of a message so far
  bool in_message_ = false;
  bool text_ = false;
  bool done_ = false;
};

// One unmasked frame with FIN set.
std::string EncodeFrame(int opcode, std::string_view payload);
// A close frame's payload: the code and as much of the reason as fits 123 bytes, never cut inside
// a character.
std::string ClosePayload(int code, std::string_view reason);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace vantrel::controlserver
