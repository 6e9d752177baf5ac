// Fuzzes the text catalogue's readers: catalogue files (the input's first two NUL-separated
// parts, as en.json and ko.json), the filling of placeholders in a text (the third part) and
// the reading of a locale name (the fourth). A catalogue that loads answers every key of a
// language with its text, falling back to English and then to the key; with no values, filling
// leaves a text exactly as it is; a locale reads as a code that reads as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/i18n/i18n.h"

using namespace vantrel;

namespace {

std::string_view Part(std::string_view& in) {
  const size_t nul = in.find('\0');
  const std::string_view part = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view en = Part(in), ko = Part(in), text = Part(in), locale = Part(in);

  if (auto cat = i18n::Catalogue::Load({{"en.json", en}, {"ko.json", ko}, {"notes.txt", text}})) {
    const std::vector<i18n::Lang> langs = cat->Languages();
    if (langs.empty() || langs[0] != i18n::kEnglish) std::abort();
    for (const i18n::Lang& lang : langs) {
      for (const std::string& key : cat->Keys(lang)) {
        const std::string got = cat->Text(lang, key);
        if (auto own = cat->Lookup(lang, key)) {
          if (got != *own) std::abort();
        } else if (auto english = cat->Lookup(i18n::kEnglish, key)) {
          if (got != *english) std::abort();
        } else if (got != key) {
          std::abort();
        }
      }
      (void)cat->Name(lang);
    }
    if (!cat->Supported(cat->Resolve(locale))) std::abort();
  }

  if (i18n::Expand(text, {}) != text) std::abort();
  (void)i18n::Expand(text, {{"name", "Ann"}, {"empty", ""}, {"loop", "{loop}"}, {"", "blank"}});
  (void)i18n::Expand(i18n::Compiled().Text("ko", std::string(text)), {{"peer", std::string(text)}});

  const i18n::Lang code = i18n::Normalize(locale);
  if (code.find_first_of("_-.@") != std::string::npos || i18n::Normalize(code) != code) {
    std::abort();
  }
  return 0;
}
