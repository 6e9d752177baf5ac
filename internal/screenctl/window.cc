#include "internal/screenctl/screenctl.h"

namespace vantrel::screenctl {

void WriteWindow(base::json::Writer& w, const Window& win) {
  w.BeginObject();
  w.Uint("handle", win.handle);
  w.String("title", win.title);
  w.OmitEmptyString("process", win.process);
  w.Int("x", win.x).Int("y", win.y).Int("w", win.w).Int("h", win.h);
  w.OmitEmptyBool("foreground", win.foreground);
  w.OmitEmptyBool("minimized", win.minimized);
  w.EndObject();
}

}  // namespace vantrel::screenctl
