// "sess.screen" and "sess.input" through a running vantrel-sess whose display is an Xvfb of
// the test's own, under openbox, against windows of the screen tools' test client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "internal/screenctl/picture_testing.h"
#include "internal/screenctl/x11/desktop_testing.h"
#include "internal/sesshost/window_testing.h"

namespace vantrel::sesshost {
namespace {

using base::json::Json;
using screenctl::Image;
using screenctl::screenctl_testing::Client;
using screenctl::screenctl_testing::Desktop;
using screenctl::screenctl_testing::Program;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Link = sesshost::testing::Window;
using base::testwait::Eventually;

std::string Vanished(uint64_t id) {
  return base::Sprintf("there is no window %d any more (it closed); list the windows again", id);
}

// A session server on the display, in a folder (and home) of its own.
class Server {
 public:
  explicit Server(const std::string& display) {
    char tmpl[] = "/tmp/sess-x11-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0700);
    program_ = std::make_unique<Program>(
        display,
        std::vector<std::string>{VANTREL_SESS_PROGRAM, "--config", dir_, "--daemon-socket",
                                 "/nonexistent/daemon.sock"},
        std::vector<std::string>{"HOME=" + dir_});
    up_ = Eventually([&] { return sessrpc::Dial(dir_ + "/sess.sock").has_value(); });
  }
  ~Server() {
    program_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool up() const { return up_; }
  Link Dial(std::string_view suffix = "") {
    auto c = sessrpc::Dial(dir_ + "/sess.sock" + std::string(suffix));
    EXPECT_TRUE(c) << c.error().Message();
    return Link{std::move(*c), Json()};
  }

 private:
  std::string dir_;
  std::unique_ptr<Program> program_;
  bool up_ = false;
};

Desktop* g_desktop = nullptr;
Server* g_server = nullptr;

class Environment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
    delete g_desktop;
    g_desktop = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

class SessX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_desktop == nullptr) g_desktop = new Desktop();
    if (g_desktop->why.empty() && g_server == nullptr) {
      g_server = new Server(g_desktop->server.display());
    }
  }
  void SetUp() override {
    if (!g_desktop->why.empty()) GTEST_SKIP() << "no X desktop for these tests: " << g_desktop->why;
    ASSERT_TRUE(g_server->up()) << "vantrel-sess did not start";
    display_ = g_desktop->server.display();
    link_ = std::make_unique<Link>(g_server->Dial());
  }

  std::unique_ptr<Client> Open(std::vector<std::string> args) {
    auto c = std::make_unique<Client>(display_, std::move(args));
    EXPECT_NE(c->id(), 0u) << "the test client did not start";
    return c;
  }

  Json Call(std::string_view method, const std::string& record) {
    base::Result<Json> got = link_->Call(method, {record});
    EXPECT_TRUE(got) << method << " " << record << ": " << got.error().Message();
    return got ? *got : Json();
  }
  std::string Err(std::string_view method, const std::string& record) {
    return link_->Err(method, {record});
  }
  Json Windows() { return Call("sess.screen", R"({"op":"windows"})"); }
  std::optional<Json> Listed(uint64_t id) {
    Json list = Windows();
    if (!list.contains("windows")) return std::nullopt;
    for (const Json& w : list.at("windows")) {
      if (w.at("handle") == id) return w;
    }
    return std::nullopt;
  }
  bool Front(uint64_t id) {
    return Eventually([&] {
      std::optional<Json> w = Listed(id);
      return w && w->value("foreground", false);
    });
  }
  Image Picture(const Json& answer) {
    base::Result<std::string> bytes =
        base::text::Base64Decode(answer.at("image").get<std::string>());
    EXPECT_TRUE(bytes);
    if (!bytes) return Image{};
    return answer.at("mime") == "image/png" ? screenctl::screenctl_testing::DecodePNG(*bytes)
                                            : screenctl::screenctl_testing::DecodeJPEG(*bytes);
  }

  std::string display_;
  std::unique_ptr<Link> link_;
};

