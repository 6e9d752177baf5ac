// The desktop methods' logic on a stand-in desk and a virtual clock: the checks and their
// texts, what reaches the desk, the settling wait, and the answers' records.
#include "internal/sesshost/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::sesshost {
namespace {

using base::json::Json;
using screenctl::Window;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

// A desk whose windows are what `list` gives at the moment asked, whose clock moves only when
// the logic sleeps, and which records every operation it is asked for.
struct Fake {
  base::VirtualClock clock;
  std::function<base::Result<std::vector<Window>>(base::Duration since)> list = [](base::Duration) {
    return std::vector<Window>{};
  };
  uint64_t front = 0;
  bool raises = true;  // whether a raised window comes forward
  base::Error fail;    // what every input operation answers
  std::vector<std::string> calls;
  base::Time start = clock.Now();

  desk Desk() {
    return desk{
        .windows = [this] { return list(clock.Now() - start); },
        .click =
            [this](int x, int y, std::string_view b, bool dbl) {
              calls.push_back(base::Sprintf("click %d,%d %q %t", x, y, b, dbl));
              return fail;
            },
        .scroll =
            [this](int x, int y, int dy, int dx) {
              calls.push_back(base::Sprintf("scroll %d,%d %d %d", x, y, dy, dx));
              return fail;
            },
        .drag =
            [this](int x1, int y1, int x2, int y2) {
              calls.push_back(base::Sprintf("drag %d,%d %d,%d", x1, y1, x2, y2));
              return fail;
            },
        .keys =
            [this](const std::vector<std::string>& codes) {
              std::string all;
              for (const std::string& c : codes) all += " " + c;
              calls.push_back("keys" + all);
              return fail;
            },
        .typ =
            [this](std::string_view text) {
              calls.push_back(base::Sprintf("type %q", text));
              return fail;
            },
        .raise = [this](uint64_t h) -> base::Result<bool> {
          calls.push_back(base::Sprintf("raise %d", h));
          if (fail) return base::Fail(fail);
          if (raises) front = h;
          return raises;
        },
        .move =
            [this](uint64_t h, int x, int y, int w, int hh) {
              calls.push_back(base::Sprintf("move %d %d,%d %dx%d", h, x, y, w, hh));
              return fail;
            },
        .close =
            [this](uint64_t h) {
              calls.push_back(base::Sprintf("close %d", h));
              return fail;
            },
        .foreground = [this] { return front; },
        .sleep = [this](base::Duration d) { clock.Advance(d); },
        .now = [this] { return clock.Now(); },
    };
  }
  base::Duration Elapsed() const { return clock.Now() - start; }
};

const std::vector<Window> kTwo = {
    {.handle = 11,
     .title = "Editor",
     .process = "gedit",
     .x = 10,
     .y = 20,
     .w = 300,
     .h = 200,
     .foreground = true,
     .minimized = false},
    {.handle = 12,
     .title = "Term \"1\"",
     .process = "xterm",
     .x = 50,
     .y = 60,
     .w = 400,
     .h = 300,
     .foreground = false,
     .minimized = true},
};

std::string InputErr(const std::string& record, Fake& f) {
  base::Result<sessrpc::Value> got = inputDoorOn({record}, f.Desk());
  if (got) return "<no error: " + std::get<sessrpc::RawJSON>(*got).text + ">";
  return got.error().Message();
}

Json InputOK(const std::string& record, Fake& f) {
  base::Result<sessrpc::Value> got = inputDoorOn({record}, f.Desk());
  EXPECT_TRUE(got) << got.error().Message();
  return got ? Json::parse(std::get<sessrpc::RawJSON>(*got).text) : Json();
}

// Every refusal of "sess.input", word for word; none reaches the desktop or waits.
TEST(SessInput, RefusalsSendNothing) {
  struct Case {
    std::string record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"op":"tap"})",
       "sess.input: op must be click, scroll, drag, key, type, raise, move or close, got \"tap\""},
      {R"({})",
       "sess.input: op must be click, scroll, drag, key, type, raise, move or close, "
       "got \"\""},
      {R"({"op":"click"})", "sess.input: x is required"},
      {R"({"op":"click","x":5})", "sess.input: y is required"},
      {R"({"op":"click","x":5,"y":null})", "sess.input: y is required"},
      {R"({"op":"scroll","y":5})", "sess.input: x is required"},
      {R"({"op":"scroll","x":0,"y":0})",
       "sess.input: scroll needs dy or dx (notches; dy > 0 is up)"},
      {R"({"op":"drag","x":1,"y":2,"y2":4})", "sess.input: x2 is required"},
      {R"({"op":"drag","x":1,"y":2,"x2":3})", "sess.input: y2 is required"},
      {R"({"op":"key","keys":"ctrl++c","window":11})",
       "sess.input: keys like ctrl+s or enter are required: keys \"ctrl++c\" has an empty part "
       "(write ctrl+c, not ctrl++c; the plus key is \"plus\")"},
      {R"({"op":"key"})",
       "sess.input: keys like ctrl+s or enter are required: keys \"\" has an empty part (write "
       "ctrl+c, not ctrl++c; the plus key is \"plus\")"},
      {R"({"op":"type","text":"","window":11})", "sess.input: text is required"},
      {R"({"op":"raise"})", "sess.input: window is required (a handle from the window list)"},
      {R"({"op":"move","x":1})", "sess.input: window is required (a handle from the window list)"},
      {R"({"op":"close","window":0})",
       "sess.input: window is required (a handle from the window list)"},
      {R"({"op":"move","window":99,"x":1})",
       "sess.input: window 99 is not in the window list (closed, hidden or minimized?)"},
      {"[1]",
       "sess.input: the arguments did not read: json: cannot unmarshal array into Go value of type "
       "sesshost.inputArgs"},
      {R"({"op":"click","x":"5"})",
       "sess.input: the arguments did not read: json: cannot unmarshal string into Go struct field "
       ".x of type int"},
      {R"({"op":"close","window":-1})",
       "sess.input: the arguments did not read: json: cannot unmarshal number -1 into Go struct "
       "field .window of type uint64"},
  };
  for (const Case& c : cases) {
    Fake f;
    f.list = [](base::Duration) { return kTwo; };
    EXPECT_EQ(InputErr(c.record, f), c.want) << c.record;
    EXPECT_THAT(f.calls, IsEmpty()) << c.record;
    EXPECT_EQ(f.Elapsed(), base::Duration::zero()) << c.record;
  }
  Fake f;
  base::Result<sessrpc::Value> none = inputDoorOn({}, f.Desk());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sess.input: there is no request");
}

