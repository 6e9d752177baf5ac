// What an emulator tells its owner as it goes: bell, titles, cursor, colours, modes, screen
// switches and the working directory. Every callback is optional and runs inside the call that
// caused it, in the middle of parsing; none may call back into the emulator's writing operations.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "term/ansi/color.h"
#include "term/ansi/mode.h"
#include "term/vt/geometry.h"

namespace vantrel::vt {

struct Callbacks {
  std::function<void()> Bell;
  std::function<void(std::string_view title)> Title;
  std::function<void(std::string_view name)> IconName;
  std::function<void(bool on)> AltScreen;
  std::function<void(Point old_pos, Point new_pos)> CursorPosition;
  std::function<void(bool visible)> CursorVisibility;
  // style: 0 block, 1 underline, 2 bar (larger for larger DECSCUSR values).
  std::function<void(int style, bool steady)> CursorStyle;
  std::function<void(const ansi::Color& color)> CursorColor;
  std::function<void(const ansi::Color& color)> BackgroundColor;
  std::function<void(const ansi::Color& color)> ForegroundColor;
  std::function<void(std::string_view path)> WorkingDirectory;
  std::function<void(ansi::Mode mode)> EnableMode;
  std::function<void(ansi::Mode mode)> DisableMode;
};

}  // namespace vantrel::vt
