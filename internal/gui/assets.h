// The web front-end carried inside the program: the files of web/ compiled in at build time,
// served to the web views from memory on the app's own URI scheme. No file of it lies on disk and
// no server listens; a page's origin is vantrel://app.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::gui {

// One carried file (the build generates the table from web/).
struct EmbeddedFile {
  const char* name;  // the path inside web/, "z.html", "img/x.png"
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;

// The asset scheme, and the prefix of every asset address: the scheme, "://", the app's host and
// a slash.
inline constexpr std::string_view kScheme = "vantrel";
inline constexpr std::string_view kAssetPrefix = "vantrel://app/";
inline constexpr std::string_view kOrigin = "vantrel://app";

// What every answer carries besides its content type. Scripts, style sheets and worklets come
// from the app's own origin only (no inline script); inline style attributes are allowed (the
// pages set colours through them); pictures from the app, data: and blob:; media from blob:;
// connections, workers and frames to the app alone; no plugins.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src blob:; font-src 'self'; connect-src 'self'; "
    "worker-src 'self'; frame-src 'self'; child-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'self'";
inline constexpr std::string_view kCacheControl = "no-store";

// The file a requested address names inside web/: the rest after the prefix, cut at the first
// "?" or "#"; empty names z.html. The rest must be a path inside the folder: slash-separated,
// not starting with a slash, without empty, "." or ".." elements. Nothing for anything else.
std::optional<std::string> assetName(std::string_view address);

// The content type by the name's extension (from the last dot of the last element, compared in
// lower case).
std::string_view mimeOf(std::string_view name);

// The carried file of that exact name.
std::optional<std::span<const uint8_t>> findAsset(std::string_view name);

// One answer: 200 with the file, or 404 with a text naming it.
struct AssetAnswer {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::span<const uint8_t> file;  // the carried bytes (200)
  std::string text;               // the body of a 404
  // The header lines: Content-Type, Cache-Control and Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;

  std::span<const uint8_t> Body() const {
    if (status == 200) return file;
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
};
AssetAnswer answerAsset(std::string_view name);

// The address of a page with a query appended as it is: "vantrel://app/z.html?prod=c".
std::string pageAddress(std::string_view page, std::string_view query);

}  // namespace vantrel::gui
