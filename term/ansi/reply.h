// Builders of the sequences a terminal sends back to its program: status, cursor-position,
// device-attribute, mode and in-band resize reports, SGR mouse reports, and hyperlink strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "term/ansi/mode.h"

namespace vantrel::ansi {

// A status report number, of the ANSI kind or of the DEC kind.
struct StatusReport {
  int number = 0;
  bool dec = false;
};
constexpr StatusReport DECStatusReport(int number) { return {number, true}; }

// CSI s1 ; s2 ... n, or CSI ? s1 ; s2 ... n when any of them is of the DEC kind.
std::string DeviceStatusReport(std::span<const StatusReport> statuses);
std::string DeviceStatusReport(std::initializer_list<StatusReport> statuses);

// CSI line ; column R; values below 1 become 1.
std::string CursorPositionReport(int line, int column);
// CSI ? line ; column R when page is below 1, else CSI ? line ; column ; page R; values below 1
// become 1.
std::string ExtendedCursorPositionReport(int line, int column, int page);

// CSI c for none, CSI 0 c for the single attribute 0, otherwise CSI ? a1 ; a2 ... c.
std::string PrimaryDeviceAttributes(std::span<const int> attrs);
std::string PrimaryDeviceAttributes(std::initializer_list<int> attrs);
// CSI > c for none, otherwise CSI > a1 ; a2 ... c.
std::string SecondaryDeviceAttributes(std::span<const int> attrs);
std::string SecondaryDeviceAttributes(std::initializer_list<int> attrs);

// DECRPM: CSI ? n ; s $ y for a DEC mode, CSI n ; s $ y for an ANSI mode; a setting above 4 is
// reported as 0.
std::string ReportMode(Mode mode, ModeSetting setting);

// CSI 48 ; height ; width ; height in pixels ; width in pixels t; negative values become 0.
std::string InBandResize(int height_cells, int width_cells, int height_pixels, int width_pixels);

// --- Mouse ----------------------------------------------------------------------------------

enum MouseButton : uint8_t {
  MouseNone = 0,
  MouseLeft = 1,
  MouseMiddle = 2,
  MouseRight = 3,
  MouseWheelUp = 4,
  MouseWheelDown = 5,
  MouseWheelLeft = 6,
  MouseWheelRight = 7,
  MouseBackward = 8,
  MouseForward = 9,
  MouseButton10 = 10,
  MouseButton11 = 11,
};

// "none", "left", ... "button11"; empty for a code without a name.
std::string_view MouseButtonName(MouseButton b);

// The button byte of a mouse report: the button's code (none 3, left to right 0-2, wheels
// 64-67, buttons 8-11 128-131) plus 4 for shift, 8 for alt, 16 for control and 32 for motion.
// A button without a code gives 255, without modifiers.
uint8_t EncodeMouseButton(MouseButton b, bool motion, bool shift, bool alt, bool ctrl);

// CSI < b ; x+1 ; y+1 M, with m as the last character for a release; negative coordinates count
// by their absolute value.
std::string MouseSgr(int button, int x, int y, bool release);

// --- Hyperlinks -----------------------------------------------------------------------------

// OSC 8 ; params ; url BEL, the parameters joined by ':'.
std::string SetHyperlink(std::string_view url, std::span<const std::string> params = {});
// OSC 8 ; params ; BEL, normally with no parameters.
std::string ResetHyperlink(std::span<const std::string> params = {});

}  // namespace vantrel::ansi