std::array<int, 3> Rgb(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2]};
}

TEST_F(SessX11, ScreenListsCapturesCropsAndEncodes) {
  auto covered = Open({"--title", "Covered", "--geometry", "400x300+100+100", "--colour", "C81E1E",
                       "--right", "1EC81E"});
  auto over = Open({"--title", "Over", "--geometry", "400x400+300+50", "--colour", "1E1EC8"});
  ASSERT_TRUE(Front(over->id()));

  // The list, front first, each window with its process; the answer at the origin.
  Json list = Windows();
  EXPECT_EQ(list.at("op"), "windows");
  EXPECT_EQ(list.at("x"), 0);
  EXPECT_EQ(list.at("y"), 0);
  ASSERT_GE(list.at("windows").size(), 2u);
  const Json o = list.at("windows").at(0), c = list.at("windows").at(1);
  EXPECT_EQ(o.at("handle"), over->id());
  EXPECT_EQ(o.at("title"), "Over");
  EXPECT_EQ(o.at("process"), "screenctl_testclient");
  EXPECT_EQ(o.at("foreground"), true);
  EXPECT_EQ(c.at("handle"), covered->id());
  EXPECT_FALSE(c.contains("foreground"));

  // The whole 1920 x 1080 screen at the default width.
  Json whole = Call("sess.screen", R"({"op":"capture","maxW":0})");
  EXPECT_EQ(whole.at("w"), 1280);
  EXPECT_EQ(whole.at("h"), 720);
  EXPECT_DOUBLE_EQ(whole.at("scale").get<double>(), 1280.0 / 1920);
  EXPECT_EQ(whole.at("x"), 0);
  EXPECT_EQ(whole.at("y"), 0);
  EXPECT_EQ(whole.at("mime"), "image/png");
  EXPECT_FALSE(whole.contains("note"));
  Image img = Picture(whole);
  ASSERT_EQ(img.w, 1280);
  ASSERT_EQ(img.h, 720);
  const int ox = o.at("x").get<int>() + o.at("w").get<int>() / 2;
  const int oy = o.at("y").get<int>() + o.at("h").get<int>() / 2;
  EXPECT_EQ(Rgb(img, ox * 2 / 3, oy * 2 / 3), (std::array{0x1E, 0x1E, 0xC8}));
  EXPECT_EQ(Rgb(img, 1200, 700), (std::array{0, 0, 0}));

  // The same as JPEG at full width, within its loss.
  whole = Call("sess.screen", R"({"op":"capture","maxW":1920,"format":"jpeg"})");
  EXPECT_EQ(whole.at("mime"), "image/jpeg");
  EXPECT_EQ(whole.at("scale"), 1);
  img = Picture(whole);
  ASSERT_EQ(img.w, 1920);
  const std::array<int, 3> got = Rgb(img, ox, oy);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], (std::array{0x1E, 0x1E, 0xC8})[ch], 8);

  // The covered window's own picture, cut down to a part the other window hides on the screen.
  const int cx = c.at("w").get<int>() * 3 / 4, cy = c.at("h").get<int>() - 60;
  Json part = Call(
      "sess.screen",
      base::Sprintf(R"({"op":"capture","window":%d,"crop":[%d,%d,50,40]})", covered->id(), cx, cy));
  EXPECT_EQ(part.at("w"), 50);
  EXPECT_EQ(part.at("h"), 40);
  EXPECT_EQ(part.at("scale"), 1);
  EXPECT_EQ(part.at("x"), c.at("x").get<int>() + cx);
  EXPECT_EQ(part.at("y"), c.at("y").get<int>() + cy);
  EXPECT_FALSE(part.contains("note"));
  img = Picture(part);
  EXPECT_EQ(Rgb(img, 0, 0), (std::array{0x1E, 0xC8, 0x1E}));
  EXPECT_EQ(Rgb(img, 49, 39), (std::array{0x1E, 0xC8, 0x1E}));

  // Refusals, before anything is captured.
  EXPECT_EQ(Err("sess.screen", R"({"op":"capture","maxW":5000})"),
            "sess.screen: maxW must be 1..4096");
  EXPECT_EQ(Err("sess.screen", R"({"op":"capture","crop":[]})"),
            "sess.screen: crop is [x, y, w, h], got 0 numbers");
  EXPECT_EQ(Err("sess.screen", R"({"op":"capture","format":"JPEG"})"),
            "sess.screen: format must be png or jpeg, got \"JPEG\"");
  EXPECT_EQ(Err("sess.screen", R"({"op":"capture","crop":[1920,0,10,10]})"),
            "sess.screen: crop [1920 0 10 10] is outside the 1920x1080 picture");

  // A window that closed: its id is an error, and the server answers the next call.
  const uint64_t gone = covered->id();
  covered->Stop();
  ASSERT_TRUE(Eventually([&] { return !Listed(gone); }));
  EXPECT_EQ(Err("sess.screen", base::Sprintf(R"({"op":"capture","window":%d})", gone)),
            Vanished(gone));
  EXPECT_EQ(Err("sess.input", base::Sprintf(R"({"op":"close","window":%d})", gone)),
            Vanished(gone));
  EXPECT_TRUE(Listed(over->id()));

  // Neither method is a guest's.
  Link guest = g_server->Dial(".guest");
  for (std::string_view m : {"sess.screen", "sess.input"}) {
    EXPECT_EQ(guest.Err(m, {R"({"op":"windows"})"}),
              "this connection may only watch sessions that are being shown");
  }
}

