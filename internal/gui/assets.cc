#include "internal/gui/assets.h"

#include <algorithm>
#include <cstring>

namespace vantrel::gui {

std::optional<std::string> assetName(std::string_view address) {
  if (!address.starts_with(kAssetPrefix)) return std::nullopt;
  std::string_view rest = address.substr(kAssetPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("z.html");
  if (rest.front() == '/') return std::nullopt;
  for (size_t start = 0; start <= rest.size();) {
    const size_t slash = std::min(rest.find('/', start), rest.size());
    const std::string_view element = rest.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    start = slash + 1;
  }
  return std::string(rest);
}

std::string_view mimeOf(std::string_view name) {
  const std::string_view base = name.substr(name.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<std::span<const uint8_t>> findAsset(std::string_view name) {
  const EmbeddedFile* begin = kEmbeddedFiles;
  const EmbeddedFile* end = kEmbeddedFiles + kEmbeddedCount;
  const EmbeddedFile* it = std::lower_bound(
      begin, end, name, [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == end || std::string_view(it->name) != name) return std::nullopt;
  return std::span<const uint8_t>(it->data, it->size);
}

AssetAnswer answerAsset(std::string_view name) {
  AssetAnswer a;
  if (std::optional<std::span<const uint8_t>> file = findAsset(name)) {
    a.status = 200;
    a.reason = "OK";
    a.content_type = std::string(mimeOf(name));
    a.file = *file;
  } else {
    a.status = 404;
    a.reason = "Not Found";
    a.content_type = "text/plain; charset=utf-8";
    a.text = "이 화면이 부른 자원이 바이너리 안에 없다: web/" + std::string(name);
  }
  a.headers = {{"Content-Type", a.content_type},
               {"Cache-Control", std::string(kCacheControl)},
               {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
  return a;
}

std::string pageAddress(std::string_view page, std::string_view query) {
  std::string out(kAssetPrefix);
  out += page.empty() ? std::string_view("z.html") : page;
  out += query;
  return out;
}

}  // namespace vantrel::gui
