// Remote desktop views against a scripted host: a session-link server of the test's own stands
// for vantrel-rd behind the door, and the test writes the lane's frames itself. Pacing and stop
// waits run on the virtual clock.
#include "internal/gui/rd.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/cliptext/cliptext.h"
#include "internal/cliptext/xclip_testing.h"
#include "internal/daemon/ipc/door.h"
#include "internal/gui/sesslink.h"
#include "internal/rdinput/xvfb_testing.h"
#include "internal/rdwire/rdwire.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;

constexpr const char* kTok = "0123456789abcdef0123456789abcdef";
constexpr const char* kDev = "nodeFAR";

// The far host: every call recorded, answers and pushes as the test says.
class Host {
 public:
  Host() {
    char tmpl[] = "/tmp/gui_rd_XXXXXX";
    dir_ = mkdtemp(tmpl);
    srv_ = *sessrpc::Server::Serve(dir_ + "/rd.sock", [this](sessrpc::PushFunc push) {
      auto conn = std::make_shared<Conn>(this);
      std::lock_guard lk(mu_);
      pushes_.push_back(push);
      return conn;
    });
  }
  ~Host() {
    (void)srv_->Close();
    srv_->Wait();
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return dir_ + "/rd.sock"; }

  // Calls of a method so far (on one connection, counted from 0, or on any), each its
  // parameters joined.
  std::vector<std::string> calls(const std::string& method, int conn = -1) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [m, p, i] : calls_) {
      if (m == method && (conn < 0 || conn == i)) out.push_back(p);
    }
    return out;
  }
  size_t connections() {
    std::lock_guard lk(mu_);
    return pushes_.size();
  }
  size_t live() {
    std::lock_guard lk(mu_);
    return live_;
  }
  void refuse(const std::string& method, const std::string& text) {
    std::lock_guard lk(mu_);
    refuse_[method] = text;
  }
  // rd.stop is not answered until release.
  void holdStop() { hold_ = true; }
  void release() { held_.Raise(); }
  void push(std::string_view name, std::string_view raw, int conn = -1) {
    sessrpc::PushFunc p;
    {
      std::lock_guard lk(mu_);
      p = conn < 0 ? pushes_.back() : pushes_.at(conn);
    }
    p(name, sessrpc::RawJSON{std::string(raw)});
  }
  void closeAll() { (void)srv_->Close(); }

 private:
  struct Conn : sessrpc::Handler {
    explicit Conn(Host* h) : h(h) {
      std::lock_guard lk(h->mu_);
      idx = static_cast<int>(h->made_++);
      ++h->live_;
    }
    base::Result<sessrpc::Value> Call(std::string_view method,
                                      const std::vector<std::string>& params) override {
      std::string joined;
      for (auto& p : params) joined += p;
      std::string refusal;
      {
        std::lock_guard lk(h->mu_);
        h->calls_.emplace_back(std::string(method), joined, idx);
        if (auto it = h->refuse_.find(std::string(method)); it != h->refuse_.end()) {
          refusal = it->second;
        }
      }
      if (method == "rd.stop" && h->hold_) h->held_.WaitFor(std::chrono::seconds(20));
      if (!refusal.empty()) return base::Fail(base::NewError(refusal));
      return sessrpc::Value(sessrpc::RawJSON{"{}"});
    }
    void Close(std::string_view) override {
      std::lock_guard lk(h->mu_);
      --h->live_;
    }
    Host* h;
    int idx = 0;
  };

  std::string dir_;
  std::shared_ptr<sessrpc::Server> srv_;
  std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, int>> calls_;  // guarded by mu_
  size_t made_ = 0;                                                // guarded by mu_
  std::vector<sessrpc::PushFunc> pushes_;                    // guarded by mu_
  std::map<std::string, std::string> refuse_;                // guarded by mu_
  size_t live_ = 0;                                          // guarded by mu_
  std::atomic<bool> hold_{false};
  base::Signal held_;
};

