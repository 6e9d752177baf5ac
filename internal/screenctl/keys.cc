// Key chords such as "ctrl+shift+t" as the key code names the input injector sends.
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "internal/screenctl/screenctl.h"

namespace vantrel::screenctl {

namespace {

// The words a chord may use besides letters, digits and function keys, after lower-casing.
const std::map<std::string, std::string, std::less<>>& keyNames() {
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"ctrl", "ControlLeft"},   {"control", "ControlLeft"},    {"shift", "ShiftLeft"},
      {"alt", "AltLeft"},        {"win", "MetaLeft"},           {"meta", "MetaLeft"},
      {"cmd", "MetaLeft"},       {"enter", "Enter"},            {"return", "Enter"},
      {"esc", "Escape"},         {"escape", "Escape"},          {"tab", "Tab"},
      {"space", "Space"},        {"backspace", "Backspace"},    {"delete", "Delete"},
      {"del", "Delete"},         {"insert", "Insert"},          {"home", "Home"},
      {"end", "End"},            {"pageup", "PageUp"},          {"pagedown", "PageDown"},
      {"up", "ArrowUp"},         {"down", "ArrowDown"},         {"left", "ArrowLeft"},
      {"right", "ArrowRight"},   {"minus", "Minus"},            {"plus", "Equal"},
      {"equal", "Equal"},        {"comma", "Comma"},            {"period", "Period"},
      {"slash", "Slash"},        {"backslash", "Backslash"},    {"semicolon", "Semicolon"},
      {"quote", "Quote"},        {"backquote", "Backquote"},    {"capslock", "CapsLock"},
      {"printscreen", "PrintScreen"}, {"menu", "ContextMenu"},  {"hangul", "Lang1"},
      {"hanja", "Lang2"},
  };
  return *names;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string keyCode(std::string_view part) {
  const std::string lower = Lower(part);
  if (auto it = keyNames().find(lower); it != keyNames().end()) return it->second;
  if (lower.size() == 1 && lower[0] >= 'a' && lower[0] <= 'z') {
    return std::string("Key") + char(lower[0] - 'a' + 'A');
  }
  if (lower.size() == 1 && lower[0] >= '0' && lower[0] <= '9') return "Digit" + lower;
  if (lower.size() > 1 && lower[0] == 'f' &&
      lower.find_first_not_of("0123456789", 1) == std::string::npos) {
    return "F" + lower.substr(1);
  }
  return std::string(part);
}

}  // namespace

base::Result<std::vector<std::string>> ParseKeys(std::string_view text) {
  std::vector<std::string> codes;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string_view part =
        base::text::TrimSpace(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (part.empty()) {
      return base::Fail(base::Errorf(
          "keys %q has an empty part (write ctrl+c, not ctrl++c; the plus key is \"plus\")", text));
    }
    codes.push_back(keyCode(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return codes;
}

}  // namespace vantrel::screenctl
