// The key table: a web page's key code names to set-1 scan codes (with the extended flag) or,
// for the few keys that have no plain scan code, virtual keys.
#include <string>

#include "internal/rdinput/rdinput.h"

namespace vantrel::rdinput {

namespace {

std::map<std::string, keyDef, std::less<>> Build() {
  std::map<std::string, keyDef, std::less<>> t;
  auto run = [&t](std::string_view names, std::string_view prefix, uint16_t first) {
    uint16_t scan = first;
    for (char c : names) t[std::string(prefix) + c] = {scan++, false, 0};
  };
  run("1234567890", "Digit", 0x02);
  run("QWERTYUIOP", "Key", 0x10);
  run("ASDFGHJKL", "Key", 0x1E);
  run("ZXCVBNM", "Key", 0x2C);
  for (int i = 1; i <= 10; ++i) t["F" + std::to_string(i)] = {uint16_t(0x3B + i - 1), false, 0};
  for (int i = 13; i <= 23; ++i) t["F" + std::to_string(i)] = {uint16_t(0x64 + i - 13), false, 0};
  t["F24"] = {0x76, false, 0};

  const std::pair<const char*, uint16_t> plain[] = {
      {"Escape", 0x01},         {"Minus", 0x0C},      {"Equal", 0x0D},
      {"Backspace", 0x0E},      {"Tab", 0x0F},        {"BracketLeft", 0x1A},
      {"BracketRight", 0x1B},   {"Enter", 0x1C},      {"ControlLeft", 0x1D},
      {"Semicolon", 0x27},      {"Quote", 0x28},      {"Backquote", 0x29},
      {"ShiftLeft", 0x2A},      {"Backslash", 0x2B},  {"Comma", 0x33},
      {"Period", 0x34},         {"Slash", 0x35},      {"ShiftRight", 0x36},
      {"NumpadMultiply", 0x37}, {"AltLeft", 0x38},    {"Space", 0x39},
      {"CapsLock", 0x3A},       {"ScrollLock", 0x46}, {"Numpad7", 0x47},
      {"Numpad8", 0x48},        {"Numpad9", 0x49},    {"NumpadSubtract", 0x4A},
      {"Numpad4", 0x4B},        {"Numpad5", 0x4C},    {"Numpad6", 0x4D},
      {"NumpadAdd", 0x4E},      {"Numpad1", 0x4F},    {"Numpad2", 0x50},
      {"Numpad3", 0x51},        {"Numpad0", 0x52},    {"NumpadDecimal", 0x53},
      {"IntlBackslash", 0x56},  {"F11", 0x57},        {"F12", 0x58},
      {"IntlRo", 0x73},         {"IntlYen", 0x7D},
  };
  for (const auto& [name, scan] : plain) t[name] = {scan, false, 0};

  const std::pair<const char*, uint16_t> extended[] = {
      {"NumpadEnter", 0x1C}, {"ControlRight", 0x1D}, {"NumpadDivide", 0x35}, {"PrintScreen", 0x37},
      {"AltRight", 0x38},    {"Home", 0x47},         {"ArrowUp", 0x48},      {"PageUp", 0x49},
      {"ArrowLeft", 0x4B},   {"ArrowRight", 0x4D},   {"End", 0x4F},          {"ArrowDown", 0x50},
      {"PageDown", 0x51},    {"Insert", 0x52},       {"Delete", 0x53},       {"MetaLeft", 0x5B},
      {"MetaRight", 0x5C},   {"ContextMenu", 0x5D},
  };
  for (const auto& [name, scan] : extended) t[name] = {scan, true, 0};

  const std::pair<const char*, uint16_t> virtual_keys[] = {
      {"Pause", 0x13}, {"NumLock", 0x90}, {"Lang1", 0x15}, {"Lang2", 0x19}};
  for (const auto& [name, vk] : virtual_keys) t[name] = {0, false, vk};
  return t;
}

}  // namespace

const std::map<std::string, keyDef, std::less<>>& keys() {
  static const auto* table = new std::map<std::string, keyDef, std::less<>>(Build());
  return *table;
}

}  // namespace vantrel::rdinput
