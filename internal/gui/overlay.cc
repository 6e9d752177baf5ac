#include "internal/gui/overlay.h"

namespace vantrel::gui {

namespace {

// The order a method names, with its optional argument as JSON text ("{}" when absent or null).
rpcHandler queues(std::string op, bool with_order) {
  return [op = std::move(op), with_order](const rpcWin& win,
                                          const std::vector<std::string>& p) -> rpcAnswer {
    if (!win.Overlay) return base::Fail(ErrNoWindow);
    std::string arg;
    if (with_order) arg = p.empty() || p[0] == "null" ? "{}" : p[0];
    if (base::Error err = win.Overlay(op, arg)) return base::Fail(err);
    return std::string("null");
  };
}

}  // namespace

methodArea overlayMethods() {
  methodArea m;
  m.emplace_back("overlay.tool", queues("tool", true));
  m.emplace_back("overlay.clear", queues("clear", false));
  m.emplace_back("screen.copy", queues("copy", true));
  return m;
}

void installOverlay() {
  Hooks& h = hooks();
  h.run_ink = overlayPump;
  h.last_closed = [prev = std::move(h.last_closed)] {
    overlayReap();
    if (prev) prev();
  };
}

}  // namespace vantrel::gui
