// The ink overlay window and the copy of a screen rectangle to the clipboard (overlay_linux.cc),
// and the bridge methods through which main windows command them.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/gui/host.h"
#include "internal/gui/ink.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// Queues an order for the window thread and wakes it through the window; from any thread.
void overlayPost(WindowId window, std::string op, std::string arg);
// Runs every queued order on the window thread for the window woken, then removes the overlay
// when no tool is on and no marks remain.
void overlayPump(Window& from);
// Puts the screen's pixels in the rectangle on the clipboard as a picture (image/png).
base::Error copyScreenRect(const screenRect& r);
// Destroys the overlay (its owner's process is ending).
void overlayReap();
// A window's client area in device pixels (its toplevel, a GtkWidget*).
clientArea clientAreaOf(void* toplevel);
bool overlayOpenNow();

// overlay.tool, overlay.clear and screen.copy; each queues one order and answers null at once.
methodArea overlayMethods();
// The bridge methods, the window thread's order runner and the reaping with the last window.
void installOverlay();

}  // namespace vantrel::gui
