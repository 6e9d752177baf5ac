// The desktop methods of the session server: "sess.screen" lists the windows or sends a picture
// of the screen or of one window, and "sess.input" performs one input operation, waits for the
// windows to settle and says what it did and what it found. Both are for the main socket only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/screenctl/screenctl.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sesshost {

// The widest picture sent by default, and the widest that may be asked for.
inline constexpr int screenMaxWDefault = 1280;
inline constexpr int screenMaxWCeil = 4096;
inline constexpr int jpegQuality = 80;

// The settling wait after an input operation: the first look, the looks after it, the ceiling.
inline constexpr base::Duration settleFirst = std::chrono::milliseconds(350);
inline constexpr base::Duration settleInterval = std::chrono::milliseconds(200);
inline constexpr base::Duration settleCeil = std::chrono::milliseconds(2500);

// "sess.screen"'s answer.
struct screenResult {
  std::string op;
  std::vector<screenctl::Window> windows;
  std::string image;  // the encoded picture's bytes (sent as padded Base64)
  std::string mime;
  int w = 0;
  int h = 0;
  int x = 0;  // where the sent area's top-left pixel lies on the screen
  int y = 0;
  double scale = 0;  // sent width / captured width
  std::string note;
  int64_t ms = 0;
};
std::string WriteScreenResult(const screenResult& r);

// "sess.input"'s request; a coordinate left out is not the same as 0.
struct inputArgs {
  std::string op;
  std::optional<int> x, y, x2, y2, w, h;
  std::string button;
  bool dbl = false;  // "double"
  int dy = 0;
  int dx = 0;
  std::string keys;
  std::string text;
  uint64_t window = 0;
};

// "sess.input"'s answer.
struct inputResult {
  std::string op;
  std::optional<screenctl::Window> target;
  std::optional<bool> raised;             // "raise" only
  std::optional<std::vector<int>> asked;  // "move" only: x, y, w, h
  std::optional<screenctl::Window> got;   // "move" only, when still listed
  int64_t settleMs = 0;
  bool settled = false;
};
std::string WriteInputResult(const inputResult& r);

// The operations "sess.input" works through: the desktop's and the clock's. The running server
// uses realDesk(); anything else can stand in, so the logic runs without a desktop.
struct desk {
  std::function<base::Result<std::vector<screenctl::Window>>()> windows;
  std::function<base::Error(int x, int y, std::string_view button, bool dbl)> click;
  std::function<base::Error(int x, int y, int dy, int dx)> scroll;
  std::function<base::Error(int x1, int y1, int x2, int y2)> drag;
  std::function<base::Error(const std::vector<std::string>& codes)> keys;
  std::function<base::Error(std::string_view text)> typ;
  std::function<base::Result<bool>(uint64_t handle)> raise;
  std::function<base::Error(uint64_t handle, int x, int y, int w, int h)> move;
  std::function<base::Error(uint64_t handle)> close;
  std::function<uint64_t()> foreground;
  std::function<void(base::Duration)> sleep;
  std::function<base::Time()> now;
  // Whether the request was called off (its window's link is closing); empty: never. The
  // settling looks no more once it is.
  std::function<bool()> called_off;
};

// The desktop of $DISPLAY and the real clock.
const desk& realDesk();
// The same, called off with ctx: its pauses and its typing end when ctx does.
desk realDeskUntil(const base::Context& ctx);

using WindowsFn = std::function<std::vector<screenctl::Window>()>;
using CaptureFn = std::function<base::Result<screenctl::Shot>(uint64_t handle)>;

// "sess.screen" once its record is read; crop is absent, or the numbers as given.
base::Result<screenResult> runScreen(std::string_view op, uint64_t window,
                                     const std::optional<std::vector<int>>& crop, int maxW,
                                     std::string_view format, const WindowsFn& windows,
                                     const CaptureFn& capture);
// "sess.input" once its record is read, the settling wait included.
base::Result<inputResult> runInput(const inputArgs& a, const desk& d);

// The window list as one text, for telling whether it changed (process names left out).
std::string fingerprint(const desk& d);
// Waits until two looks settleInterval apart give the same window list, at most settleCeil;
// sets r's settleMs and settled.
void settle(const desk& d, inputResult& r);
// The window with that handle in a fresh list; none for 0, an unlisted handle or a failed list.
std::optional<screenctl::Window> lookup(const desk& d, uint64_t handle);
// "handle process \"title\"" for a listed window, else "handle (not in the list)".
std::string describe(const desk& d, uint64_t handle);

// The method bodies: each reads its one record and runs the method.
base::Result<sessrpc::Value> screenDoor(const std::vector<std::string>& params);
base::Result<sessrpc::Value> inputDoor(const std::vector<std::string>& params);
// The same on a desk of the caller's choice.
base::Result<sessrpc::Value> inputDoorOn(const std::vector<std::string>& params, const desk& d);
base::Result<sessrpc::Value> screenDoorOn(const std::vector<std::string>& params,
                                          const WindowsFn& windows, const CaptureFn& capture);

}  // namespace vantrel::sesshost