TEST_F(SessX11, InputReachesTheWindowsAndSettles) {
  // Out of the window manager's hands, so that its click-to-focus grabs hold back no click.
  auto target = Open({"--title", "Target", "--override", "--geometry", "800x600+100+100"});
  Json got = Call("sess.input", R"({"op":"click","x":317,"y":211})");
  EXPECT_EQ(got.at("op"), "click");
  EXPECT_EQ(got.at("settled"), true);
  EXPECT_GE(got.at("settleMs").get<int>(), 550);
  EXPECT_THAT(target->Events(2), ElementsAre("button+ 1 @317,211", "button- 1 @317,211"));
  // A double click is four records.
  Call("sess.input", R"({"op":"click","x":400,"y":300,"button":"right","double":true})");
  EXPECT_EQ(target->Events(6).size(), 6u);
  // Three notches down.
  Call("sess.input", R"({"op":"scroll","x":500,"y":400,"dy":-3})");
  std::vector<std::string> ev = target->Events(12);
  ASSERT_EQ(ev.size(), 12u);
  EXPECT_EQ(ev[6], "button+ 5 @500,400");
  EXPECT_EQ(ev[11], "button- 5 @500,400");
  Call("sess.input", R"({"op":"drag","x":200,"y":200,"x2":320,"y2":500})");
  ev = target->Events(12 + 14);
  ASSERT_EQ(ev.size(), 26u);
  EXPECT_EQ(ev[12], "button+ 1 @200,200");
  EXPECT_EQ(ev[25], "button- 1 @320,500");

  // A click without y clicks nothing.
  EXPECT_EQ(Err("sess.input", R"({"op":"click","x":317})"), "sess.input: y is required");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(target->Events().size(), 26u);

  // Keys go to a managed window brought forward, which is the target.
  auto front = Open({"--title", "Front", "--geometry", "300x200+1200+100"});
  ASSERT_TRUE(Front(front->id()));
  auto other = Open({"--title", "Other", "--geometry", "300x200+1200+500"});
  ASSERT_TRUE(Front(other->id()));
  got = Call("sess.input",
             base::Sprintf(R"({"op":"key","keys":"ctrl+shift+t","window":%d})", front->id()));
  EXPECT_EQ(got.at("target").at("handle"), front->id());
  EXPECT_THAT(front->Events(6), ElementsAre("key+ Control_L", "key+ Shift_L", "key+ T", "key- T",
                                            "key- Shift_L", "key- Control_L"));
  EXPECT_EQ(Err("sess.input", R"({"op":"key","keys":"ctrl++c"})"),
            "sess.input: keys like ctrl+s or enter are required: keys \"ctrl++c\" has an empty "
            "part (write ctrl+c, not ctrl++c; the plus key is \"plus\")");
  EXPECT_EQ(Err("sess.input", R"({"op":"key","keys":"f0"})"),
            "1 of the keys are not known to vantrel (names like ctrl, shift, alt, win, enter, "
            "esc, tab, f5, a-z, 0-9, up, pageup)");

  // A window that will not come forward gets no keys; the message names the one in front.
  EXPECT_EQ(
      Err("sess.input", base::Sprintf(R"({"op":"key","keys":"enter","window":%d})", target->id())),
      base::Sprintf("sess.input: could not bring window %d to the front, so nothing was "
                    "sent (the front window is %d screenctl_testclient \"Front\")",
                    target->id(), front->id()));
  // "raise" of it answers, raised false, with the settling fields.
  got = Call("sess.input", base::Sprintf(R"({"op":"raise","window":%d})", target->id()));
  EXPECT_EQ(got.at("raised"), false);
  EXPECT_TRUE(got.contains("settleMs"));
  EXPECT_TRUE(got.contains("settled"));
  EXPECT_EQ(front->Events().size(), 6u);
  got = Call("sess.input", base::Sprintf(R"({"op":"raise","window":%d})", other->id()));
  EXPECT_EQ(got.at("raised"), true);
  EXPECT_EQ(got.at("target").at("title"), "Other");

  // "move" with x and y only keeps the size; the list then shows the frame asked for.
  const Json before = *Listed(other->id());
  got =
      Call("sess.input", base::Sprintf(R"({"op":"move","window":%d,"x":40,"y":60})", other->id()));
  const Json asked = {40, 60, before.at("w"), before.at("h")};
  EXPECT_EQ(got.at("asked"), asked);
  ASSERT_TRUE(got.contains("got")) << got.dump();
  EXPECT_EQ(got.at("got").at("x"), 40);
  EXPECT_EQ(got.at("got").at("y"), 60);
  EXPECT_EQ(got.at("got").at("w"), before.at("w"));
  EXPECT_EQ(got.at("got").at("h"), before.at("h"));

  // "close" asks the window, which goes.
  Call("sess.input", base::Sprintf(R"({"op":"close","window":%d})", other->id()));
  EXPECT_THAT(other->Events(1), ElementsAre("delete"));
  EXPECT_TRUE(Eventually([&] { return !Listed(other->id()); }));
}

