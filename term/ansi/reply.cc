// Reply, report and hyperlink builders.
#include "term/ansi/reply.h"

#include <algorithm>
#include <cstdlib>

namespace vantrel::ansi {
namespace {

template <typename T, typename F>
void Join(std::string& out, std::span<const T> items, F&& text) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ';';
    out += text(items[i]);
  }
}

std::string Num(int v) { return std::to_string(v); }

std::string JoinParams(std::span<const std::string> params) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ':';
    out += params[i];
  }
  return out;
}

}  // namespace

std::string DeviceStatusReport(std::span<const StatusReport> statuses) {
  bool dec = std::any_of(statuses.begin(), statuses.end(), [](auto s) { return s.dec; });
  std::string out = dec ? "\x1b[?" : "\x1b[";
  Join(out, statuses, [](const StatusReport& s) { return Num(s.number); });
  return out + "n";
}

std::string DeviceStatusReport(std::initializer_list<StatusReport> statuses) {
  return DeviceStatusReport(std::span<const StatusReport>(statuses.begin(), statuses.size()));
}

std::string CursorPositionReport(int line, int column) {
  return "\x1b[" + Num(std::max(line, 1)) + ";" + Num(std::max(column, 1)) + "R";
}

std::string ExtendedCursorPositionReport(int line, int column, int page) {
  std::string out = "\x1b[?" + Num(std::max(line, 1)) + ";" + Num(std::max(column, 1));
  if (page >= 1) out += ";" + Num(page);
  return out + "R";
}

std::string PrimaryDeviceAttributes(std::span<const int> attrs) {
  if (attrs.empty()) return "\x1b[c";
  if (attrs.size() == 1 && attrs[0] == 0) return "\x1b[0c";
  std::string out = "\x1b[?";
  Join(out, attrs, Num);
  return out + "c";
}

std::string PrimaryDeviceAttributes(std::initializer_list<int> attrs) {
  return PrimaryDeviceAttributes(std::span<const int>(attrs.begin(), attrs.size()));
}

std::string SecondaryDeviceAttributes(std::span<const int> attrs) {
  std::string out = "\x1b[>";
  Join(out, attrs, Num);
  return out + "c";
}

std::string SecondaryDeviceAttributes(std::initializer_list<int> attrs) {
  return SecondaryDeviceAttributes(std::span<const int>(attrs.begin(), attrs.size()));
}

std::string ReportMode(Mode mode, ModeSetting setting) {
  int s = setting > ModePermanentlyReset ? 0 : setting;
  return std::string(mode.IsDec() ? "\x1b[?" : "\x1b[") + Num(mode.Number()) + ";" + Num(s) + "$y";
}

std::string InBandResize(int height_cells, int width_cells, int height_pixels, int width_pixels) {
  return "\x1b[48;" + Num(std::max(height_cells, 0)) + ";" + Num(std::max(width_cells, 0)) + ";" +
         Num(std::max(height_pixels, 0)) + ";" + Num(std::max(width_pixels, 0)) + "t";
}

std::string_view MouseButtonName(MouseButton b) {
  static constexpr std::string_view kNames[] = {
      "none",      "left",       "middle",   "right",   "wheelup",  "wheeldown",
      "wheelleft", "wheelright", "backward", "forward", "button10", "button11",
  };
  return b < std::size(kNames) ? kNames[b] : std::string_view();
}

uint8_t EncodeMouseButton(MouseButton b, bool motion, bool shift, bool alt, bool ctrl) {
  uint8_t code;
  if (b == MouseNone) {
    code = 3;
  } else if (b >= MouseLeft && b <= MouseRight) {
    code = static_cast<uint8_t>(b - MouseLeft);
  } else if (b >= MouseWheelUp && b <= MouseWheelRight) {
    code = static_cast<uint8_t>(64 + b - MouseWheelUp);
  } else if (b >= MouseBackward && b <= MouseButton11) {
    code = static_cast<uint8_t>(128 + b - MouseBackward);
  } else {
    return 255;
  }
  if (shift) code += 4;
  if (alt) code += 8;
  if (ctrl) code += 16;
  if (motion) code += 32;
  return code;
}

std::string MouseSgr(int button, int x, int y, bool release) {
  // Absolute values taken in 64 bits: the smallest int has no positive counterpart.
  auto coord = [](int v) { return std::to_string(std::llabs(static_cast<long long>(v)) + 1); };
  return "\x1b[<" + Num(button) + ";" + coord(x) + ";" + coord(y) + (release ? "m" : "M");
}

std::string SetHyperlink(std::string_view url, std::span<const std::string> params) {
  return "\x1b]8;" + JoinParams(params) + ";" + std::string(url) + "\x07";
}

std::string ResetHyperlink(std::span<const std::string> params) {
  return "\x1b]8;" + JoinParams(params) + ";\x07";
}

}  // namespace vantrel::ansi
