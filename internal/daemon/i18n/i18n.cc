#include "internal/daemon/i18n/i18n.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::i18n {

namespace {

constexpr std::string_view kJSONSuffix = ".json";

}  // namespace

base::Result<Catalogue> Catalogue::Load(const std::vector<CatalogueFile>& files) {
  Catalogue cat;
  for (const CatalogueFile& file : files) {
    if (!file.name.ends_with(kJSONSuffix)) continue;
    std::string name(file.name);
    auto parsed = base::json::Parse(file.text);
    if (!parsed) return base::Fail(base::Errorf("i18n: parse %s: %v", name, parsed.error()));
    if (!parsed->is_object()) {
      return base::Fail(base::Errorf("i18n: parse %s: %v", name,
                                     base::NewError("the catalogue is not a JSON object")));
    }
    auto& table = cat.texts_[name.substr(0, name.size() - kJSONSuffix.size())];
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it.value().is_string()) {
        return base::Fail(base::Errorf(
            "i18n: parse %s: %v", name,
            base::Errorf("the text of %q is not a JSON string", std::string(it.key()))));
      }
      table[it.key()] = it.value().get<std::string>();
    }
  }
  if (!cat.texts_.contains(kEnglish)) {
    return base::Fail(base::NewError("i18n: no en.json; there would be nothing to fall back to"));
  }
  return cat;
}

std::vector<Lang> Catalogue::Languages() const {
  std::vector<Lang> out;
  out.emplace_back(kEnglish);
  for (const auto& [lang, table] : texts_) {  // a std::map lists codes in byte order
    if (lang != kEnglish) out.push_back(lang);
  }
  return out;
}

bool Catalogue::Supported(std::string_view lang) const { return texts_.contains(lang); }

std::optional<std::string_view> Catalogue::Lookup(std::string_view lang,
                                                  std::string_view key) const {
  auto l = texts_.find(lang);
  if (l == texts_.end()) return std::nullopt;
  auto k = l->second.find(key);
  if (k == l->second.end() || k->second.empty()) return std::nullopt;
  return std::string_view(k->second);
}

std::string Catalogue::Text(std::string_view lang, std::string_view key) const {
  if (auto t = Lookup(lang, key)) return std::string(*t);
  if (auto t = Lookup(kEnglish, key)) return std::string(*t);
  return std::string(key);
}

std::string Catalogue::Name(std::string_view lang) const {
  if (auto t = Lookup(lang, "language.name")) return std::string(*t);
  return std::string(lang);
}

Lang Catalogue::Resolve(std::string_view chosen) const {
  Lang code = Normalize(chosen);
  if (!code.empty() && Supported(code)) return code;
  return Lang(kEnglish);
}

std::vector<std::string> Catalogue::Keys(std::string_view lang) const {
  std::vector<std::string> out;
  auto l = texts_.find(lang);
  if (l == texts_.end()) return out;
  out.reserve(l->second.size());
  for (const auto& [key, text] : l->second) out.push_back(key);
  return out;
}

const Catalogue& Compiled() {
  static const Catalogue* const cat =
      new Catalogue(internal::LoadOrStop(internal::CompiledFiles()));
  return *cat;
}

namespace {

// The catalogue loads as the program starts, before its own start-up code runs, so that a broken
// build stops there and not at the first text it would show. (A static initializer of this file:
// every program that uses the catalogue links it.)
bool g_loaded_at_startup = (Compiled(), true);

}  // namespace

namespace internal {

Catalogue LoadOrStop(const std::vector<CatalogueFile>& files) {
  auto loaded = Catalogue::Load(files);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    std::abort();
  }
  return std::move(*loaded);
}

bool LoadedAtStartup() { return g_loaded_at_startup; }

}  // namespace internal

std::vector<Lang> Languages() { return Compiled().Languages(); }
bool Supported(std::string_view lang) { return Compiled().Supported(lang); }
std::optional<std::string_view> Lookup(std::string_view lang, std::string_view key) {
  return Compiled().Lookup(lang, key);
}
std::string Text(std::string_view lang, std::string_view key) { return Compiled().Text(lang, key); }
std::string Name(std::string_view lang) { return Compiled().Name(lang); }
Lang Resolve(std::string_view chosen) { return Compiled().Resolve(chosen); }

Lang Normalize(std::string_view locale) {
  size_t cut = locale.find_first_of("_-.@");
  Lang code = base::text::ToLower(base::text::TrimSpace(locale.substr(0, cut)));
  if (code == "c" || code == "posix") return Lang();
  return code;
}

std::string Expand(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size());
  ExpandInto(&out, text, [&values](std::string_view name) -> const std::string* {
    auto v = values.find(name);
    return v == values.end() ? nullptr : &v->second;
  });
  return out;
}

}  // namespace vantrel::i18n
