#include "term/vt/charset.h"

namespace vantrel::vt {

namespace {

constexpr CharSet MakeSpecialDrawing() {
  CharSet s;
  constexpr std::string_view kGlyphs[] = {
      "\u25C6", "\u2592", "\u2409", "\u240C", "\u240D", "\u240A", "\u00B0", "\u00B1",
      "\u2424", "\u240B", "\u2518", "\u2510", "\u250C", "\u2514", "\u253C", "\u23BA",
      "\u23BB", "\u2500", "\u23BC", "\u23BD", "\u251C", "\u2524", "\u2534", "\u252C",
      "\u2502", "\u2A7D", "\u2A7E", "\u03C0", "\u2260", "\u00A3", "\u00B7",
  };
  // From the grave accent (0x60) through the tilde (0x7E).
  for (int i = 0; i < 31; ++i) s.Set(static_cast<uint8_t>(0x60 + i), kGlyphs[i]);
  return s;
}

constexpr CharSet MakeUK() {
  CharSet s;
  s.Set('#', "\u00A3");
  return s;
}

constexpr CharSet kSpecialDrawing = MakeSpecialDrawing();
constexpr CharSet kUK = MakeUK();

}  // namespace

const CharSet& SpecialDrawing() { return kSpecialDrawing; }
const CharSet& UK() { return kUK; }

}  // namespace vantrel::vt
