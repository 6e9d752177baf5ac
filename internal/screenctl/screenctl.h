// The session server's eyes and hands on the signed-in user's desktop: the top-level windows a
// person sees, pictures of the screen or of one window, cropping and shrinking them, the mouse,
// key chords, typing, and bringing forward, moving and closing windows.
//
// On this platform the desktop is the X display of $DISPLAY, reached through one connection of
// the package (opened at first use, and again after the server went away). Positions are pixels
// of the root window. The window list is the window manager's (EWMH); an X error or a lost
// display becomes the failing call's error, never the end of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vantrel::rddesk {
class Desk;
}
namespace vantrel::rdinput {
class Sender;
}

namespace vantrel::screenctl {

// One top-level window as a person sees it.
struct Window {
  uint64_t handle = 0;  // the X window id of the client window
  std::string title;
  std::string process;  // the program's file name; empty when it cannot be read
  // The visible frame in root-window pixels: the client area widened by the window manager's
  // decorations.
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool foreground = false;
  bool minimized = false;

  bool operator==(const Window&) const = default;
};

// {"handle", "title", "process" (left out when empty), "x", "y", "w", "h", "foreground" and
// "minimized" (each left out when false)}.
void WriteWindow(base::json::Writer& w, const Window& win);

// 8-bit red, green, blue and alpha per pixel, rows top to bottom, alpha always 255.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;  // w * h * 4 bytes

  const uint8_t* At(int x, int y) const { return &pix[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
  bool operator==(const Image&) const = default;
};

// A picture and where its top-left pixel lies on the screen. Note is empty, or says what the
// picture shows instead of what was asked for.
struct Shot {
  Image Img;
  int X = 0;
  int Y = 0;
  std::string Note;
};

// The part of the shot in the rectangle (x, y, w, h) of the picture's own pixels; a negative
// width or height counts from the other side. Empty (not ok) when it misses the picture.
std::optional<Shot> Crop(const Shot& shot, int x, int y, int w, int h);

// The picture shrunk to maxW wide by an exact area average, and the scale (new width / old).
// A picture no wider than maxW, or a maxW that is not positive, comes back as it is, scale 1.
std::pair<Image, double> Shrink(const Image& img, int maxW);

// How an X image lays out its pixels.
struct PixelFormat {
  int bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;   // the image's byte order
  uint32_t red_mask = 0xFF0000;
  uint32_t green_mask = 0x00FF00;
  uint32_t blue_mask = 0x0000FF;
};

// Pixels of an X image (rows of bytes_per_line bytes) as RGBA, each channel taken through the
// image's own mask and widened to 8 bits.
Image toRGBA(const uint8_t* data, int w, int h, int bytes_per_line, const PixelFormat& format);

// PNG with the encoder's default settings, and JPEG at the given quality (1..100).
base::Result<std::string> EncodePNG(const Image& img);
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// The key code names ("ControlLeft", "KeyS", "F5") of a chord such as "ctrl+s".
base::Result<std::vector<std::string>> ParseKeys(std::string_view text);

// The pauses of the mouse and typing operations.
inline constexpr base::Duration hoverPause = std::chrono::milliseconds(80);
inline constexpr int typeChunk = 4;
inline constexpr base::Duration typeLimit = std::chrono::seconds(25);
inline constexpr int wheelDelta = 120;

class Conn;

// Where a Screen acts and what it measures time on.
struct Options {
  // The X display; empty: $DISPLAY.
  std::string display;
  // Which desktop has the input (a locked session's lock screen, or the person's own); null:
  // the process-wide one on logind's view of this session.
  rddesk::Desk* desk = nullptr;
  // Pauses and time limits are measured on it; null: the real clock.
  base::Clock* clock = nullptr;
  // Where key chords and typed text go; null: the process-wide XTest sender on $DISPLAY (when
  // display is empty), else an XTest sender of this screen's own on display.
  std::shared_ptr<rdinput::Sender> sender;
};

// The desktop of one X display. Every call may run from any thread; calls from several threads
// interleave on the one display.
class Screen {
 public:
  explicit Screen(Options options = {});
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The titled, managed windows on the current desktop, front first. Never fails: a display that
  // cannot be reached lists nothing.
  std::vector<Window> Windows();
  // The whole screen (handle 0), or one window's own picture cropped to its visible frame.
  base::Result<Shot> Capture(uint64_t handle);
  // Empty when input and capture may go to the desktop, else the sentence that says why not.
  // A screen saver that is on is woken first.
  std::string secureDesktop();

  // Mouse input at root-window pixels; the button is "", "left", "right" or "middle".
  base::Error Click(int x, int y, std::string_view button, bool dbl);
  // Whole wheel notches; dy > 0 scrolls up, dx > 0 right.
  base::Error Scroll(int x, int y, int dy, int dx);
  // Drags with the left button, in twelve steps.
  base::Error Drag(int x1, int y1, int x2, int y2);
  // Presses the codes in order and releases them in reverse.
  base::Error Keys(const std::vector<std::string>& codes);
  // Types the text into the front window, paced by it, within typeLimit; ctx ending stops it
  // between pieces (with its cause).
  base::Error Type(std::string_view text, const base::Context& ctx = base::Background());
  // Asks the window manager to bring the window forward; false when it did not come within
  // eight looks 50 ms apart.
  base::Result<bool> Raise(uint64_t handle);
  // Moves the window's visible frame to the rectangle, in the numbers of the window list.
  base::Error Move(uint64_t handle, int x, int y, int w, int h);
  // Asks the window to close; it decides for itself.
  base::Error Close(uint64_t handle);
  // The foreground window's handle, or 0.
  uint64_t Foreground();

 private:
  base::Error MouseStart(int x, int y);
  base::Error drainFront(int rounds, base::Time deadline, const base::Context& ctx);

  rddesk::Desk& desk_;
  base::Clock& clock_;
  std::shared_ptr<rdinput::Sender> sender_;
  std::shared_ptr<Conn> conn_;
};

// The process-wide screen on $DISPLAY, and the package's operations on it.
Screen& Default();
std::vector<Window> Windows();
base::Result<Shot> Capture(uint64_t handle);
std::string secureDesktop();
base::Error Click(int x, int y, std::string_view button, bool dbl);
base::Error Scroll(int x, int y, int dy, int dx);
base::Error Drag(int x1, int y1, int x2, int y2);
base::Error Keys(const std::vector<std::string>& codes);
base::Error Type(std::string_view text, const base::Context& ctx = base::Background());
base::Result<bool> Raise(uint64_t handle);
base::Error Move(uint64_t handle, int x, int y, int w, int h);
base::Error Close(uint64_t handle);
uint64_t Foreground();

}  // namespace vantrel::screenctl