// Xvfb ends while calls run: the call that meets it fails, and the server answers the next one.
TEST(SessX11Lost, AServerThatGoesAwayIsAnError) {
  rdinput::rdinput_testing::Xvfb server(640, 480);
  if (server.display().empty()) GTEST_SKIP() << "no X server for this test: " << server.why();
  Server sess(server.display());
  ASSERT_TRUE(sess.up()) << "vantrel-sess did not start";
  Link link = sess.Dial();
  std::atomic<int> captures{0};
  std::string last;
  std::thread caller([&] {
    Link mine = sess.Dial();
    for (;;) {
      base::Result<Json> got = mine.Call("sess.screen", {R"({"op":"capture","format":"jpeg"})"});
      if (!got) {
        last = got.error().Message();
        return;
      }
      ++captures;
    }
  });
  ASSERT_TRUE(Eventually([&] { return captures > 2; }));
  server.Stop();
  caller.join();
  EXPECT_FALSE(last.empty());
  EXPECT_THAT(link.Err("sess.screen", {R"({"op":"capture"})"}),
              HasSubstr(base::Sprintf("cannot open the X display %q", server.display())));
  base::Result<Json> list = link.Call("sess.screen", {R"({"op":"windows"})"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->contains("windows"));
  EXPECT_TRUE(link.Call("sess.list"));
}

}  // namespace
}  // namespace vantrel::sesshost
