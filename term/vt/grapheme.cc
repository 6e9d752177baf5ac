#include "term/vt/grapheme.h"

#include <utf8proc.h>

namespace vantrel::vt {

Cluster FirstCluster(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t i = 0;
  utf8proc_int32_t state = 0, prev = -1;
  int width = 0;
  bool emoji_presentation = false;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
    if (prev < 0) {
      width = utf8proc_charwidth(cp);
    } else if (cp == 0xFE0F) {
      emoji_presentation = true;
    }
    prev = cp;
    i += len;
  }
  if (emoji_presentation && width == 1) width = 2;
  return Cluster{static_cast<size_t>(i), width < 0 ? 0 : width};
}

}  // namespace vantrel::vt