// The page of one window.
class Page {
 public:
  linkPush push() {
    return [this](const std::string& name, const std::string& payload, const std::string& dev) {
      std::lock_guard lk(mu_);
      events_.push_back({name, payload, dev});
    };
  }
  struct Event {
    std::string name, payload, dev;
  };
  std::vector<Event> named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

class RdTest : public ::testing::Test {
 protected:
  RdTest() {
    setRdClockForTesting(&clock_);
    setRdDialForTesting([this](const base::Context&, const std::string& dev)
                            -> base::Result<rdDialed> {
      if (dials_.fetch_add(1) + 1 == holdDial_) {
        dialHeld_.Raise();
        dialGate_.WaitFor(std::chrono::seconds(20));
      }
      if (!dialErr_.empty()) return base::Fail(base::NewError(dialErr_));
      auto door = base::net::Dial(base::Background(), "unix", host_.path());
      if (!door) return base::Fail(door.error());
      auto pair = base::net::SocketPair();
      if (!pair) return base::Fail(pair.error());
      std::lock_guard lk(mu_);
      lanes_.push_back(pair->second);
      devs_.push_back(dev);
      return rdDialed{pair->first, kTok, *door};
    });
    done_ = std::make_shared<base::Signal>();
    registerWindowForTesting(kWin, page_.push(), done_);
  }
  ~RdTest() override {
    done_->Raise();
    EXPECT_TRUE(Eventually([] { return rdViewsForTesting() == 0; }));
    setRdDialForTesting(nullptr);
    setRdClockForTesting(nullptr);
  }

  rpcWin Win() const {
    rpcWin w;
    w.Handle = kWin;
    w.Done = done_;
    return w;
  }
  rpcAnswer Call(std::string_view method, std::vector<std::string> params) {
    for (auto& [name, fn] : rdMethods()) {
      if (name == method) return fn(Win(), params);
    }
    return base::Fail(base::NewError("no such method"));
  }
  static std::string Text(const rpcAnswer& a) { return a ? *a : "error: " + a.error().Message(); }
  // The test's end of the last lane dialled, or of the one numbered laneAt_ (from 0).
  std::shared_ptr<base::net::Conn> lane() {
    std::lock_guard lk(mu_);
    return laneAt_ < 0 ? lanes_.back() : lanes_.at(laneAt_);
  }
  void send(std::span<const uint8_t> dgram) {
    ASSERT_FALSE(ipc::WriteLaneFrame(*lane(), dgram));
  }
  void sendFrame(uint32_t seq, bool key, std::string_view body, int drop = -1) {
    auto pieces = rdwire::Split(
        seq, key, 3, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (static_cast<int>(i) != drop) send(pieces[i]);
    }
  }
  // The frames the page got, as seq and key.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (auto& e : page_.named("rdFrame")) {
      auto doc = base::json::Parse(e.payload);
      out.push_back(std::to_string((*doc)["seq"].get<uint32_t>()) +
                    ((*doc)["key"].get<bool>() ? "k" : ""));
    }
    return out;
  }
  // An open view with its watch up.
  void Open() {
    ASSERT_EQ(Text(Call("rd.open", {"\"nodeFAR\""})), R"({"watching":true})");
  }

  static constexpr uint64_t kWin = 77;
  base::VirtualClock clock_;
  Host host_;
  Page page_;
  std::shared_ptr<base::Signal> done_;
  std::atomic<int> dials_{0};
  // The dial numbered holdDial_ (from 1) raises dialHeld_ and waits for dialGate_.
  int holdDial_ = 0;
  base::Signal dialHeld_, dialGate_;
  std::string dialErr_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::net::Conn>> lanes_;  // guarded by mu_: the test's ends
  int laneAt_ = -1;
  std::vector<std::string> devs_;                        // guarded by mu_
};

