// The little of the DNS message format (RFC 1035) that the built-in server needs: the header, the
// first question, and a reply made of the question and A records. The reader takes hostile input:
// every length and pointer is checked against the message, and compression pointers may only
// lead backwards, so no name can loop or run past 255 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"

namespace vantrel::l3::dnsmsg {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;
inline constexpr uint8_t kRcodeNotImplemented = 4;
inline constexpr uint8_t kRcodeRefused = 5;

inline constexpr size_t kHeaderLen = 12;
// The longest name on the wire, length bytes and the root's zero included.
inline constexpr size_t kMaxNameLen = 255;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // four bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved bit
  bool authentic_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // four bits
  uint16_t questions = 0;
  uint16_t answers = 0;
  uint16_t authorities = 0;
  uint16_t additionals = 0;
};

struct Question {
  // The name as it came, uncompressed: length-prefixed labels ending in the root's zero.
  std::vector<uint8_t> wire;
  // Its text: labels joined by dots with a trailing dot ("." for the root). A dot or a backslash
  // inside a label is written \. or \\, and a byte outside the printable ASCII range (space
  // included) \DDD in decimal, so that no two names read as one.
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
  // Where the question ends in the message.
  size_t end = 0;
};

base::Result<Header> ParseHeader(std::span<const uint8_t> msg);
// The first question, which starts right after the header. An error when the header counts none.
base::Result<Question> ParseFirstQuestion(std::span<const uint8_t> msg, const Header& h);

// Writes a header into its 12 bytes on the wire.
void PutHeader(std::span<uint8_t, kHeaderLen> out, const Header& h);

// A reply: the header, the one question as asked, and A records whose name points at the
// question's (the question always starts right after the header).
class Reply {
 public:
  // `h` gives the flags and the id; its counts are filled in by Finish.
  Reply(const Header& h, const Question& q, size_t capacity = 4096);
  // One A record for the question's name.
  void AddA(const base::net::IP& ip, uint32_t ttl);
  // The message, counts set.
  std::vector<uint8_t> Finish() &&;

 private:
  Header header_;
  std::vector<uint8_t> buf_;
  uint16_t answers_ = 0;
};

}  // namespace vantrel::l3::dnsmsg
