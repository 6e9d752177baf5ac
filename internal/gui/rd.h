// Remote desktop views of the app window: one view per window and device, reaching the device's
// remote desktop host through an inbound lane of this machine's daemon (the pictures and the
// sound) and the host's door "rd/TOKEN" (the method link). The view puts the lane's pieces
// together, hands the page only frames it can decode, asks for keyframes at most every 400 ms
// after a loss, and turns the host's pushes into page events. It also carries the viewport, the
// input, the sound and the clipboard's text; the mouse grab belongs to the window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "internal/gui/ink.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// The least time between two keyframe requests of a view.
inline constexpr base::Duration rdKeyRetry = std::chrono::milliseconds(400);
// A longer pause between whole frames is logged, at most rdGapLogMax times per lane.
inline constexpr base::Duration rdGapLog = std::chrono::milliseconds(150);
inline constexpr int rdGapLogMax = 200;
// How long a stop request to the host is waited for.
inline constexpr base::Duration rdStopWait = std::chrono::seconds(2);

// What a dial of a device's host gives: the inbound lane with its token and the door's stream.
struct rdDialed {
  std::shared_ptr<base::net::Conn> lane;
  std::string tok;
  std::shared_ptr<base::net::Conn> door;
};
using rdDialFunc =
    std::function<base::Result<rdDialed>(const base::Context& ctx, const std::string& dev)>;
// The default dial: an inbound lane at this machine's daemon, then the door "rd/TOKEN" on the
// device.
base::Result<rdDialed> rdDialDaemon(const base::Context& ctx, const std::string& dev);

// The eight remote desktop methods of the bridge.
methodArea rdMethods();

// The rectangle of rd.grab in the page's CSS pixels, with the page's width in CSS pixels.
struct rdRect {
  double X = 0, Y = 0, W = 0, H = 0, CW = 0;
};
// Confines the pointer to the window's picture (a rectangle) or frees it (none): an empty text
// on success, else why not. One grab per process; a grab by one window replaces another's.
std::string rdClip(uint64_t win, const std::optional<rdRect>& r);
// Frees the grab when this window holds it (the window went inactive or is being destroyed).
void rdUnclipFor(uint64_t win);

// What the window layer does for a grab: the window's client area on the screen (for the
// conversion of the page's rectangle), and the pointer confined to a screen rectangle or freed.
struct rdGrabOps {
  std::function<std::optional<clientArea>(uint64_t win)> area;
  std::function<std::string(uint64_t win, const screenRect& r)> confine;
  std::function<void(uint64_t win)> release;
  // Runs the grab change on the window thread and waits for it; empty: on the caller's.
  std::function<void(std::function<void()>)> onWindowThread;
};
// Installed once by the window layer before the first window.
void setGrabOps(rdGrabOps ops);
// The window layer's grab: a pointer grab confined to an input-only child of the window.
void installGrab();

// Tests only.
void setRdDialForTesting(rdDialFunc dial);          // empty: the daemon's dial
void setRdClockForTesting(base::Clock* clock);      // null: the real clock
int rdViewsForTesting();                            // views in the registry
// The clipboard watcher is made again at its next use, on this display (empty: $DISPLAY).
void resetClipWatcherForTesting(std::string display);

}  // namespace vantrel::gui
