// The stub resolver's DNS messages: one A question out, and the answer's A records (through
// any CNAMEs) back. The header and the question are read by the built-in server's message code;
// the answer records, which that server never reads, are read here. Answers are outside input:
// every length and pointer is checked, and a compression pointer may only lead backwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/addr.h"

namespace vantrel::outside::dnswire {

// A hostname as a question can carry it: 1 to 253 bytes of letters, digits, "-", "_" and ".",
// no empty label, no label over 63 bytes; one trailing dot is allowed.
bool ValidName(std::string_view name);

// An A question for the name (which must be valid) with recursion desired.
std::vector<uint8_t> Query(uint16_t id, std::string_view name);

struct Answer {
  uint8_t rcode = 0;
  bool truncated = false;
  std::vector<base::net::IP> addrs;
};

// The answer to Query(id, name), or an error when the message is not one: a wrong id, not a
// response, another question, or a message that does not read.
base::Result<Answer> ReadAnswer(std::span<const uint8_t> msg, uint16_t id, std::string_view name);

}  // namespace vantrel::outside::dnswire
