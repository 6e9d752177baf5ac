#include "internal/gui/ink.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"

namespace vantrel::gui {

base::Result<inkOrder> decodeInkOrder(std::string_view text) {
  base::Result<base::json::Json> v = base::json::Parse(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal %s into Go value of type gui.inkOrder",
                                   base::json::KindName(*v)));
  }
  inkOrder o;
  for (auto [key, out] : {std::pair<const char*, double*>{"x", &o.x}, {"y", &o.y}, {"w", &o.w},
                          {"h", &o.h}, {"cw", &o.cw}}) {
    if (base::Error err = base::json::Get(*v, key, out)) return base::Fail(err);
  }
  if (base::Error err = base::json::Get(*v, "tool", &o.tool)) return base::Fail(err);
  return o;
}

namespace {

// Far beyond any screen, well inside an int once the window's origin is added.
constexpr double kMaxScreenSpan = 1 << 20;

}  // namespace

cssPlace cssToScreen(const clientArea* win, const inkOrder& o) {
  cssPlace p;
  if (win == nullptr || o.cw <= 0 || o.w <= 0 || o.h <= 0) {
    p.err = base::Sprintf("자리가 안 왔다(win=%d cw=%.0f %gx%g)", win != nullptr ? 1 : 0, o.cw,
                          o.w, o.h);
    return p;
  }
  if (!win->size || win->size->first < 1) {
    p.err = "클라이언트 사각형을 못 읽었다";
    return p;
  }
  if (!win->origin) {
    p.err = "ClientToScreen 이 실패했다";
    return p;
  }
  const double k = win->size->first / o.cw;
  const auto [ox, oy] = *win->origin;
  const double left = std::floor(o.x * k), top = std::floor(o.y * k);
  const double right = std::ceil((o.x + o.w) * k), bottom = std::ceil((o.y + o.h) * k);
  // The page's numbers are not trusted to fit a screen: a value past any screen (or not a
  // number at all) would not even convert to a pixel.
  for (double v : {left, top, right, bottom}) {
    if (!(std::fabs(v) <= kMaxScreenSpan)) {
      p.err = base::Sprintf("자리가 화면 밖이다(%g,%g %gx%g)", o.x, o.y, o.w, o.h);
      return p;
    }
  }
  p.scale = k;
  p.rect = {ox + static_cast<int>(left), oy + static_cast<int>(top), ox + static_cast<int>(right),
            oy + static_cast<int>(bottom)};
  return p;
}

void inkQueue::push(std::string name, std::string arg) {
  std::lock_guard lock(mu_);
  ops_.push_back({std::move(name), std::move(arg)});
}

std::vector<inkQueue::op> inkQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(ops_, {});
}

inkQueue& overlayQueue() {
  static inkQueue* q = new inkQueue;
  return *q;
}

}  // namespace vantrel::gui
