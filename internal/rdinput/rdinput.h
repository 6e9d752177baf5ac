// Input from a viewer or an assistant (mouse moves, buttons, wheel, keys named by their physical
// position, typed text) planned into input records and sent in one batch to the desktop the
// person sees, never while that desktop is one this process may not use. An injector remembers
// what it holds down, so that it can lift everything when its source leaves.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace vantrel::rddesk {
class Desk;
}

namespace vantrel::rdinput {

// One input event. Positions are on the 0..65535 scale of absolute mouse input; buttons are
// numbered as a web page's mouse events number them (0 main, 1 middle, 2 right, 3 back,
// 4 forward); keys are named as a web page's keyboard events name them ("KeyA", "ShiftLeft").
struct Event {
  std::string T{};  // "m" move, "b" button, "w" wheel, "k" key, "u" text
  int64_t X = 0;
  int64_t Y = 0;
  int64_t B = 0;
  bool D = false;  // press (true) or release
  int64_t DX = 0;  // wheel amounts, passed on unchanged
  int64_t DY = 0;
  std::string C{};  // key code name
  std::string S{};  // text to type

  bool operator==(const Event&) const = default;
};

// A message of events. Gen is the sender's own generation number; injection ignores it.
struct Batch {
  uint32_t Gen = 0;
  std::vector<Event> Ev{};

  bool operator==(const Batch&) const = default;
};

// JSON of events and batches: every member of an event but "t" is left out when empty.
void WriteEvent(base::json::Writer& w, const Event& e);
base::Result<std::string> MarshalEvent(const Event& e);
base::Result<std::string> MarshalBatch(const Batch& b);
base::Result<Event> DecodeEvent(const base::json::OrderedJson& v);
base::Result<Batch> ParseBatch(std::string_view text);

// The outcome of one batch: records delivered, and events that produced nothing because their
// kind, button or key was not known (or their text was empty).
struct Result {
  int Sent = 0;
  int Skipped = 0;
};

// Record flags, the values of the platform-neutral input record format the planner produces.
inline constexpr uint32_t mouseMove = 0x0001;
inline constexpr uint32_t mouseLeftDown = 0x0002;
inline constexpr uint32_t mouseLeftUp = 0x0004;
inline constexpr uint32_t mouseRightDown = 0x0008;
inline constexpr uint32_t mouseRightUp = 0x0010;
inline constexpr uint32_t mouseMiddleDown = 0x0020;
inline constexpr uint32_t mouseMiddleUp = 0x0040;
inline constexpr uint32_t mouseXDown = 0x0080;
inline constexpr uint32_t mouseXUp = 0x0100;
inline constexpr uint32_t mouseWheel = 0x0800;
inline constexpr uint32_t mouseHWheel = 0x1000;
inline constexpr uint32_t mouseAbsolute = 0x8000;
inline constexpr uint32_t keyExtended = 0x1;
inline constexpr uint32_t keyUp = 0x2;
inline constexpr uint32_t keyUnicode = 0x4;
inline constexpr uint32_t keyScancode = 0x8;
// The extra buttons' numbers, carried in a mouse record's data.
inline constexpr int32_t xButton1 = 1;
inline constexpr int32_t xButton2 = 2;

// One planned input record: a mouse record (position, data, flags) or a keyboard record (virtual
// key, scan code or UTF-16 unit, flags).
struct act {
  bool key = false;
  uint32_t flags = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t data = 0;
  uint16_t scan = 0;
  uint16_t vk = 0;

  bool operator==(const act&) const = default;
};

// A key by its set-1 scan code and extended flag, or by virtual key when vk is not 0.
struct keyDef {
  uint16_t scan = 0;
  bool extended = false;
  uint16_t vk = 0;
};

// The key table: 121 key code names.
const std::map<std::string, keyDef, std::less<>>& keys();

// The Linux input key code (as in linux/input-event-codes.h) of a key record's scan code and
// extended flag, or of its virtual key; 0 for none. The X key code is this plus 8.
uint16_t EvdevKey(uint16_t scan, bool extended, uint16_t vk);

// Wheel amounts a source sent that did not yet add up to a whole notch.
struct WheelRest {
  int64_t dx = 0;
  int64_t dy = 0;
};

// Where planned records go. One call is one batch, delivered as a whole.
class Sender {
 public:
  virtual ~Sender() = default;
  // Delivers the records in order. Gives the number delivered and, when that is short of all of
  // them, the cause.
  virtual std::pair<int, base::Error> Send(std::span<const act> acts, WheelRest& rest) = 0;
};

// The XTest sender on an X display ("" for $DISPLAY), connected at its first batch and again
// after a lost connection. Text is typed through spare key codes that it maps for the moment
// and maps back once text has stopped for a second (measured on clock; null: the real clock).
std::shared_ptr<Sender> NewXTestSender(std::string display = "", base::Clock* clock = nullptr);
// The process-wide XTest sender on $DISPLAY.
std::shared_ptr<Sender> DefaultSender();

// One per input source, used by one task at a time.
class Injector {
 public:
  // On the process-wide desk attachment and XTest sender.
  Injector();
  Injector(rddesk::Desk& desk, std::shared_ptr<Sender> sender);

  // Plans the batch and sends its records: the sent count from sending, the skipped count from
  // planning, and the sending error. While the input desktop may not be used nothing is sent
  // and the error is the attachment's (ErrRefused for a lock screen).
  std::pair<Result, base::Error> Apply(const Batch& batch);
  // Lifts every button and key this injector holds; (0, nil) with nothing held. The lifts go
  // out even while the lock screen has the input, since held keys would otherwise stay down
  // there; a lift types nothing.
  std::pair<int, base::Error> Release();

  // The pure planning steps that Apply and Release send: records and the skipped count, and
  // the release records. Both update what the injector holds.
  std::pair<std::vector<act>, int> plan(std::span<const Event> events);
  std::vector<act> releasePlan();

  int32_t x() const { return x_; }
  int32_t y() const { return y_; }
  const std::set<std::string>& held_keys() const { return keys_; }
  bool held_button(int b) const { return buttons_[b]; }

 private:
  std::pair<int, base::Error> send(const std::vector<act>& acts, bool lifts_only);

  rddesk::Desk* desk_;
  std::shared_ptr<Sender> sender_;
  std::set<std::string> keys_;
  std::array<bool, 5> buttons_{};
  int32_t x_ = 0;
  int32_t y_ = 0;
  WheelRest wheel_;
};

Injector NewInjector();

// Clamps a position to the 0..65535 scale.
int32_t clampPos(int64_t v);

}  // namespace vantrel::rdinput
