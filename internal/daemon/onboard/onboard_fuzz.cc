// Feeds typed bytes to the masked password reader and the e-mail check. The echo must always
// show one "*" per character still typed, and an accepted address must have an at sign with
// something on both sides.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "internal/daemon/onboard/onboard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  onboard::maskedInput masked;
  long shown = 0;
  for (char c : in) {
    onboard::maskedInput::Step s = masked.feed(static_cast<uint8_t>(c));
    for (size_t i = 0; i < s.echo.size(); ++i) {
      if (s.echo[i] == '*') ++shown;
      if (s.echo[i] == '\b') {
        --shown;
        i += 2;  // "\b \b" takes one character back
      }
    }
    if (s.done) break;
  }
  long lead_bytes = 0;
  for (char c : masked.password()) lead_bytes += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  if (shown != lead_bytes) std::abort();

  std::string problem = onboard::emailProblem(in);
  if (problem.empty()) {
    size_t at = in.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == in.size()) std::abort();
    if (!base::text::ValidUTF8(in)) std::abort();
  }
  return 0;
}