TEST_F(RdTest, EveryMethodChecksItsDeviceFirst) {
  struct Case {
    std::vector<std::string> params;
    std::string want;  // with %s for the method
  };
  const std::vector<Case> cases = {
      {{}, "%s: 어느 기기인지가 없다"},
      {{"7"}, "%s: 기기가 문자열이 아니거나 비었다"},
      {{"\"\""}, "%s: 기기가 문자열이 아니거나 비었다"},
      {{"null"}, "%s: 기기가 문자열이 아니거나 비었다"},
      {{"\"local\"", "{}"}, "%s: 이 기계의 화면은 여기서 안 연다"},
  };
  for (auto& [name, fn] : rdMethods()) {
    for (const Case& c : cases) {
      std::string want = c.want;
      want.replace(want.find("%s"), 2, name);
      EXPECT_EQ(Text(fn(Win(), c.params)), "error: " + want) << name;
    }
  }
  EXPECT_EQ(rdMethods().size(), 8u);
  EXPECT_EQ(dials_.load(), 0);
}

TEST_F(RdTest, TwoOpensShareOneConnectionAndOneWatch) {
  std::vector<std::string> answers(2);
  std::thread a([&] { answers[0] = Text(Call("rd.open", {"\"nodeFAR\"", R"({"fps":24,"bw":640})"})); });
  std::thread b([&] { answers[1] = Text(Call("rd.open", {"\"nodeFAR\"", R"({"fps":24,"bw":640})"})); });
  a.join();
  b.join();
  EXPECT_EQ(answers[0], R"({"watching":true})");
  EXPECT_EQ(answers[1], R"({"watching":true})");
  EXPECT_EQ(dials_.load(), 1);
  EXPECT_EQ(host_.connections(), 1u);
  ASSERT_EQ(host_.calls("rd.watch").size(), 1u);
  EXPECT_EQ(host_.calls("rd.watch")[0],
            std::string(R"({"lane":")") + kTok + R"(","fps":24,"kbps":8000,"bw":640,"bh":0})");
  ASSERT_TRUE(Eventually([&] { return page_.named("rdState").size() == 1; }));
  EXPECT_EQ(page_.named("rdState")[0].payload, R"({"state":"up"})");
  EXPECT_EQ(page_.named("rdState")[0].dev, kDev);
}

TEST_F(RdTest, WholeFramesReachThePageAndALossWaitsForAKeyframe) {
  Open();
  sendFrame(1, true, std::string(3000, 'a'));
  sendFrame(2, false, "bb");
  ASSERT_TRUE(Eventually([&] { return frames().size() == 2; }));
  EXPECT_EQ(frames(), (std::vector<std::string>{"1k", "2"}));
  {
    auto doc = *base::json::Parse(page_.named("rdFrame")[0].payload);
    EXPECT_EQ(doc["data"].get<std::string>(), base::text::Base64Encode(std::string(3000, 'a')));
    EXPECT_EQ(doc["view"].get<int>(), 3);
    EXPECT_EQ(doc["at"].get<int64_t>(), base::UnixMilli(clock_.Now()));
  }
  // Frame 3 loses a piece: 4 and 5 arrive whole but depend on it.
  sendFrame(3, false, std::string(2500, 'c'), 1);
  sendFrame(4, false, "d");
  sendFrame(5, false, "e");
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.keyframe").size() == 1; }));
  // Within 400 ms, however many frames follow, no second request goes out.
  clock_.Advance(std::chrono::milliseconds(399));
  sendFrame(6, false, "f");
  // A keyframe's own audio unit does not count as video and a 5-byte tagged frame is no unit.
  const std::vector<uint8_t> five = {rdwire::AudioTag, 0, 0, 0, 9};
  send(five);
  sendFrame(7, false, "g");
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudio").empty() && frames().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host_.calls("rd.keyframe").size(), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  sendFrame(8, false, "h");
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.keyframe").size() == 2; }));
  // The page's own request inside the window is dropped without an error.
  EXPECT_EQ(Text(Call("rd.keyframe", {"\"nodeFAR\""})), "null");
  sendFrame(9, true, "key");
  sendFrame(10, false, "after");
  ASSERT_TRUE(Eventually([&] { return frames().size() == 4; }));
  EXPECT_EQ(frames(), (std::vector<std::string>{"1k", "2", "9k", "10"}));
  EXPECT_EQ(host_.calls("rd.keyframe").size(), 2u);
  EXPECT_TRUE(page_.named("rdAudio").empty());
}

TEST_F(RdTest, HostPushesBecomePageEventsWrittenAgain) {
  Open();
  host_.push("rd.cursor", R"({ "v" : true,  "s":"<\/script>" })");
  host_.push("rd.size", R"({"w":1920,"h":1080})");
  host_.push("rd.audio", R"({"rate":48000,"ch":2,"asc":"EhA=","kbps":128})");
  host_.push("rd.other", R"({})");
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudioFmt").size() == 1; }));
  ASSERT_EQ(page_.named("rdCursor").size(), 1u);
  // Compacted by the writer; the page's script never holds the host's own text.
  EXPECT_EQ(page_.named("rdCursor")[0].payload, R"({"v":true,"s":"\u003c\/script\u003e"})");
  EXPECT_EQ(page_.named("rdSize")[0].payload, R"({"w":1920,"h":1080})");
  EXPECT_EQ(page_.named("rdAudioFmt")[0].dev, kDev);
}

TEST_F(RdTest, TheHostEndingTheWatchEndsAnIdleView) {
  struct Case {
    std::string err, send, why;
  };
  for (const Case& c : std::vector<Case>{
           {"rdcap: a capture is already running", "", "busy"},
           {"", "lane write failed", "error"},
       }) {
    Page page;
    auto done = std::make_shared<base::Signal>();
    registerWindowForTesting(kWin + 1, page.push(), done);
    rpcWin w = Win();
    w.Handle = kWin + 1;
    w.Done = done;
    ASSERT_EQ(Text(rdMethods()[0].second(w, {"\"nodeFAR\""})), R"({"watching":true})");
    base::json::Writer jw;
    jw.BeginObject().String("Err", c.err).String("SendErr", c.send).EndObject();
    host_.push("rd.done", *jw.Finish());
    ASSERT_TRUE(Eventually([&] { return rdViewsForTesting() == 0 && host_.live() == 0; }));
    auto st = page.named("rdState");
    ASSERT_EQ(st.size(), 2u);
    base::json::Writer want;
    want.BeginObject().String("state", "end").String("why", c.why)
        .String("err", c.err.empty() ? c.send : c.err).EndObject();
    EXPECT_EQ(st[1].payload, *want.Finish());
    done->Raise();
  }
}

TEST_F(RdTest, AWatchThatRanOutItsTimeStartsAgain) {
  Open();
  host_.push("rd.done", R"({"Err":"rdhost: the watch reached its time limit of 1h0m0s"})");
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.watch").size() == 2; }));
  EXPECT_EQ(host_.calls("rd.watch")[1], host_.calls("rd.watch")[0]);
  ASSERT_TRUE(Eventually([&] { return page_.named("rdState").size() == 2; }));
  EXPECT_EQ(page_.named("rdState")[1].payload, R"({"state":"up"})");
  EXPECT_EQ(rdViewsForTesting(), 1);
  EXPECT_EQ(dials_.load(), 1);
}

TEST_F(RdTest, ALostLinkTellsThePageOfPictureAndSound) {
  Open();
  ASSERT_EQ(Text(Call("rd.listen", {"\"nodeFAR\""})), R"({"listening":true})");
  host_.closeAll();
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudioEnd").size() == 1; }));
  auto st = page_.named("rdState");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].payload, R"({"state":"end","why":"lost","err":"the other side closed the socket"})");
  EXPECT_EQ(page_.named("rdAudioEnd")[0].payload, st[1].payload);
  EXPECT_TRUE(Eventually([] { return rdViewsForTesting() == 0; }));
}

