// Xlib's errors, dispatched by display. Xlib has one protocol error handler and one connection
// error handler per process, and by default either ends the process. These install one pair for
// the whole process and hand each error of a registered display to that display's sink; the
// errors of other displays go to whatever handlers were there before.
#pragma once

#include <string>

struct _XDisplay;  // Xlib's Display

namespace vantrel::rdinput::xerrors {

class Sink {
 public:
  virtual ~Sink() = default;
  // A protocol error, reported on the thread that made the failing request.
  virtual void OnXError(unsigned long serial, int error_code, int request_code,
                        const std::string& text) = 0;
  // The connection broke. Xlib returns from the call it was in; the display is unusable and is
  // to be closed.
  virtual void OnXLost() = 0;
};

// Installs the handlers (once per process); call before the first display is opened.
void Install();
// Errors of dpy go to sink until Unregister; the sink must outlive the registration.
void Register(_XDisplay* dpy, Sink* sink);
void Unregister(_XDisplay* dpy);

}  // namespace vantrel::rdinput::xerrors
