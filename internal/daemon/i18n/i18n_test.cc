#include "internal/daemon/i18n/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace vantrel::i18n {
namespace {

// The placeholders of a text, with their optional marks, sorted.
std::multiset<std::string> Placeholders(std::string_view text) {
  std::multiset<std::string> out;
  static const std::regex kSlot(R"(\{[^{}]*\})");
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), kSlot); it != std::sregex_iterator();
       ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(CompiledCatalogue, BothLanguagesHoldTheSameKeysAndPlaceholders) {
  const Catalogue& cat = Compiled();
  ASSERT_EQ(cat.Languages(), (std::vector<Lang>{"en", "ko"}));
  std::vector<std::string> en = cat.Keys("en");
  std::vector<std::string> ko = cat.Keys("ko");
  EXPECT_EQ(en.size(), 853u);
  ASSERT_EQ(en, ko);
  for (const std::string& key : en) {
    SCOPED_TRACE(key);
    auto e = cat.Lookup("en", key);
    auto k = cat.Lookup("ko", key);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(Placeholders(*e), Placeholders(*k));
    EXPECT_TRUE(base::text::ValidUTF8(*e));
    EXPECT_TRUE(base::text::ValidUTF8(*k));
  }
}

TEST(CompiledCatalogue, KeysAndPlaceholdersHaveTheirShape) {
  static const std::regex kKey(R"([a-z0-9_]+(\.[a-z0-9_]+)+)");
  static const std::set<std::string> kNames = {
      "device",  "peer",  "target", "detail",  "err",   "name", "n",     "what",  "version",
      "current", "email", "total",  "when",    "room",  "t",    "facts", "ip",    "seconds",
      "minutes", "who",   "role",   "example", "title", "cmd",  "group", "error", "free",
      "size",    "done",  "count",  "folder",  "m",     "d",    "mb",    "names", "code"};
  std::set<std::string> used;
  for (const std::string& key : Compiled().Keys("en")) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(std::regex_match(key, kKey));
    for (const std::string& slot : Placeholders(*Compiled().Lookup("en", key))) {
      std::string name = slot.substr(1, slot.size() - 2);
      if (name.ends_with('?')) {
        name.pop_back();
        EXPECT_TRUE(key == "serve.started" || key == "serve.closed");
      }
      EXPECT_TRUE(kNames.contains(name)) << name;
      used.insert(name);
    }
  }
  EXPECT_EQ(used, kNames);
}

TEST(CompiledCatalogue, FilesHoldEachKeyOnce) {
  for (const CatalogueFile& file : internal::CompiledFiles()) {
    SCOPED_TRACE(file.name);
    auto members = base::json::RawMembers(file.text);
    ASSERT_TRUE(members.has_value());
    std::set<std::string> seen;
    for (const auto& [key, raw] : *members) EXPECT_TRUE(seen.insert(key).second) << key;
    EXPECT_EQ(seen.size(), 853u);
  }
}

TEST(CompiledCatalogue, TextsTheSystemReliesOn) {
  EXPECT_EQ(Name("en"), "English");
  EXPECT_EQ(Name("ko"), "한국어");
  EXPECT_EQ(Name("de"), "de");
  EXPECT_EQ(Text("en", "serve.started"), "serving a forwarded connection to {target} {detail?}");
  EXPECT_EQ(Text("en", "log.repeats_folded"),
            "{detail} more lines like the next one were not logged");
  EXPECT_EQ(Text("en", "vpn.help_cmd"), "command line — cd path · \\\\device\\path");
  EXPECT_EQ(Text("en", "update.ask"), "install it now? [y/N] ");
  EXPECT_EQ(Text("de", "signaling.connected"), "signaling: connected");
  EXPECT_EQ(Text("ko", "no.such_key"), "no.such_key");
}

