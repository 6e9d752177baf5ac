#include "internal/gui/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace vantrel::gui {
namespace {

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(AssetName, ValidPathsInsideTheFolder) {
  struct Case {
    std::string address;
    std::optional<std::string> want;
  } cases[] = {
      {"vantrel://app/", "z.html"},
      {"vantrel://app/?settings=1", "z.html"},
      {"vantrel://app/#top", "z.html"},
      {"vantrel://app/z.html?mode=files&dev=x#f", "z.html"},
      {"vantrel://app/ui.css", "ui.css"},
      {"vantrel://app/img/logo.png", "img/logo.png"},
      {"vantrel://app/Z.JS", "Z.JS"},
      {"vantrel://app/.", std::nullopt},
      {"vantrel://app/..", std::nullopt},
      {"vantrel://app/../etc/passwd", std::nullopt},
      {"vantrel://app/a/../z.html", std::nullopt},
      {"vantrel://app/a/./z.html", std::nullopt},
      {"vantrel://app//z.html", std::nullopt},
      {"vantrel://app/a//b", std::nullopt},
      {"vantrel://app/a/", std::nullopt},
      {"vantrel://app", std::nullopt},
      {"vantrel://other/z.html", std::nullopt},
      {"https://app/z.html", std::nullopt},
      {"http://127.0.0.1:3128/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(assetName(c.address), c.want) << c.address;
}

TEST(MimeOf, ByExtensionInAnyCase) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"z.html", "text/html; charset=utf-8"},
      {"ui.css", "text/css; charset=utf-8"},
      {"term.js", "text/javascript; charset=utf-8"},
      {"TERM.JS", "text/javascript; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"img/x.PNG", "image/png"},
      {"f.woff2", "font/woff2"},
      {"notes.txt", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"x.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mimeOf(c.name), c.want) << c.name;
}

TEST(AnswerAsset, EveryAnswerCarriesThePolicyAndNoStore) {
  auto header = [](const AssetAnswer& a, const std::string& k) {
    for (const auto& [hk, hv] : a.headers) {
      if (hk == k) return hv;
    }
    return std::string("(none)");
  };
  for (std::string name : {"z.html", "ui.css", "z.js", "missing.png", "a/../b"}) {
    AssetAnswer a = answerAsset(name);
    EXPECT_EQ(header(a, "Cache-Control"), "no-store") << name;
    EXPECT_EQ(header(a, "Content-Security-Policy"), kContentSecurityPolicy) << name;
    EXPECT_EQ(header(a, "Content-Type"), a.content_type) << name;
  }
  AssetAnswer page = answerAsset("z.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.reason, "OK");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(text(page.Body()).find("<title>"), std::string::npos);

  AssetAnswer missing = answerAsset("img/none.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text(missing.Body()), "이 화면이 부른 자원이 바이너리 안에 없다: web/img/none.png");
  // The body survives a copy of the answer.
  AssetAnswer copy = missing;
  missing.text.assign(100, 'x');
  EXPECT_EQ(text(copy.Body()), "이 화면이 부른 자원이 바이너리 안에 없다: web/img/none.png");

  // The file name is matched exactly.
  EXPECT_EQ(answerAsset("Z.HTML").status, 404);
}

TEST(Policy, ScriptsOnlyFromTheAppItself) {
  const std::string csp(kContentSecurityPolicy);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Inline style attributes only, never inline scripts or style elements.
  EXPECT_EQ(csp.find("'unsafe-inline'"), csp.rfind("'unsafe-inline'"));
  EXPECT_NE(csp.find("style-src-attr 'unsafe-inline'"), std::string::npos);
}

TEST(Carried, TheFolderIsSortedAndItsPagesHaveNoInlineScript) {
  ASSERT_GT(kEmbeddedCount, 0u);
  for (size_t i = 1; i < kEmbeddedCount; ++i) {
    EXPECT_LT(std::string_view(kEmbeddedFiles[i - 1].name), kEmbeddedFiles[i].name);
  }
  for (std::string_view name : {"z.html", "ui.css"}) EXPECT_TRUE(findAsset(name)) << name;
  // The policy refuses inline scripts: a page that had one would show nothing of it.
  const std::regex inline_script("<script(?![^>]*\\bsrc=)[^>]*>", std::regex::icase);
  const std::regex handler("<[^>]*\\son[a-z]+\\s*=", std::regex::icase);
  for (size_t i = 0; i < kEmbeddedCount; ++i) {
    const std::string name = kEmbeddedFiles[i].name;
    if (!name.ends_with(".html")) continue;
    const std::string body(reinterpret_cast<const char*>(kEmbeddedFiles[i].data),
                           kEmbeddedFiles[i].size);
    EXPECT_FALSE(std::regex_search(body, inline_script)) << name;
    EXPECT_FALSE(std::regex_search(body, handler)) << name;
  }
}

TEST(PageAddress, QueryAppendedAsItIs) {
  EXPECT_EQ(pageAddress("", "?prod=c&settings=1"), "vantrel://app/z.html?prod=c&settings=1");
  EXPECT_EQ(pageAddress("d.html", "?peer=a%20b"), "vantrel://app/d.html?peer=a%20b");
  EXPECT_EQ(pageAddress("", ""), "vantrel://app/z.html");
}

}  // namespace
}  // namespace vantrel::gui
