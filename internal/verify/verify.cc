#include "internal/verify/verify.h"

#include "base/format.h"
#include "base/text.h"

namespace vantrel::verify {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Equal lengths and bytes, looking at every byte whatever it finds first, so the time taken
// says nothing about where two digests differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

base::Result<std::array<uint8_t, sha256Bytes>> normalize(std::string_view text) {
  std::string_view s = base::text::TrimSpace(text);
  if (s.empty()) return base::Fail(base::NewError("is empty"));
  if (size_t sp = s.find(' '); sp != std::string_view::npos) {
    std::string_view algorithm = s.substr(0, sp);
    if (!base::text::EqualFold(algorithm, "sha-256")) {
      return base::Fail(base::Errorf(
          "unsupported algorithm %q; identity is SHA-256 of the certificate", algorithm));
    }
    s = base::text::TrimSpace(s.substr(sp + 1));
  }
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c != ':') digits += c;
  }
  for (char c : digits) {
    if (HexValue(c) < 0) return base::Fail(base::NewError("is not hexadecimal"));
  }
  if (digits.size() % 2 != 0) return base::Fail(base::NewError("is not hexadecimal"));
  size_t n = digits.size() / 2;
  if (n != sha256Bytes) {
    return base::Fail(base::Errorf("is %d bytes, want %d", n, sha256Bytes));
  }
  std::array<uint8_t, sha256Bytes> out{};
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
  }
  return out;
}

std::string format(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

base::Error FingerprintMatches(std::string_view expected, std::string_view actual) {
  auto want = normalize(expected);
  if (!want) return base::Errorf("directory fingerprint: %w", want.error());
  auto got = normalize(actual);
  if (!got) return base::Errorf("peer fingerprint: %w", got.error());
  if (ConstantTimeEqual(*want, *got)) return {};
  return base::Errorf("%w: directory says %s, tunnel peer presented %s", ErrMismatch,
                      format(*want), format(*got));
}

}  // namespace vantrel::verify
