// Terminal modes: ANSI and DEC (private) mode numbers, their settings and the mode table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::ansi {

enum class ModeKind : uint8_t { kAnsi, kDec };

// A mode: a kind and a number. The same number in the two kinds is two different modes.
class Mode {
 public:
  constexpr Mode() = default;
  constexpr Mode(ModeKind kind, int number) : number_(number), kind_(kind) {}

  constexpr ModeKind kind() const { return kind_; }
  constexpr bool IsDec() const { return kind_ == ModeKind::kDec; }
  constexpr int Number() const { return number_; }
  // The name of the mode's kind as logs print it: "ansi.ANSIMode" or "ansi.DECMode".
  constexpr std::string_view TypeName() const { return IsDec() ? "ansi.DECMode" : "ansi.ANSIMode"; }

  friend constexpr bool operator==(const Mode&, const Mode&) = default;
  // DEC modes after ANSI ones, each kind by number.
  friend constexpr bool operator<(const Mode& a, const Mode& b) {
    return std::pair(a.kind_, a.number_) < std::pair(b.kind_, b.number_);
  }

 private:
  int number_ = 0;
  ModeKind kind_ = ModeKind::kAnsi;
};

constexpr Mode ANSIMode(int number) { return Mode(ModeKind::kAnsi, number); }
constexpr Mode DECMode(int number) { return Mode(ModeKind::kDec, number); }

inline constexpr Mode ModeKeyboardAction = ANSIMode(2);
inline constexpr Mode ModeInsertReplace = ANSIMode(4);
inline constexpr Mode ModeBiDirectionalSupport = ANSIMode(8);
inline constexpr Mode ModeSendReceive = ANSIMode(12);
inline constexpr Mode ModeLineFeedNewLine = ANSIMode(20);

inline constexpr Mode ModeCursorKeys = DECMode(1);
inline constexpr Mode ModeOrigin = DECMode(6);
inline constexpr Mode ModeAutoWrap = DECMode(7);
inline constexpr Mode ModeMouseX10 = DECMode(9);
inline constexpr Mode ModeTextCursorEnable = DECMode(25);
inline constexpr Mode ModeNumericKeypad = DECMode(66);
inline constexpr Mode ModeBackarrowKey = DECMode(67);
inline constexpr Mode ModeLeftRightMargin = DECMode(69);
inline constexpr Mode ModeMouseNormal = DECMode(1000);
inline constexpr Mode ModeMouseHighlight = DECMode(1001);
inline constexpr Mode ModeMouseButtonEvent = DECMode(1002);
inline constexpr Mode ModeMouseAnyEvent = DECMode(1003);
inline constexpr Mode ModeFocusEvent = DECMode(1004);
inline constexpr Mode ModeMouseExtUtf8 = DECMode(1005);
inline constexpr Mode ModeMouseExtSgr = DECMode(1006);
inline constexpr Mode ModeMouseExtUrxvt = DECMode(1015);
inline constexpr Mode ModeMouseExtSgrPixel = DECMode(1016);
inline constexpr Mode ModeAltScreen = DECMode(1047);
inline constexpr Mode ModeSaveCursor = DECMode(1048);
inline constexpr Mode ModeAltScreenSaveCursor = DECMode(1049);
inline constexpr Mode ModeBracketedPaste = DECMode(2004);
inline constexpr Mode ModeSynchronizedOutput = DECMode(2026);
inline constexpr Mode ModeUnicodeCore = DECMode(2027);
inline constexpr Mode ModeLightDark = DECMode(2031);
inline constexpr Mode ModeInBandResize = DECMode(2048);
inline constexpr Mode ModeWin32Input = DECMode(9001);

enum ModeSetting : uint8_t {
  ModeNotRecognized = 0,
  ModeSet = 1,
  ModeReset = 2,
  ModePermanentlySet = 3,
  ModePermanentlyReset = 4,
};

// On: set or permanently set.
constexpr bool IsSet(ModeSetting s) { return s == ModeSet || s == ModePermanentlySet; }
// Off: reset or permanently reset.
constexpr bool IsReset(ModeSetting s) { return s == ModeReset || s == ModePermanentlyReset; }
constexpr bool IsPermanent(ModeSetting s) {
  return s == ModePermanentlySet || s == ModePermanentlyReset;
}

}  // namespace vantrel::ansi

template <>
struct std::hash<vantrel::ansi::Mode> {
  size_t operator()(const vantrel::ansi::Mode& m) const noexcept {
    return std::hash<int64_t>()((static_cast<int64_t>(m.IsDec()) << 32) |
                                static_cast<uint32_t>(m.Number()));
  }
};

namespace vantrel::ansi {

// The table from mode to setting; a mode that is absent reads as ModeNotRecognized.
class Modes {
 public:
  ModeSetting Get(Mode m) const {
    auto it = table_.find(m);
    return it == table_.end() ? ModeNotRecognized : it->second;
  }
  bool IsSet(Mode m) const { return ansi::IsSet(Get(m)); }
  void Set(Mode m, ModeSetting s) { table_[m] = s; }
  void Delete(Mode m) { table_.erase(m); }
  void Clear() { table_.clear(); }
  size_t size() const { return table_.size(); }
  // Every entry, ANSI modes first, each kind by number.
  std::vector<std::pair<Mode, ModeSetting>> Entries() const;

  friend bool operator==(const Modes&, const Modes&) = default;

 private:
  std::unordered_map<Mode, ModeSetting> table_;
};

}  // namespace vantrel::ansi
