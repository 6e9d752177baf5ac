#include "internal/rdinput/rdinput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/rddesk/rddesk.h"

namespace vantrel::rdinput {

void PrintTo(const act& a, std::ostream* os) {
  *os << "{key=" << a.key << " flags=0x" << std::hex << a.flags << std::dec << " x=" << a.x
      << " y=" << a.y << " data=" << a.data << " scan=0x" << std::hex << a.scan << " vk=0x" << a.vk
      << std::dec << "}";
}

namespace {

using testing::ElementsAre;

// Records what it is given and takes as many records as it is told.
class FakeSender : public Sender {
 public:
  std::pair<int, base::Error> Send(std::span<const act> acts, WheelRest&) override {
    batches.emplace_back(acts.begin(), acts.end());
    if (take < 0 || take >= int(acts.size())) return {int(acts.size()), {}};
    return {take, base::NewError("the display went away")};
  }
  std::vector<std::vector<act>> batches;
  int take = -1;
};

struct Fixture {
  std::atomic<bool> locked{false};
  rddesk::Desk desk{[this]() -> base::Result<bool> { return locked.load(); }};
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Injector injector{desk, sender};
};

constexpr uint32_t kAbs = mouseMove | mouseAbsolute;

act Mouse(uint32_t flags, int32_t x, int32_t y, int32_t data = 0) {
  return act{.flags = flags, .x = x, .y = y, .data = data};
}
act Wheel(uint32_t flags, int32_t data) { return act{.flags = flags, .data = data}; }
act Scan(uint16_t scan, uint32_t flags) {
  return act{.key = true, .flags = keyScancode | flags, .scan = scan};
}
act Vk(uint16_t vk, uint32_t flags) { return act{.key = true, .flags = flags, .vk = vk}; }
act Unit(uint16_t unit, bool up) {
  return act{.key = true, .flags = keyUnicode | (up ? keyUp : 0u), .scan = unit};
}

Event Move(int64_t x, int64_t y) { return Event{.T = "m", .X = x, .Y = y}; }
Event Button(int64_t b, bool d, int64_t x = 0, int64_t y = 0) {
  return Event{.T = "b", .X = x, .Y = y, .B = b, .D = d};
}
Event Key(std::string c, bool d) { return Event{.T = "k", .D = d, .C = std::move(c)}; }
Event Text(std::string s) { return Event{.T = "u", .S = std::move(s)}; }
Event WheelEvent(int64_t dx, int64_t dy) { return Event{.T = "w", .DX = dx, .DY = dy}; }

TEST(Keys, TableHoldsEveryKeyWithItsCode) {
  const auto& table = keys();
  EXPECT_EQ(table.size(), 121u);
  struct Case {
    const char* name;
    uint16_t scan;
    bool extended;
    uint16_t vk;
    uint16_t evdev;
  };
  const Case cases[] = {
      {"Digit1", 0x02, false, 0, 2},         {"Digit0", 0x0B, false, 0, 11},
      {"KeyQ", 0x10, false, 0, 16},          {"KeyA", 0x1E, false, 0, 30},
      {"KeyL", 0x26, false, 0, 38},          {"KeyM", 0x32, false, 0, 50},
      {"F10", 0x44, false, 0, 68},           {"F11", 0x57, false, 0, 87},
      {"F12", 0x58, false, 0, 88},           {"F13", 0x64, false, 0, 183},
      {"F23", 0x6E, false, 0, 193},          {"F24", 0x76, false, 0, 194},
      {"IntlRo", 0x73, false, 0, 89},        {"IntlYen", 0x7D, false, 0, 124},
      {"IntlBackslash", 0x56, false, 0, 86}, {"Enter", 0x1C, false, 0, 28},
      {"NumpadEnter", 0x1C, true, 0, 96},    {"ControlRight", 0x1D, true, 0, 97},
      {"ArrowUp", 0x48, true, 0, 103},       {"Numpad8", 0x48, false, 0, 72},
      {"MetaLeft", 0x5B, true, 0, 125},      {"ContextMenu", 0x5D, true, 0, 127},
      {"PrintScreen", 0x37, true, 0, 99},    {"Pause", 0, false, 0x13, 119},
      {"NumLock", 0, false, 0x90, 69},       {"Lang1", 0, false, 0x15, 122},
      {"Lang2", 0, false, 0x19, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = table.find(c.name);
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second.scan, c.scan);
    EXPECT_EQ(it->second.extended, c.extended);
    EXPECT_EQ(it->second.vk, c.vk);
    EXPECT_EQ(EvdevKey(c.scan, c.extended, c.vk), c.evdev);
  }
  EXPECT_EQ(table.count("F14") + table.count("KeyZ") + table.count("Space"), 3u);
  EXPECT_EQ(table.count("Fn") + table.count("keya") + table.count("Numpad5 "), 0u);

  // Every key reaches a key of its own on this side.
  std::set<uint16_t> seen;
  for (const auto& [name, def] : table) {
    const uint16_t code = EvdevKey(def.scan, def.extended, def.vk);
    EXPECT_NE(code, 0) << name;
    EXPECT_TRUE(seen.insert(code).second) << name << " shares input key " << code;
  }
}

struct PlanCase {
  const char* what;
  std::vector<Event> events;
  std::vector<act> acts;
  int skipped;
};

TEST(Plan, EventsBecomeRecords) {
  const PlanCase cases[] = {
      {"a move is clamped onto the scale", {Move(70000, -5)}, {Mouse(kAbs, 65535, 0)}, 0},
      {"a move inside the scale", {Move(0, 65535)}, {Mouse(kAbs, 0, 65535)}, 0},
      {"left, middle and right buttons",
       {Button(0, true, 1, 2), Button(1, true, 3, 4), Button(2, false, -1, 99999)},
       {Mouse(kAbs | mouseLeftDown, 1, 2), Mouse(kAbs | mouseMiddleDown, 3, 4),
        Mouse(kAbs | mouseRightUp, 0, 65535)},
       0},
      {"extra buttons carry their number",
       {Button(3, true, 5, 6), Button(4, false, 5, 6)},
       {Mouse(kAbs | mouseXDown, 5, 6, xButton1), Mouse(kAbs | mouseXUp, 5, 6, xButton2)},
       0},
      {"buttons outside 0..4 are skipped", {Button(5, true), Button(-1, true)}, {}, 2},
      {"the wheel goes vertical first",
       {WheelEvent(-120, 120)},
       {Wheel(mouseWheel, 120), Wheel(mouseHWheel, -120)},
       0},
      {"a still wheel plans nothing and skips nothing", {WheelEvent(0, 0)}, {}, 0},
      {"wheel amounts are 32-bit",
       {WheelEvent(0, (int64_t(1) << 32) + 7)},
       {Wheel(mouseWheel, 7)},
       0},
      {"a key by virtual key",
       {Key("Pause", true), Key("Pause", false)},
       {Vk(0x13, 0), Vk(0x13, keyUp)},
       0},
      {"an extended key",
       {Key("ArrowUp", true), Key("ArrowUp", false)},
       {Scan(0x48, keyExtended), Scan(0x48, keyExtended | keyUp)},
       0},
      {"a plain key", {Key("Digit0", true)}, {Scan(0x0B, 0)}, 0},
      {"unknown keys are skipped", {Key("Fn", true), Key("keya", true)}, {}, 2},
      {"text outside the basic plane is a surrogate pair",
       {Text("\U0001F600")},
       {Unit(0xD83D, false), Unit(0xD83D, true), Unit(0xDE00, false), Unit(0xDE00, true)},
       0},
      {"text is typed unit by unit",
       {Text("h\xC3\xA9")},
       {Unit('h', false), Unit('h', true), Unit(0xE9, false), Unit(0xE9, true)},
       0},
      {"invalid UTF-8 types the replacement character",
       {Text("\xFF")},
       {Unit(0xFFFD, false), Unit(0xFFFD, true)},
       0},
      {"empty text is skipped", {Text("")}, {}, 1},
      {"unknown kinds are skipped",
       {Event{.T = "mm"}, Event{.T = ""}, Event{.T = "M"}, Event{.T = "x"}},
       {},
       4},
      {"a skipped event does not stop the rest",
       {Key("Nope", true), Move(1, 1), Button(9, true)},
       {Mouse(kAbs, 1, 1)},
       2},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Injector injector(rddesk::Shared(), std::make_shared<FakeSender>());
    auto [acts, skipped] = injector.plan(c.events);
    EXPECT_THAT(acts, testing::ContainerEq(c.acts));
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST(Plan, HeldStateFollowsThePlannedEvents) {
  Fixture f;
  Injector& in = f.injector;
  auto [acts, skipped] = in.plan(std::vector<Event>{Key("ShiftLeft", true), Key("ShiftLeft", true),
                                                    Key("KeyB", false), Button(2, true, 9, 8)});
  // A press of a held key presses again; a release of a key not held is still sent.
  EXPECT_THAT(acts, ElementsAre(Scan(0x2A, 0), Scan(0x2A, 0), Scan(0x30, keyUp),
                                Mouse(kAbs | mouseRightDown, 9, 8)));
  EXPECT_THAT(in.held_keys(), ElementsAre("ShiftLeft"));
  EXPECT_TRUE(in.held_button(2));
  EXPECT_EQ(in.x(), 9);
  EXPECT_EQ(in.y(), 8);
  (void)in.plan(std::vector<Event>{Key("ShiftLeft", false), Button(2, false, 1, 1)});
  EXPECT_TRUE(in.held_keys().empty());
  EXPECT_FALSE(in.held_button(2));
}

TEST(Injector, ReleaseLiftsButtonsFirstThenKeysInNameOrder) {
  Fixture f;
  auto [r, err] = f.injector.Apply(
      Batch{.Gen = 3,
            .Ev = {Key("ShiftLeft", true), Key("KeyA", true), Button(3, true, 100, 200),
                   Button(0, true, 300, 400), Move(500, 600)}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Sent, 5);
  auto [sent, release_err] = f.injector.Release();
  ASSERT_FALSE(release_err) << release_err.Message();
  EXPECT_EQ(sent, 4);
  ASSERT_EQ(f.sender->batches.size(), 2u);
  EXPECT_THAT(f.sender->batches[1], ElementsAre(Mouse(kAbs | mouseLeftUp, 500, 600),
                                                Mouse(kAbs | mouseXUp, 500, 600, xButton1),
                                                Scan(0x1E, keyUp), Scan(0x2A, keyUp)));
  // Nothing is held any more, so a second release sends nothing.
  auto [again, again_err] = f.injector.Release();
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(again_err);
  EXPECT_EQ(f.sender->batches.size(), 2u);
}

TEST(Injector, NothingToSendTouchesNothing) {
  Fixture f;
  f.locked = true;  // not even the attachment is consulted
  auto [sent, err] = f.injector.Release();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  auto [r, apply_err] = f.injector.Apply(Batch{.Ev = {WheelEvent(0, 0), Key("Nope", true)}});
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_FALSE(apply_err);
  EXPECT_TRUE(f.sender->batches.empty());
}

TEST(Injector, GenerationHasNoEffect) {
  Fixture a, b;
  const std::vector<Event> events = {Move(1, 2), Key("KeyA", true), Text("x")};
  (void)a.injector.Apply(Batch{.Gen = 0, .Ev = events});
  (void)b.injector.Apply(Batch{.Gen = 0xFFFFFFFF, .Ev = events});
  EXPECT_EQ(a.sender->batches, b.sender->batches);
}

TEST(Injector, LockScreenGetsNothingButLifts) {
  Fixture f;
  auto [r, err] = f.injector.Apply(Batch{.Ev = {Key("ControlLeft", true)}});
  ASSERT_FALSE(err);
  f.locked = true;
  // Typing into a locked screen would type into its password field.
  std::tie(r, err) = f.injector.Apply(
      Batch{.Ev = {Text("hunter2"), Key("KeyA", true), Button(0, true), Button(7, true)}});
  EXPECT_TRUE(base::Is(err, rddesk::ErrRefused)) << err.Message();
  EXPECT_EQ(r.Sent, 0);
  EXPECT_EQ(r.Skipped, 1);
  EXPECT_EQ(f.sender->batches.size(), 1u);
  // What the injector holds is lifted all the same, so no key stays down on the lock screen.
  auto [sent, release_err] = f.injector.Release();
  EXPECT_FALSE(release_err) << release_err.Message();
  EXPECT_EQ(sent, 3);
  ASSERT_EQ(f.sender->batches.size(), 2u);
  EXPECT_THAT(f.sender->batches[1],
              ElementsAre(Mouse(kAbs | mouseLeftUp, 0, 0), Scan(0x1D, keyUp), Scan(0x1E, keyUp)));
}

TEST(Injector, UnknownLockStateSendsNothing) {
  Fixture f;
  rddesk::Desk broken([]() -> base::Result<bool> { return base::Fail(base::NewError("no bus")); });
  Injector injector(broken, f.sender);
  auto [r, err] = injector.Apply(Batch{.Ev = {Text("a")}});
  EXPECT_EQ(err.Message(), "OpenInputDesktop: no bus");
  EXPECT_EQ(r.Sent, 0);
  EXPECT_TRUE(f.sender->batches.empty());
}

TEST(Injector, ShortSendNamesWhatWasTaken) {
  Fixture f;
  f.sender->take = 2;
  auto [r, err] = f.injector.Apply(Batch{.Ev = {Move(1, 1), Move(2, 2), Key("KeyQ", true)}});
  EXPECT_EQ(r.Sent, 2);
  EXPECT_EQ(err.Message(), "SendInput took 2 of 3: the display went away");
  // The held state is not rolled back.
  EXPECT_THAT(f.injector.held_keys(), ElementsAre("KeyQ"));
}

TEST(Json, EventsLeaveOutEmptyMembers) {
  EXPECT_EQ(*MarshalEvent(Event{.T = "m"}), R"({"t":"m"})");
  EXPECT_EQ(*MarshalEvent(Event{.T = "b", .X = 1, .Y = 2, .B = 3, .D = true}),
            R"({"t":"b","x":1,"y":2,"b":3,"d":true})");
  EXPECT_EQ(*MarshalEvent(Event{.T = "w", .DX = -120, .DY = 120}),
            R"({"t":"w","dx":-120,"dy":120})");
  EXPECT_EQ(*MarshalEvent(Event{.T = "u", .C = "KeyA", .S = "<a>"}),
            R"({"t":"u","c":"KeyA","s":"\u003ca\u003e"})");
  EXPECT_EQ(*MarshalBatch(Batch{.Gen = 7, .Ev = {Event{.T = "m"}}}), R"({"g":7,"ev":[{"t":"m"}]})");
}

TEST(Json, BatchesDecode) {
  base::Result<Batch> b =
      ParseBatch(R"({"g":4294967295,"ev":[{"t":"k","c":"KeyA","d":true,"extra":1},)"
                 R"({"t":"w","dy":-240},null,{"T":"m","X":5}]})");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Gen, 4294967295u);
  EXPECT_THAT(b->Ev, ElementsAre(Event{.T = "k", .D = true, .C = "KeyA"},
                                 Event{.T = "w", .DY = -240}, Event{}, Event{.T = "m", .X = 5}));
  base::Result<Batch> round = ParseBatch(*MarshalBatch(*b));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, *b);
  EXPECT_TRUE(ParseBatch("null"));

  for (const char* bad : {R"({"ev":{}})", R"({"ev":[1]})", R"({"ev":[{"x":1.5}]})", R"({"g":-1})",
                          R"({"ev":[{"t":5}]})", R"([1])", R"({"ev":[)"}) {
    EXPECT_FALSE(ParseBatch(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::rdinput
