// Planning events into input records, and sending them on the desktop the person sees.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdinput/rdinput.h"

namespace vantrel::rdinput {

namespace {

uint32_t buttonFlags(int b, bool down) {
  switch (b) {
    case 0:
      return down ? mouseLeftDown : mouseLeftUp;
    case 1:
      return down ? mouseMiddleDown : mouseMiddleUp;
    case 2:
      return down ? mouseRightDown : mouseRightUp;
    default:
      return down ? mouseXDown : mouseXUp;
  }
}

int32_t buttonData(int b) {
  if (b == 3) return xButton1;
  if (b == 4) return xButton2;
  return 0;
}

act buttonAct(int b, bool down, int32_t x, int32_t y) {
  return act{.key = false,
             .flags = mouseMove | mouseAbsolute | buttonFlags(b, down),
             .x = x,
             .y = y,
             .data = buttonData(b)};
}

act keyAct(const keyDef& def, bool down) {
  if (def.vk != 0) return act{.key = true, .flags = down ? 0u : keyUp, .vk = def.vk};
  uint32_t flags = keyScancode;
  if (def.extended) flags |= keyExtended;
  if (!down) flags |= keyUp;
  return act{.key = true, .flags = flags, .scan = def.scan};
}

// Text as UTF-16 code units; each invalid byte of UTF-8 reads as U+FFFD.
std::vector<uint16_t> Utf16(std::string_view s) {
  std::vector<uint16_t> units;
  while (!s.empty()) {
    base::text::DecodedRune r = base::text::DecodeRune(s);
    s.remove_prefix(r.size);
    if (r.rune >= 0x10000) {
      const char32_t v = r.rune - 0x10000;
      units.push_back(uint16_t(0xD800 + (v >> 10)));
      units.push_back(uint16_t(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(uint16_t(r.rune));
    }
  }
  return units;
}

}  // namespace

int32_t clampPos(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, 65535)); }

Injector::Injector() : Injector(rddesk::Shared(), DefaultSender()) {}

Injector::Injector(rddesk::Desk& desk, std::shared_ptr<Sender> sender)
    : desk_(&desk), sender_(std::move(sender)) {}

Injector NewInjector() { return Injector(); }

std::pair<std::vector<act>, int> Injector::plan(std::span<const Event> events) {
  std::vector<act> acts;
  int skipped = 0;
  for (const Event& e : events) {
    if (e.T == "m") {
      x_ = clampPos(e.X);
      y_ = clampPos(e.Y);
      acts.push_back(act{.flags = mouseMove | mouseAbsolute, .x = x_, .y = y_});
    } else if (e.T == "b") {
      if (e.B < 0 || e.B > 4) {
        ++skipped;
        continue;
      }
      x_ = clampPos(e.X);
      y_ = clampPos(e.Y);
      buttons_[e.B] = e.D;
      acts.push_back(buttonAct(int(e.B), e.D, x_, y_));
    } else if (e.T == "w") {
      // Wheel amounts go on as 32-bit values, as the record carries them.
      if (e.DY != 0) acts.push_back(act{.flags = mouseWheel, .data = int32_t(e.DY)});
      if (e.DX != 0) acts.push_back(act{.flags = mouseHWheel, .data = int32_t(e.DX)});
    } else if (e.T == "k") {
      auto it = keys().find(e.C);
      if (it == keys().end()) {
        ++skipped;
        continue;
      }
      if (e.D) {
        keys_.insert(e.C);
      } else {
        keys_.erase(e.C);
      }
      acts.push_back(keyAct(it->second, e.D));
    } else if (e.T == "u") {
      if (e.S.empty()) {
        ++skipped;
        continue;
      }
      for (uint16_t unit : Utf16(e.S)) {
        acts.push_back(act{.key = true, .flags = keyUnicode, .scan = unit});
        acts.push_back(act{.key = true, .flags = keyUnicode | keyUp, .scan = unit});
      }
    } else {
      ++skipped;
    }
  }
  return {std::move(acts), skipped};
}

std::vector<act> Injector::releasePlan() {
  std::vector<act> acts;
  for (int b = 0; b < 5; ++b) {
    if (!buttons_[b]) continue;
    acts.push_back(buttonAct(b, false, x_, y_));
    buttons_[b] = false;
  }
  // std::set keeps the names in ascending byte order.
  for (const std::string& code : keys_) acts.push_back(keyAct(keys().at(code), false));
  keys_.clear();
  return acts;
}

std::pair<Result, base::Error> Injector::Apply(const Batch& batch) {
  auto [acts, skipped] = plan(batch.Ev);
  auto [sent, err] = send(acts, false);
  return {Result{.Sent = sent, .Skipped = skipped}, std::move(err)};
}

std::pair<int, base::Error> Injector::Release() { return send(releasePlan(), true); }

std::pair<int, base::Error> Injector::send(const std::vector<act>& acts, bool lifts_only) {
  if (acts.empty()) return {0, {}};
  // While the lock screen has the input (or it cannot be told whether it has), nothing that
  // could type or click goes out: a screen locker holds the keyboard, so the records would land
  // in its password field. Lifting what this injector holds is let through, so that no key
  // stays down on the lock screen.
  auto [name, err] = desk_->Attach();
  if (err && !lifts_only) return {0, std::move(err)};
  auto [taken, cause] = sender_->Send(acts, wheel_);
  if (taken < int(acts.size())) {
    return {taken, base::Errorf("SendInput took %d of %d: %v", taken, int(acts.size()), cause)};
  }
  return {taken, {}};
}

}  // namespace vantrel::rdinput