// A failed operation is the answer as it is, and no settling wait follows.
TEST(SessInput, AnOperationsErrorIsTheAnswer) {
  Fake f;
  f.fail = base::NewError(
      "the screen is locked or showing a secure prompt (UAC), which this user "
      "cannot see; a person has to unlock it");
  EXPECT_EQ(InputErr(R"({"op":"click","x":1,"y":2,"button":"left","double":true})", f),
            f.fail.Message());
  EXPECT_EQ(InputErr(R"({"op":"raise","window":12})", f), f.fail.Message());
  EXPECT_THAT(f.calls, ElementsAre("click 1,2 \"left\" true", "raise 12"));
  EXPECT_EQ(f.Elapsed(), base::Duration::zero());
}

TEST(SessInput, OperationsReachTheDeskAndAnswer) {
  Fake f;
  f.list = [](base::Duration) { return kTwo; };
  f.front = 11;
  Json got = InputOK(R"({"op":"click","x":300,"y":-4,"button":"right","double":true})", f);
  EXPECT_EQ(got, Json::parse(R"({"op":"click","settleMs":550,"settled":true})"));
  got = InputOK(R"({"op":"scroll","x":3,"y":4,"dy":-3})", f);
  got = InputOK(R"({"op":"drag","x":1,"y":2,"x2":3,"y2":4})", f);
  got = InputOK(R"({"op":"close","window":12})", f);
  EXPECT_EQ(got, Json::parse(R"({"op":"close","settleMs":550,"settled":true})"));
  EXPECT_THAT(f.calls, ElementsAre("click 300,-4 \"right\" true", "scroll 3,4 -3 0", "drag 1,2 3,4",
                                   "close 12"));
  f.calls.clear();

  // Keys go to the window brought forward, which is the target.
  got = InputOK(R"({"op":"key","keys":"ctrl+shift+t","window":12})", f);
  EXPECT_THAT(f.calls, ElementsAre("raise 12", "keys ControlLeft ShiftLeft KeyT"));
  EXPECT_EQ(got.at("target").at("handle"), 12);
  EXPECT_EQ(got.at("target").at("process"), "xterm");
  // Without a window, to whatever is in front.
  f.calls.clear();
  got = InputOK(R"({"op":"type","text":"안녕 \ud83d\ude00"})", f);
  EXPECT_THAT(f.calls, ElementsAre("type \"안녕 😀\""));
  EXPECT_EQ(got.at("target").at("handle"), 12);
  // A front window that is not listed is no target.
  f.front = 77;
  got = InputOK(R"({"op":"key","keys":"enter"})", f);
  EXPECT_FALSE(got.contains("target"));
}