TEST_F(RdTest, ClosingTheWindowStopsTheWatchWithinItsWait) {
  Open();
  host_.holdStop();
  done_->Raise();
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.stop").size() == 1; }));
  // The host does not answer: the view ends when the wait is over, not before.
  ASSERT_TRUE(clock_.WaitForTimers(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rdViewsForTesting(), 1);
  clock_.Advance(rdStopWait);
  ASSERT_TRUE(Eventually([] { return rdViewsForTesting() == 0; }));
  host_.release();
  ASSERT_TRUE(Eventually([&] { return host_.live() == 0; }));
  EXPECT_EQ(page_.named("rdState").size(), 1u);  // "up" only, no "lost"
}

TEST_F(RdTest, SoundIsIndependentOfThePicture) {
  // Audio alone makes the view; a later picture uses it.
  ASSERT_EQ(Text(Call("rd.listen", {"\"nodeFAR\"", R"({"kbps":96})"})), R"({"listening":true})");
  ASSERT_EQ(Text(Call("rd.listen", {"\"nodeFAR\""})), R"({"listening":true})");
  ASSERT_EQ(host_.calls("rd.listen").size(), 1u);
  EXPECT_EQ(host_.calls("rd.listen")[0], std::string(R"({"lane":")") + kTok + R"(","kbps":96})");
  Open();
  EXPECT_EQ(dials_.load(), 1);
  std::vector<uint8_t> unit = {rdwire::AudioTag, 0, 0, 1, 2, 0xde, 0xad};
  send(unit);
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudio").size() == 1; }));
  EXPECT_EQ(page_.named("rdAudio")[0].payload, R"({"seq":258,"data":"3q0="})");
  // Closing the picture keeps the link and the sound.
  EXPECT_EQ(Text(Call("rd.close", {"\"nodeFAR\""})), "null");
  EXPECT_EQ(host_.calls("rd.stop").size(), 1u);
  EXPECT_EQ(rdViewsForTesting(), 1);
  send(unit);
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudio").size() == 2; }));
  // A new watch on the live view starts from a clean gate: a delta frame is not pushed.
  Open();
  sendFrame(40, false, "delta");
  sendFrame(41, true, "key");
  ASSERT_TRUE(Eventually([&] { return frames().size() == 1; }));
  EXPECT_EQ(frames(), (std::vector<std::string>{"41k"}));
  // The host ending the sound: the page hears of it, the picture goes on.
  host_.push("rd.audiodone", R"({"Err":"rdcap: the sound server went away"})");
  ASSERT_TRUE(Eventually([&] { return page_.named("rdAudioEnd").size() == 1; }));
  EXPECT_EQ(page_.named("rdAudioEnd")[0].payload,
            R"({"state":"end","why":"error","err":"rdcap: the sound server went away"})");
  EXPECT_EQ(rdViewsForTesting(), 1);
  EXPECT_EQ(Text(Call("rd.unlisten", {"\"nodeFAR\""})), "null");
  EXPECT_EQ(host_.calls("rd.unlisten").size(), 0u);  // no longer listening
  EXPECT_EQ(Text(Call("rd.close", {"\"nodeFAR\""})), "null");
  EXPECT_TRUE(Eventually([&] { return rdViewsForTesting() == 0 && host_.live() == 0; }));
}

TEST_F(RdTest, UnlistenOfAnAudioOnlyViewEndsIt) {
  ASSERT_EQ(Text(Call("rd.listen", {"\"nodeFAR\""})), R"({"listening":true})");
  EXPECT_EQ(Text(Call("rd.unlisten", {"\"nodeFAR\""})), "null");
  EXPECT_EQ(host_.calls("rd.unlisten").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return rdViewsForTesting() == 0 && host_.live() == 0; }));
  EXPECT_TRUE(page_.named("rdAudioEnd").empty());
  // A host refusing the sound leaves no view behind.
  host_.refuse("rd.listen", "rdcap: this build has no sound capture");
  EXPECT_EQ(Text(Call("rd.listen", {"\"nodeFAR\""})),
            "error: rd.listen: rdcap: this build has no sound capture");
  EXPECT_TRUE(Eventually([&] { return rdViewsForTesting() == 0 && host_.live() == 0; }));
}

