// Fuzzes the key decoder with terminal input. Decoding is the same whether the bytes arrive at
// once or in pieces (as long as no wait runs out in between), every key is well formed, and the
// decoder holds nothing back once its wait has passed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/display/keys.h"
#include "tests/fuzz/fuzz_input.h"

namespace vantrel::display {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "display_keys_fuzz: %s\n", what);
  std::abort();
}

void Check(const std::vector<KeyEvent>& keys) {
  for (const KeyEvent& k : keys) {
    if ((k.key == kKeyRune) != (k.rune != 0)) Die("a rune key without its rune or the reverse");
    if (k.rune > 0x10FFFF) Die("a rune past Unicode");
    if (k.key != kKeyRune && (k.key < 0 || k.key > kKeyF24)) Die("a key code out of range");
    if (k.Name().empty()) Die("a key without a name");
  }
}

bool Same(const std::vector<KeyEvent>& a, const std::vector<KeyEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].rune != b[i].rune || a[i].mods != b[i].mods) return false;
  }
  return true;
}

}  // namespace
}  // namespace vantrel::display

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::display;
  vantrel::fuzz::FuzzInput in(data, size);
  const uint32_t piece = 1 + in.Pick(16);
  std::string_view bytes = in.Rest();
  const vantrel::base::Time t0 = vantrel::base::Time::FromReadings({}, {});
  const vantrel::base::Time later = t0 + KeyDecoder::kEscapeWait;

  KeyDecoder whole;
  std::vector<KeyEvent> a;
  whole.Feed(bytes, t0, a);
  whole.Expire(later, a);
  if (whole.Deadline()) Die("bytes held after the wait");

  KeyDecoder pieces;
  std::vector<KeyEvent> b;
  for (size_t at = 0; at < bytes.size(); at += piece) pieces.Feed(bytes.substr(at, piece), t0, b);
  pieces.Expire(later, b);
  if (pieces.Deadline()) Die("bytes held after the wait");

  Check(a);
  if (!Same(a, b)) Die("pieces decode differently from the whole");
  return 0;
}