// "key" and "type" send nothing when the window stays behind, and name the one in front.
TEST(SessInput, KeysGoNowhereWhenTheWindowStaysBehind) {
  Fake f;
  f.list = [](base::Duration) { return kTwo; };
  f.raises = false;
  f.front = 11;
  EXPECT_EQ(InputErr(R"({"op":"key","keys":"ctrl+s","window":12})", f),
            "sess.input: could not bring window 12 to the front, so nothing was sent (the front "
            "window is 11 gedit \"Editor\")");
  f.front = 0x3a00004;
  EXPECT_EQ(InputErr(R"({"op":"type","text":"x","window":12})", f),
            "sess.input: could not bring window 12 to the front, so nothing was sent (the front "
            "window is 60817412 (not in the list))");
  EXPECT_THAT(f.calls, ElementsAre("raise 12", "raise 12"));

  // "raise" itself is answered, raised false, with the settling fields.
  Json got = InputOK(R"({"op":"raise","window":12})", f);
  EXPECT_EQ(got.at("raised"), false);
  EXPECT_EQ(got.at("target").at("handle"), 12);
  EXPECT_EQ(got.at("settled"), true);
  EXPECT_EQ(got.at("settleMs"), 550);
}

// "move" fills in what was left out from the list and reports the window as listed after.
TEST(SessInput, MoveKeepsWhatWasNotAsked) {
  Fake f;
  std::vector<Window> now = kTwo;
  f.list = [&](base::Duration) { return now; };
  desk d = f.Desk();
  d.move = [&](uint64_t h, int x, int y, int w, int hh) {
    f.calls.push_back(base::Sprintf("move %d %d,%d %dx%d", h, x, y, w, hh));
    now[1].x = x;
    now[1].y = y;
    return base::Error();
  };
  base::Result<sessrpc::Value> got = inputDoorOn({R"({"op":"move","window":12,"x":0,"y":7})"}, d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(f.calls, ElementsAre("move 12 0,7 400x300"));
  EXPECT_EQ(std::get<sessrpc::RawJSON>(*got).text,
            R"({"op":"move","asked":[0,7,400,300],"got":{"handle":12,"title":"Term \"1\"",)"
            R"("process":"xterm","x":0,"y":7,"w":400,"h":300,"minimized":true},)"
            R"("settleMs":550,"settled":true})");
  // Gone once it settled: no "got".
  d.move = [&](uint64_t, int, int, int, int) {
    now.pop_back();
    return base::Error();
  };
  got = inputDoorOn({R"({"op":"move","window":12,"w":10,"h":10})"}, d);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Json::parse(std::get<sessrpc::RawJSON>(*got).text),
            Json::parse(R"({"op":"move","asked":[0,7,10,10],"settleMs":550,"settled":true})"));
}