TEST_F(RdTest, FailuresReachThePageBeforeTheRejection) {
  dialErr_ = "the device does not offer rd";
  EXPECT_EQ(Text(Call("rd.open", {"\"nodeFAR\""})),
            "error: rd.open: rd.open: the device does not offer rd");
  ASSERT_EQ(page_.named("rdState").size(), 1u);
  EXPECT_EQ(page_.named("rdState")[0].payload,
            R"({"state":"end","why":"error","err":"rd.open: rd.open: the device does not offer rd"})");
  EXPECT_EQ(rdViewsForTesting(), 0);
  dialErr_.clear();
  host_.refuse("rd.watch", "rdcap: a capture is already running");
  EXPECT_EQ(Text(Call("rd.open", {"\"nodeFAR\""})),
            "error: rd.open: rdcap: a capture is already running");
  ASSERT_EQ(page_.named("rdState").size(), 2u);
  EXPECT_NE(page_.named("rdState")[1].payload.find(R"("why":"busy")"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return rdViewsForTesting() == 0 && host_.live() == 0; }));
  EXPECT_EQ(Text(Call("rd.keyframe", {"\"nodeFAR\""})), "error: rd.keyframe: 보고 있는 판이 없다");
  // A window that is not registered has no view to make.
  rpcWin stray = Win();
  stray.Handle = 5;
  EXPECT_EQ(Text(rdMethods()[0].second(stray, {"\"nodeFAR\""})),
            "error: rd.open: rd: 이 창의 창구를 모른다");
}

