#include "tools/controlserver/frames.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::controlserver {
namespace {

// A client's frame: masked unless told otherwise, claiming `claimed_len` bytes when given.
std::string ClientFrame(int opcode, std::string_view payload, bool fin = true, bool masked = true,
                        int rsv = 0, int64_t claimed_len = -1) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  uint64_t n = claimed_len >= 0 ? static_cast<uint64_t>(claimed_len) : payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  }
  return f;
}

std::string Close(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason;
  return ClientFrame(kOpClose, p);
}

// What the reader makes of `input`, each event as "kind:code:data".
std::vector<std::string> Read(std::string_view input, size_t chunk, size_t limit = 200) {
  FrameReader r(limit);
  std::vector<std::string> out;
  for (size_t at = 0; at < input.size(); at += chunk) {
    r.Append(input.substr(at, chunk));
    while (auto ev = r.Next()) {
      static const char* kKinds[] = {"message", "ping", "pong", "close", "fail"};
      out.push_back(std::string(kKinds[ev->kind]) + ":" + std::to_string(ev->code) + ":" + ev->data);
    }
    EXPECT_LE(r.Held(), limit + 14 + chunk);  // never more than one frame of the limit's size
  }
  return out;
}

TEST(FrameReader, ReadsWhatAClientSendsAndRefusesWhatBreaksTheProtocol) {
  const std::string big(120, 'b');
  struct Case {
    std::string what;
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"a text message", ClientFrame(kOpText, "hello"), {"message:0:hello"}},
      {"a binary message, read alike", ClientFrame(kOpBinary, "\xff\x01"), {"message:0:\xff\x01"}},
      {"fragments", ClientFrame(kOpText, "he", false) + ClientFrame(0, "l", false) + ClientFrame(0, "lo"),
       {"message:0:hello"}},
      {"a ping between fragments",
       ClientFrame(kOpText, "a", false) + ClientFrame(kOpPing, "p") + ClientFrame(0, "b"),
       {"ping:0:p", "message:0:ab"}},
      {"a pong", ClientFrame(kOpPong, "x"), {"pong:0:x"}},
      {"a 16-bit length", ClientFrame(kOpText, std::string(150, 'x')),
       {"message:0:" + std::string(150, 'x')}},
      {"close with a reason", Close(4001, "bye"), {"close:4001:bye"}},
      {"close without a code", ClientFrame(kOpClose, ""), {"close:1005:"}},
      {"nothing after a close", Close(1000, "") + ClientFrame(kOpText, "late"), {"close:1000:"}},
      {"a one-byte close", ClientFrame(kOpClose, "x"), {"fail:1002:bad close frame"}},
      {"a bad close code", Close(999, ""), {"fail:1002:bad close code"}},
      {"a close reason that is not UTF-8", Close(1000, "\xff"),
       {"fail:1007:invalid UTF-8 in the close reason"}},
      {"an unmasked frame", ClientFrame(kOpText, "x", true, false),
       {"fail:1002:unmasked frame from client"}},
      {"reserved bits", ClientFrame(kOpText, "x", true, true, 4), {"fail:1002:reserved bits set"}},
      {"a long control frame", ClientFrame(kOpPing, std::string(126, 'p')),
       {"fail:1002:bad control frame"}},
      {"a fragmented control frame", ClientFrame(kOpPing, "p", false), {"fail:1002:bad control frame"}},
      {"a lone continuation", ClientFrame(0, "x"), {"fail:1002:continuation without a message"}},
      {"a message inside a message", ClientFrame(kOpText, "a", false) + ClientFrame(kOpText, "b"),
       {"fail:1002:new message inside a fragmented one"}},
      {"an unknown opcode", ClientFrame(3, "x"), {"fail:1002:unknown opcode"}},
      {"an unknown control opcode", ClientFrame(0xB, "x"), {"fail:1002:unknown control opcode"}},
      {"text that is not UTF-8", ClientFrame(kOpText, "\xc3"), {"fail:1007:invalid UTF-8"}},
      {"a message over the limit", ClientFrame(kOpText, std::string(201, 'x')),
       {"fail:1009:read limited at 200 bytes"}},
      {"fragments over the limit", ClientFrame(kOpText, big, false) + ClientFrame(0, big),
       {"fail:1009:read limited at 200 bytes"}},
      // Refused from the header: the four gigabytes it claims are never waited for.
      {"a 64-bit length over the limit", ClientFrame(kOpText, "", true, true, 0, int64_t{1} << 32),
       {"fail:1009:read limited at 200 bytes"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {c.input.size(), size_t{1}, size_t{3}}) {
      if (chunk == 0) continue;
      EXPECT_EQ(Read(c.input, chunk), c.events) << c.what << " in pieces of " << chunk;
    }
  }
}

TEST(FrameReader, ServerFramesAndCloseReasons) {
  EXPECT_EQ(EncodeFrame(kOpText, "hi"), std::string("\x81\x02hi", 4));
  EXPECT_EQ(EncodeFrame(kOpText, std::string(300, 'x')).substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
  EXPECT_EQ(EncodeFrame(kOpBinary, std::string(70000, 'x')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  // A reason is cut to 123 bytes, never inside a character.
  std::string reason(122, 'r');
  reason += "\xc3\xa9";  // é across the cut
  std::string p = ClosePayload(4002, reason);
  EXPECT_EQ(p.size(), 2 + 122u);
  EXPECT_EQ(p.substr(0, 2), std::string("\x0f\xa2", 2));
  // RFC 6455's example key.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace vantrel::controlserver