// The settling wait on the virtual clock.
TEST(Settle, WaitsForTwoLooksThatAgree) {
  auto titled = [](std::string title) {
    Window w;
    w.handle = 1;
    w.title = std::move(title);
    return std::vector<Window>{w};
  };
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<Window>>(base::Duration)> list;
    bool settled;
    base::Duration ms;
  };
  const std::vector<Case> cases = {
      {"still", [&](base::Duration) { return titled("a"); }, true, 550ms},
      // Looks at 350, 550, 750: the change at 500 is seen once.
      {"changes once", [&](base::Duration t) { return titled(t < 500ms ? "a" : "b"); }, true,
       750ms},
      {"a title changing every 100 ms",
       [&](base::Duration t) { return titled(std::to_string(t / 100ms)); }, false, 2550ms},
      {"a list that fails the same way",
       [](base::Duration) -> base::Result<std::vector<Window>> {
         return base::Fail(base::NewError("no display"));
       },
       true, 550ms},
      {"a list that fails differently each time",
       [](base::Duration t) -> base::Result<std::vector<Window>> {
         return base::Fail(base::Errorf("failed at %d", t.count()));
       },
       false, 2550ms},
  };
  for (const Case& c : cases) {
    Fake f;
    f.list = c.list;
    inputResult r;
    settle(f.Desk(), r);
    EXPECT_EQ(r.settled, c.settled) << c.name;
    EXPECT_EQ(r.settleMs, std::chrono::duration_cast<std::chrono::milliseconds>(c.ms).count())
        << c.name;
    if (!c.settled) {
      EXPECT_GE(r.settleMs, 2500) << c.name;
    }
  }
}

TEST(Settle, FingerprintLookupAndDescribe) {
  Fake f;
  f.list = [](base::Duration) { return kTwo; };
  desk d = f.Desk();
  EXPECT_EQ(fingerprint(d),
            "11|Editor|10,20,300,200|true|false\n12|Term \"1\"|50,60,400,300|false|true\n");
  EXPECT_EQ(describe(d, 12), "12 xterm \"Term \\\"1\\\"\"");
  EXPECT_EQ(describe(d, 0), "0 (not in the list)");
  EXPECT_FALSE(lookup(d, 0));
  EXPECT_EQ(lookup(d, 11)->title, "Editor");
  f.list = [](base::Duration) -> base::Result<std::vector<Window>> {
    return base::Fail(base::NewError("cannot open the X display \":9\""));
  };
  EXPECT_EQ(fingerprint(d), "error: cannot open the X display \":9\"");
  EXPECT_FALSE(lookup(d, 11));
  EXPECT_EQ(describe(d, 11), "11 (not in the list)");
}

// --- "sess.screen" -------------------------------------------------------------------------------

