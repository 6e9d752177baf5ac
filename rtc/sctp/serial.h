// Serial-number arithmetic (RFC 1982) for TSNs, message identifiers (32 bits) and stream
// sequence numbers (16 bits). At exactly half the number space apart neither number is before
// the other, and each is beyond the other.
#pragma once

#include <cstdint>

namespace vantrel::sctp {

constexpr bool sna32LT(uint32_t a, uint32_t b) {
  return (a < b && b - a < (1u << 31)) || (a > b && a - b > (1u << 31));
}
constexpr bool sna32GT(uint32_t a, uint32_t b) {
  return (a > b && a - b <= (1u << 31)) || (a < b && b - a >= (1u << 31));
}
constexpr bool sna32LTE(uint32_t a, uint32_t b) { return a == b || sna32LT(a, b); }
constexpr bool sna32GTE(uint32_t a, uint32_t b) { return a == b || sna32GT(a, b); }

constexpr bool sna16LT(uint16_t a, uint16_t b) {
  return (a < b && b - a < (1 << 15)) || (a > b && a - b > (1 << 15));
}
constexpr bool sna16GT(uint16_t a, uint16_t b) {
  return (a > b && a - b <= (1 << 15)) || (a < b && b - a >= (1 << 15));
}
constexpr bool sna16LTE(uint16_t a, uint16_t b) { return a == b || sna16LT(a, b); }

}  // namespace vantrel::sctp