TEST(Resolve, LocalesToLanguages) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ko", "ko"},   {"ko_KR", "ko"}, {"ko_KR.UTF-8", "ko"}, {"ko.UTF-8", "ko"}, {"ko@euro", "ko"},
      {" KO ", "ko"}, {"ko-KR", "ko"}, {"en_US.UTF-8", "en"}, {"de", "en"},       {"de_DE", "en"},
      {"", "en"},     {"C", "en"},     {"POSIX", "en"},       {"C.UTF-8", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.in), c.want) << c.in;
  EXPECT_EQ(Normalize("C"), "");
  EXPECT_EQ(Normalize(" Posix "), "");
  EXPECT_EQ(Normalize("de_DE"), "de");
}

TEST(Catalogue, FallsBackToEnglishThenToTheKey) {
  auto cat = Catalogue::Load({
      {"en.json", R"({"a.b": "English a", "c.d": "English c", "language.name": "English"})"},
      {"ko.json", R"({"a.b": "", "c.d": "한국어 c", "language.name": ""})"},
      {"README.txt", "not a catalogue"},
  });
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  EXPECT_EQ(cat->Languages(), (std::vector<Lang>{"en", "ko"}));
  EXPECT_FALSE(cat->Lookup("ko", "a.b").has_value());  // empty counts as missing
  EXPECT_EQ(cat->Text("ko", "a.b"), "English a");
  EXPECT_EQ(cat->Text("ko", "c.d"), "한국어 c");
  EXPECT_EQ(cat->Text("ko", "x.y"), "x.y");
  EXPECT_EQ(cat->Text("fr", "c.d"), "English c");
  EXPECT_EQ(cat->Name("ko"), "ko");
  EXPECT_FALSE(cat->Supported("README"));
  EXPECT_EQ(cat->Resolve("fr_FR"), "en");
}

TEST(Catalogue, LoadFailuresNameTheFile) {
  auto no_en = Catalogue::Load({{"ko.json", R"({"a.b": "x"})"}});
  ASSERT_FALSE(no_en.has_value());
  EXPECT_EQ(no_en.error().Message(), "i18n: no en.json; there would be nothing to fall back to");

  auto broken = Catalogue::Load({{"en.json", R"({"a.b": )"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("i18n: parse en.json: "))
      << broken.error().Message();

  auto not_text = Catalogue::Load({{"en.json", R"({"a.b": 3})"}});
  ASSERT_FALSE(not_text.has_value());
  EXPECT_TRUE(not_text.error().Message().starts_with("i18n: parse en.json: "));

  auto not_object = Catalogue::Load({{"en.json", R"(["a"])"}});
  ASSERT_FALSE(not_object.has_value());
}

// The compiled catalogue is loaded by the program's start-up, not by its first use; a catalogue
// that does not load stops the program with the loading error.
TEST(CompiledCatalogue, LoadsAtStartupAndABrokenOneStopsTheProgram) {
  EXPECT_TRUE(internal::LoadedAtStartup());
  EXPECT_DEATH(internal::LoadOrStop({{"en.json", R"({"a.b": )"}}), "i18n: parse en.json: ");
  EXPECT_DEATH(internal::LoadOrStop({{"ko.json", "{}"}}), "i18n: no en.json");
}

TEST(Expand, Placeholders) {
  const Values v = {{"target", "nas:80"}, {"detail", ""}, {"err", ""}, {"name", "{x}"}};
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      // An empty optional value leaves the space before it for the event renderer to trim.
      {"serving a forwarded connection to {target} {detail?}",
       "serving a forwarded connection to nas:80 "},
      {"failed: {err}", "failed: ?"},
      {"keep {unknown} and {unknown?}", "keep {unknown} and {unknown?}"},
      {"ends in {", "ends in {"},
      {"ends in {name", "ends in {name"},
      {"{target}{target}", "nas:80nas:80"},
      {"value {name} is not expanded again", "value {x} is not expanded again"},
      {"{{target}}", "{{target}}"},
      {"{}", "{}"},
      {"no placeholders", "no placeholders"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text, v), c.want) << c.text;
  EXPECT_EQ(Expand("to {target} {detail?}", {{"target", "a:1"}, {"detail", "(3 B)"}}),
            "to a:1 (3 B)");
}

}  // namespace
}  // namespace vantrel::i18n