screenctl::Image Plain(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  screenctl::Image img{.w = w, .h = h, .pix = std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return img;
}

struct Stage {
  screenctl::Shot shot{.Img = Plain(64, 48, 10, 20, 30), .X = 0, .Y = 0, .Note = ""};
  std::vector<Window> windows;
  int captures = 0;
  base::Error fail;

  base::Result<sessrpc::Value> Call(std::vector<std::string> params) {
    return screenDoorOn(
        params, [this] { return windows; },
        [this](uint64_t) -> base::Result<screenctl::Shot> {
          ++captures;
          if (fail) return base::Fail(fail);
          return shot;
        });
  }
  std::string Err(const std::string& record) {
    base::Result<sessrpc::Value> got = Call({record});
    return got ? "<no error>" : got.error().Message();
  }
  Json OK(const std::string& record) {
    base::Result<sessrpc::Value> got = Call({record});
    EXPECT_TRUE(got) << got.error().Message();
    return got ? Json::parse(std::get<sessrpc::RawJSON>(*got).text) : Json();
  }
};

TEST(SessScreen, RefusalsComeBeforeTheCapture) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"op":"shot"})", "sess.screen: op must be windows or capture, got \"shot\""},
      {R"({"op":"capture","maxW":5000})", "sess.screen: maxW must be 1..4096"},
      {R"({"op":"capture","maxW":-1})", "sess.screen: maxW must be 1..4096"},
      {R"({"op":"capture","maxW":4294967297})", "sess.screen: maxW must be 1..4096"},
      {R"({"op":"capture","format":"JPEG"})",
       "sess.screen: format must be png or jpeg, got \"JPEG\""},
      {R"({"op":"capture","format":"webp","crop":[]})",
       "sess.screen: format must be png or jpeg, got \"webp\""},
      {R"({"op":"capture","crop":[]})", "sess.screen: crop is [x, y, w, h], got 0 numbers"},
      {R"({"op":"capture","crop":[1,2,3,4,5]})",
       "sess.screen: crop is [x, y, w, h], got 5 numbers"},
      {R"({"op":"capture","crop":[1,2,3.5,4]})",
       "sess.screen: the arguments did not read: json: cannot unmarshal number 3.5 into Go struct "
       "field .crop of type int"},
      {R"({"op":"capture","crop":{}})",
       "sess.screen: the arguments did not read: json: cannot unmarshal object into Go struct "
       "field .crop of type []int"},
      {R"("capture")",
       "sess.screen: the arguments did not read: json: cannot unmarshal string into Go value of "
       "type sesshost.screenArgs"},
  };
  for (const auto& [record, want] : cases) {
    Stage s;
    EXPECT_EQ(s.Err(record), want) << record;
    EXPECT_EQ(s.captures, 0) << record;
  }
  Stage s;
  base::Result<sessrpc::Value> none = s.Call({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sess.screen: there is no request");
}

TEST(SessScreen, CapturesCropsShrinksAndEncodes) {
  Stage s;
  s.shot = {.Img = Plain(3840, 2160, 10, 20, 30), .X = -3840, .Y = 100, .Note = ""};
  // The default width: a third of a 3840 x 2160 screen.
  Json got = s.OK(R"({"op":"capture","maxW":0})");
  EXPECT_EQ(got.at("w"), 1280);
  EXPECT_EQ(got.at("h"), 720);
  EXPECT_DOUBLE_EQ(got.at("scale").get<double>(), 1.0 / 3);
  EXPECT_EQ(got.at("x"), -3840);
  EXPECT_EQ(got.at("y"), 100);
  EXPECT_EQ(got.at("mime"), "image/png");
  EXPECT_FALSE(got.contains("note"));
  auto [small, scale] = screenctl::Shrink(s.shot.Img, 1280);
  EXPECT_EQ(*base::text::Base64Decode(got.at("image").get<std::string>()),
            *screenctl::EncodePNG(small));

  // A crop is taken before shrinking; x and y move with it.
  got = s.OK(R"({"op":"capture","crop":[10,20,100,100],"format":"jpeg"})");
  EXPECT_EQ(got.at("w"), 100);
  EXPECT_EQ(got.at("h"), 100);
  EXPECT_EQ(got.at("scale"), 1);
  EXPECT_EQ(got.at("x"), -3830);
  EXPECT_EQ(got.at("y"), 120);
  EXPECT_EQ(got.at("mime"), "image/jpeg");
  const std::string jpeg = *base::text::Base64Decode(got.at("image").get<std::string>());
  EXPECT_EQ(jpeg, *screenctl::EncodeJPEG(Plain(100, 100, 10, 20, 30), 80));
  // Padded, standard alphabet.
  EXPECT_EQ(got.at("image").get<std::string>().size() % 4, 0u);

  EXPECT_EQ(s.Err(R"({"op":"capture","crop":[4000,0,10,10]})"),
            "sess.screen: crop [4000 0 10 10] is outside the 3840x2160 picture");

  // The picture of a window that gave none, with the note.
  s.shot = {.Img = Plain(20, 10, 1, 2, 3), .X = 5, .Y = 6, .Note = "the window would not draw"};
  got = s.OK(R"({"op":"capture","window":12,"maxW":4096,"crop":null})");
  EXPECT_EQ(got.at("note"), "the window would not draw");
  EXPECT_EQ(got.at("w"), 20);

  // The capture's own error as it is.
  s.fail = base::NewError(
      "window 12 is minimized, so it has no picture; bring it back first or "
      "capture the whole screen");
  EXPECT_EQ(s.Err(R"({"op":"capture","window":12})"), s.fail.Message());
}

TEST(SessScreen, WindowsAnswerAtTheOrigin) {
  Stage s;
  Json got = s.OK(R"({"op":"windows","maxW":9999,"format":"gif","crop":[]})");
  EXPECT_EQ(got.at("x"), 0);
  EXPECT_EQ(got.at("y"), 0);
  EXPECT_FALSE(got.contains("windows"));
  EXPECT_FALSE(got.contains("image"));
  EXPECT_TRUE(got.contains("ms"));
  s.windows = kTwo;
  got = s.OK(R"({"op":"windows"})");
  ASSERT_EQ(got.at("windows").size(), 2u);
  EXPECT_EQ(got.at("windows").at(0),
            Json::parse(R"({"handle":11,"title":"Editor","process":"gedit","x":10,"y":20,)"
                        R"("w":300,"h":200,"foreground":true})"));
  EXPECT_EQ(s.captures, 0);
}

}  // namespace
}  // namespace vantrel::sesshost
