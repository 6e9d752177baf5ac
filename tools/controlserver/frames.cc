#include "tools/controlserver/frames.h"

#include <openssl/sha.h>

#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::controlserver {
namespace {

constexpr int kOpContinuation = 0x0;

// XORs the payload with the 4-byte key, eight bytes at a time.
void Unmask(std::string& payload, const char* key) {
  uint32_t k4;
  std::memcpy(&k4, key, 4);
  const uint64_t k8 = uint64_t{k4} | (uint64_t{k4} << 32);
  char* p = payload.data();
  const size_t n = payload.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= k8;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i & 3]);
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

void FrameReader::Append(std::string_view bytes) {
  if (done_) return;
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void FrameReader::Trim() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  if (buf_.empty() && buf_.capacity() > 0) std::string().swap(buf_);
  if (message_.empty() && message_.capacity() > 0) std::string().swap(message_);
}

std::optional<FrameEvent> FrameReader::Fail(int code, std::string reason) {
  done_ = true;
  buf_.clear();
  pos_ = 0;
  message_.clear();
  return FrameEvent{FrameEvent::kFail, code, std::move(reason)};
}

std::optional<FrameEvent> FrameReader::Next() {
  while (!done_) {
    const std::string_view avail = std::string_view(buf_).substr(pos_);
    if (avail.size() < 2) return std::nullopt;
    const auto b0 = static_cast<uint8_t>(avail[0]);
    const auto b1 = static_cast<uint8_t>(avail[1]);
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0F;
    if (b0 & 0x70) return Fail(1002, "reserved bits set");
    // Every frame from a client is masked.
    if (!(b1 & 0x80)) return Fail(1002, "unmasked frame from client");
    uint64_t len = b1 & 0x7F;
    size_t head = 2;
    if (len == 126) {
      if (avail.size() < 4) return std::nullopt;
      len = (uint64_t{static_cast<uint8_t>(avail[2])} << 8) | static_cast<uint8_t>(avail[3]);
      head = 4;
    } else if (len == 127) {
      if (avail.size() < 10) return std::nullopt;
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(avail[i]);
      head = 10;
    }
    const bool control = opcode >= 8;
    if (control && (len > 125 || !fin)) return Fail(1002, "bad control frame");
    if (!control) {
      if (opcode == kOpContinuation && !in_message_) {
        return Fail(1002, "continuation without a message");
      }
      if (opcode != kOpContinuation && in_message_) {
        return Fail(1002, "new message inside a fragmented one");
      }
      if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) {
        return Fail(1002, "unknown opcode");
      }
      // Refused from the header alone, so that no more than the limit is ever held.
      if (len > limit_ || message_.size() + len > limit_) {
        return Fail(1009, base::Sprintf("read limited at %d bytes", limit_));
      }
    }
    if (avail.size() < head + 4 + len) return std::nullopt;
    const char* key = avail.data() + head;
    std::string payload(avail.substr(head + 4, static_cast<size_t>(len)));
    Unmask(payload, key);
    pos_ += head + 4 + static_cast<size_t>(len);

    if (control) {
      switch (opcode) {
        case kOpPing:
          return FrameEvent{FrameEvent::kPing, 0, std::move(payload)};
        case kOpPong:
          return FrameEvent{FrameEvent::kPong, 0, std::move(payload)};
        case kOpClose: {
          if (payload.size() == 1) return Fail(1002, "bad close frame");
          int code = 1005;
          std::string reason;
          if (payload.size() >= 2) {
            code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
            reason = payload.substr(2);
            if (!ValidCloseCode(code)) return Fail(1002, "bad close code");
            if (!base::text::ValidUTF8(reason)) {
              return Fail(1007, "invalid UTF-8 in the close reason");
            }
          }
          done_ = true;
          return FrameEvent{FrameEvent::kClose, code, std::move(reason)};
        }
        default:
          return Fail(1002, "unknown control opcode");
      }
    }
    if (opcode != kOpContinuation) {
      in_message_ = true;
      text_ = opcode == kOpText;
    }
    if (!fin) {
      message_ += payload;
      continue;
    }
    std::string data;
    if (message_.empty()) {
      data = std::move(payload);
    } else {
      data = std::move(message_);
      data += payload;
      message_ = std::string();
    }
    in_message_ = false;
    if (text_ && !base::text::ValidUTF8(data)) return Fail(1007, "invalid UTF-8");
    return FrameEvent{FrameEvent::kMessage, 0, std::move(data)};
  }
  return std::nullopt;
}

std::string EncodeFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  std::string_view cut = reason.substr(0, 123);
  if (cut.size() < reason.size()) {
    while (!cut.empty() && (static_cast<uint8_t>(reason[cut.size()]) & 0xC0) == 0x80) {
      cut.remove_suffix(1);
    }
  }
  payload += cut;
  return payload;
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base::text::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

}  // namespace vantrel::controlserver