// The page closes a tab while its view is still being opened and opens it again: the first
// open's failure is not told to the page, whose events name the device alone, so that it cannot
// end the view opened since.
TEST_F(RdTest, AViewClosedWhileOpeningTellsThePageNothing) {
  holdDial_ = 1;
  std::string first;
  std::thread opening([&] { first = Text(Call("rd.open", {"\"nodeFAR\""})); });
  ASSERT_TRUE(dialHeld_.WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(Text(Call("rd.close", {"\"nodeFAR\""})), "null");
  Open();
  ASSERT_TRUE(Eventually([&] { return page_.named("rdState").size() == 1; }));
  dialGate_.Raise();
  opening.join();
  EXPECT_EQ(first, "error: rd.open: rd.open: 여는 사이에 닫혔다");
  // The view opened since still shows what its lane brings (the held dial's lane came second),
  // and nothing ended it.
  laneAt_ = 0;
  sendFrame(1, true, "key one");
  ASSERT_TRUE(Eventually([&] { return frames().size() == 1; }));
  EXPECT_EQ(frames(), std::vector<std::string>{"1k"});
  std::vector<std::string> states;
  for (auto& e : page_.named("rdState")) states.push_back(e.payload);
  EXPECT_EQ(states, std::vector<std::string>{R"({"state":"up"})"});
  EXPECT_EQ(host_.calls("rd.watch").size(), 1u);
}

TEST_F(RdTest, ViewportAndInputGoToTheHostUnread) {
  EXPECT_EQ(Text(Call("rd.view", {"\"nodeFAR\""})), "error: rd.view: 영역이 없다");
  EXPECT_EQ(Text(Call("rd.input", {"\"nodeFAR\""})), "error: rd.input: 묶음이 없다");
  // No view: dropped, as input during a reconnection is.
  EXPECT_EQ(Text(Call("rd.input", {"\"nodeFAR\"", R"({"g":1,"ev":[]})"})), "null");
  Open();
  EXPECT_EQ(Text(Call("rd.view", {"\"nodeFAR\"", R"({"x":0,"y":0,"s":65536,"g":2})"})), "null");
  EXPECT_EQ(Text(Call("rd.input", {"\"nodeFAR\"", R"({"g":2,"ev":[{"t":"m","x":5,"y":6}]})"})),
            "null");
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.input").size() == 1; }));
  EXPECT_EQ(host_.calls("rd.view")[0], R"({"x":0,"y":0,"s":65536,"g":2})");
  EXPECT_EQ(host_.calls("rd.input")[0], R"({"g":2,"ev":[{"t":"m","x":5,"y":6}]})");
}

// The clipboard's text on an Xvfb of the test's own, with xclip as the other program.
class RdClipTest : public RdTest {
 protected:
  void SetUp() override {
    if (!cliptext::cliptext_testing::HaveXclip()) GTEST_SKIP() << "xclip is not installed";
    if (x_.display().empty()) GTEST_SKIP() << x_.why();
    resetClipWatcherForTesting(x_.display());
  }
  void TearDown() override {
    for (auto& p : copies_) {
      (void)p.Kill(SIGTERM);
      (void)p.Wait();
    }
    resetClipWatcherForTesting("");
  }
  void CopyHere(const std::string& text) {
    auto p = cliptext::cliptext_testing::Copy(x_.display(), text);
    ASSERT_TRUE(p.has_value());
    copies_.push_back(std::move(*p));
  }
  static std::string Msg(const std::string& text) { return *cliptext::MarshalMsg({text}); }

  rdinput::rdinput_testing::Xvfb x_;
  std::vector<base::proc::Detached> copies_;
};

TEST_F(RdClipTest, TextGoesBothWaysWithoutEcho) {
  // What this clipboard holds when the watch starts goes to the host once it is up.
  CopyHere("before the view");
  Open();
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.clip", 0).size() == 1; }));
  EXPECT_EQ(host_.calls("rd.clip", 0)[0], Msg("before the view"));
  ASSERT_EQ(Text(Call("rd.open", {"\"nodeTWO\""})), R"({"watching":true})");
  ASSERT_TRUE(Eventually([&] { return host_.calls("rd.clip", 1).size() == 1; }));
  // A copy here reaches both hosts.
  CopyHere("copied here");
  ASSERT_TRUE(Eventually([&] {
    return host_.calls("rd.clip", 0).size() == 2 && host_.calls("rd.clip", 1).size() == 2;
  }));
  EXPECT_EQ(host_.calls("rd.clip", 1)[1], Msg("copied here"));
  // One host's text lands here and goes to no host, neither back nor to the other.
  host_.push("rd.clip", Msg("from the far side"), 0);
  ASSERT_TRUE(Eventually([&] {
    return cliptext::cliptext_testing::Paste(x_.display()) == "from the far side";
  }));
  // Past the cap: a copy here is not sent, a host's text is not written.
  CopyHere(std::string(cliptext::MaxBytes + 1, 'x'));
  host_.push("rd.clip", Msg(std::string(cliptext::MaxBytes + 1, 'y')), 1);
  CopyHere("last");
  ASSERT_TRUE(Eventually([&] {
    return host_.calls("rd.clip", 0).size() == 3 && host_.calls("rd.clip", 1).size() == 3;
  }));
  EXPECT_EQ(host_.calls("rd.clip", 0)[2], Msg("last"));
  EXPECT_EQ(host_.calls("rd.clip", 1)[2], Msg("last"));
  EXPECT_EQ(cliptext::cliptext_testing::Paste(x_.display()), "last");
}

TEST_F(RdClipTest, AnEmptyClipboardSendsNothingAtTheStart) {
  Open();
  host_.push("rd.size", R"({"w":1,"h":1})");
  ASSERT_TRUE(Eventually([&] { return page_.named("rdSize").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(host_.calls("rd.clip").empty());
}

// A window layer of the test's own: a 1000-pixel wide client at 100,50 for windows 1 and 2.
struct FakeGrab {
  std::mutex mu;
  std::vector<std::string> log;  // guarded by mu
  std::string fail;              // guarded by mu
};

TEST(RdGrab, OneGrabPerProcessFreedByItsWindow) {
  auto g = std::make_shared<FakeGrab>();
  setGrabOps({
      [](uint64_t win) -> std::optional<clientArea> {
        if (win > 2) return clientArea{std::nullopt, std::pair{1000, 800}};
        return clientArea{std::pair{100, 50}, std::pair{1000, 800}};
      },
      [g](uint64_t win, const screenRect& r) {
        std::lock_guard lk(g->mu);
        if (!g->fail.empty()) return g->fail;
        g->log.push_back(base::Sprintf("confine %d %d,%d-%d,%d", win, r.left, r.top, r.right,
                                       r.bottom));
        return std::string();
      },
      [g](uint64_t win) {
        std::lock_guard lk(g->mu);
        g->log.push_back(base::Sprintf("release %d", win));
      },
  });
  auto call = [](uint64_t win, std::vector<std::string> p) {
    rpcWin w;
    w.Handle = win;
    for (auto& [name, fn] : rdMethods()) {
      if (name == "rd.grab") {
        rpcAnswer a = fn(w, p);
        return a ? *a : "error: " + a.error().Message();
      }
    }
    return std::string();
  };
  auto log = [&] {
    std::lock_guard lk(g->mu);
    auto out = g->log;
    g->log.clear();
    return out;
  };
  // Nothing held: a release changes nothing.
  EXPECT_EQ(call(1, {"\"nodeFAR\""}), "null");
  EXPECT_EQ(call(1, {"\"nodeFAR\"", "null"}), "null");
  EXPECT_TRUE(log().empty());
  // Page at half the client's width: scale 2, rounded outwards.
  EXPECT_EQ(call(1, {"\"nodeFAR\"", R"({"x":10.3,"y":5,"w":100.2,"h":50,"cw":500})"}), "null");
  EXPECT_EQ(log(), (std::vector<std::string>{"confine 1 120,60-321,160"}));
  for (auto [rect, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"x":0,"y":0,"w":10,"h":10,"cw":0})", "rd.grab: 자리가 안 왔다(win=1 cw=0 10x10)"},
           {R"({"x":0,"y":0,"w":0,"h":10,"cw":500})", "rd.grab: 자리가 안 왔다(win=1 cw=500 0x10)"},
           {R"({"x":"a"})", "rd.grab: 사각형을 못 읽었다: json: cannot unmarshal string into Go "
                           "struct field .x of type float64"},
       }) {
    EXPECT_EQ(call(1, {"\"nodeFAR\"", rect}), "error: " + want) << rect;
  }
  EXPECT_EQ(call(3, {"\"nodeFAR\"", R"({"x":0,"y":0,"w":10,"h":10,"cw":500})"}),
            "error: rd.grab: ClientToScreen 이 실패했다");
  EXPECT_TRUE(log().empty());  // the grab of window 1 stands
  // Another window's grab replaces it; the first window's deactivation then frees nothing.
  EXPECT_EQ(call(2, {"\"nodeFAR\"", R"({"x":0,"y":0,"w":10,"h":10,"cw":1000})"}), "null");
  EXPECT_EQ(log(), (std::vector<std::string>{"confine 2 100,50-110,60"}));
  rdUnclipFor(1);
  EXPECT_TRUE(log().empty());
  rdUnclipFor(2);
  EXPECT_EQ(log(), (std::vector<std::string>{"release 2"}));
  {
    std::lock_guard lk(g->mu);
    g->fail = "XGrabPointer: GrabNotViewable";
  }
  EXPECT_EQ(call(1, {"\"nodeFAR\"", R"({"x":0,"y":0,"w":10,"h":10,"cw":1000})"}),
            "error: rd.grab: XGrabPointer: GrabNotViewable");
  setGrabOps({});
}

}  // namespace
}  // namespace vantrel::gui
