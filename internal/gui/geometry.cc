#include "internal/gui/geometry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/config/config.h"

namespace vantrel::gui {

base::Result<std::string> geometryPath() {
  base::Result<std::string> dir = config::UserDir("");
  if (!dir) return base::Fail(dir.error());
  return base::filepath::Join({*dir, "window.json"});
}

std::optional<Geometry> loadGeometry(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path, kMaxGeometryFile);
  if (!text) return std::nullopt;
  const base::json::Json j = base::json::Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Geometry g;
  auto number = [&](const char* key, int32_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    const int64_t v = it->is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                          : it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    out = static_cast<int32_t>(v);
    return true;
  };
  if (!number("x", g.x) || !number("y", g.y) || !number("w", g.w) || !number("h", g.h)) {
    return std::nullopt;
  }
  if (auto it = j.find("max"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    g.max = it->get<bool>();
  }
  if (g.w <= 0 || g.h <= 0) return std::nullopt;
  return g;
}

std::string geometryJSON(const Geometry& g) {
  return base::Sprintf("{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"max\":%t}", g.x, g.y, g.w, g.h,
                       g.max);
}

base::Error saveGeometry(const std::string& path, const Geometry& g) {
  if (base::Error err = base::MkdirAll(base::filepath::Dir(path), 0700)) return err;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::NewPathError("open", path, errno);
  const std::string text = geometryJSON(g);
  const ssize_t n = write(fd, text.data(), text.size());
  const int werr = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return base::NewPathError("write", path, n < 0 ? werr : EIO);
  }
  return {};
}

namespace {

bool touches(const Rect& a, const Rect& b) {
  const int64_t left = std::max<int64_t>(a.x, b.x);
  const int64_t right = std::min<int64_t>(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
  const int64_t top = std::max<int64_t>(a.y, b.y);
  const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
  return left < right && top < bottom;
}

}  // namespace

bool sane(const Rect& r, std::span<const Rect> monitors) {
  if (r.w < kMinWidth || r.h < kMinHeight || monitors.empty()) return false;
  int64_t left = std::numeric_limits<int64_t>::max(), top = left;
  int64_t right = std::numeric_limits<int64_t>::min(), bottom = right;
  bool on_one = false;
  for (const Rect& m : monitors) {
    left = std::min<int64_t>(left, m.x);
    top = std::min<int64_t>(top, m.y);
    right = std::max<int64_t>(right, int64_t{m.x} + m.w);
    bottom = std::max<int64_t>(bottom, int64_t{m.y} + m.h);
    on_one = on_one || touches(r, m);
  }
  // A window larger than every screen together could never be seen whole, nor its edges caught.
  return on_one && r.w <= right - left && r.h <= bottom - top;
}

Rect centered(int w, int h, const Rect& monitor) {
  return {monitor.x + (monitor.w - w) / 2, monitor.y + (monitor.h - h) / 2, w, h};
}

Placement place(const std::optional<Rect>& last_active, const std::optional<Geometry>& saved,
                std::span<const Rect> monitors, const Rect& primary) {
  Placement p;
  if (last_active) {
    p.rect = *last_active;
    p.rect.x += kCascade;
    p.rect.y += kCascade;
  } else if (saved) {
    p.rect = {saved->x, saved->y, saved->w, saved->h};
    p.max = saved->max;
  }
  if (!sane(p.rect, monitors)) p.rect = centered(kDefaultWidth, kDefaultHeight, primary);
  return p;
}

}  // namespace vantrel::gui
