// The text catalogue: every text shown to people, in English and Korean, found by dotted key
// with English and then the key itself as fallbacks, with named placeholders filled in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::i18n {

// A language code, the stem of a catalogue file: "en" or "ko".
using Lang = std::string;

inline constexpr std::string_view kEnglish = "en";

// Named values for placeholders: name to text.
using Values = std::map<std::string, std::string, std::less<>>;

// One catalogue file as it was compiled in: its name ("en.json") and its JSON text.
struct CatalogueFile {
  std::string_view name;
  std::string_view text;
};

// A loaded catalogue: language to (key to text). Built once, read-only afterwards, so every
// method may be called from any thread.
class Catalogue {
 public:
  // Loads the ".json" entries of a file list (other names are ignored). Fails with
  // "i18n: read %s: %v", "i18n: parse %s: %v" or "i18n: no en.json; ..." as a broken build
  // would.
  static base::Result<Catalogue> Load(const std::vector<CatalogueFile>& files);

  // "en" first, then the other codes in ascending byte order.
  std::vector<Lang> Languages() const;
  bool Supported(std::string_view lang) const;
  // The text when the language exists, has the key and the text is not empty.
  std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key) const;
  // Lookup in lang, else in English, else the key itself.
  std::string Text(std::string_view lang, std::string_view key) const;
  // The language's own name (the text of "language.name"), or the code when it has none.
  std::string Name(std::string_view lang) const;
  // The normalised code when supported, otherwise "en".
  Lang Resolve(std::string_view chosen) const;

  // Every key of a language, in byte order; empty for an unknown language.
  std::vector<std::string> Keys(std::string_view lang) const;

 private:
  std::map<Lang, std::map<std::string, std::string, std::less<>>, std::less<>> texts_;
};

// The catalogue compiled into this program, loaded once as the program starts (before main). A
// catalogue that does not load can only come from a broken build: the program stops there with
// the loading error.
const Catalogue& Compiled();

// The functions below answer from the compiled catalogue.
std::vector<Lang> Languages();
bool Supported(std::string_view lang);
std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key);
std::string Text(std::string_view lang, std::string_view key);
std::string Name(std::string_view lang);
Lang Resolve(std::string_view chosen);

// A locale text ("ko_KR.UTF-8", "en-US", "C") to a language candidate: cut at the first of
// "_", "-", "." and "@", trimmed and lower-cased; "c" and "posix" give the empty code.
Lang Normalize(std::string_view locale);

// Fills "{name}" placeholders from values, left to right. "{name?}" is optional: an empty value
// leaves nothing where a required one leaves "?". A name not in values keeps its placeholder as
// written; an unclosed "{" and everything after it is copied unchanged. Inserted values are
// never expanded again.
std::string Expand(std::string_view text, const Values& values);

// Expand with the values given by a function from a placeholder's name to a pointer to its value
// (nullptr for a name it does not know), appended to *out: for callers that expand many texts
// and would otherwise build a Values map for each.
template <typename Find>
void ExpandInto(std::string* out, std::string_view text, Find&& find) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out->append(text, pos, open - pos);
    std::string_view name = text.substr(open + 1, close - open - 1);
    bool optional = name.ends_with('?');
    if (optional) name.remove_suffix(1);
    const std::string* v = find(name);
    if (v == nullptr) {
      out->append(text, open, close - open + 1);
    } else if (!v->empty()) {
      *out += *v;
    } else if (!optional) {
      *out += '?';
    }
    pos = close + 1;
  }
  out->append(text, pos, std::string_view::npos);
}

namespace internal {
// The generated list of compiled-in catalogue files.
const std::vector<CatalogueFile>& CompiledFiles();
// Loads the files, or stops the program with the loading error on standard error.
Catalogue LoadOrStop(const std::vector<CatalogueFile>& files);
// True once the start-up load has run (it runs before main).
bool LoadedAtStartup();
}  // namespace internal

}  // namespace vantrel::i18n
