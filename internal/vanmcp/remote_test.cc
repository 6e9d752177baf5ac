// The session-server tools against a scripted session server behind the fake daemon's door.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/clock.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/vanmcp/remote_testing.h"

namespace vantrel::vanmcp {
namespace {

using ::testing::HasSubstr;
using Json = base::json::Json;
using Reply = FarScript::Reply;

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    char tmpl[] = "/tmp/vanmcp_XXXXXX";
    dir_ = mkdtemp(tmpl);
    far_ = std::make_unique<FarScript>(dir_ + "/sess.sock");
    fakedaemon::Options o;
    o.doors["sess"] = dir_ + "/sess.sock";
    daemon_ = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), o);
    s_ = doorServer(daemon_->Path());
  }
  ~RemoteTest() override {
    s_.reset();
    daemon_.reset();
    far_.reset();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(far_->ok());
    ASSERT_FALSE(daemon_->err) << daemon_->err.Message();
  }
  std::string run(base::Result<std::string> (*tool)(const base::Context&, Server&,
                                                    std::string_view),
                  const std::string& args) {
    return textOf(tool(base::Background(), *s_, args));
  }

  std::string dir_;
  std::unique_ptr<FarScript> far_;
  std::unique_ptr<fakedaemon::Fixture> daemon_;
  std::shared_ptr<Server> s_;
};

// The exec text from the answer's members: blocks, warnings and their order.
TEST_F(RemoteTest, ExecAnswerTexts) {
  struct Case {
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"exit":3,"stdout":"a\ufffdb","stderr":"oops\n","shell":"bash","ms":12})",
       "exit: 3  (12 ms on beta, bash)\n--- stdout ---\na\xEF\xBF\xBD" "b\n--- stderr ---\noops\n"},
      // No output at all: the stdout header stays, the stderr block goes.
      {R"({"exit":0,"stdout":"","shell":"sh","ms":1})", "exit: 0  (1 ms on beta, sh)\n--- stdout ---\n"},
      // Held and dropped together: the held warning first.
      {R"({"exit":0,"stdout":"x","dropped":70,"held":true,"shell":"sh","ms":3100})",
       "exit: 0  (3100 ms on beta, sh)\n"
       "⚠ the command finished, but something it started still held its output pipe, so the "
       "wait stopped after 3 s. That program is most likely still running on beta — check before "
       "starting it again. To launch a background program, send its output to a file (or NUL / "
       "/dev/null), not to this command's output.\n"
       "⚠ output was cut: 70 bytes past 1 MiB per stream were dropped. Write big output to a file "
       "and use vantrel_fetch.\n--- stdout ---\nx"},
      {R"({"exit":-1,"timedOut":true,"stdout":"part","shell":"bash","ms":60000})",
       "timed out after 60000 ms on beta (bash); the process tree was killed\n--- stdout ---\npart"},
      {R"({"exit":"three"})",
       "beta answered in a shape this vantrel does not read: json: cannot unmarshal string into "
       "Go struct field .exit of type int64"},
      {"[1]", "beta answered in a shape this vantrel does not read: json: cannot unmarshal array "
              "into Go value of type vanmcp.execAnswer"},
  };
  for (const Case& c : cases) {
    far_->Answer("sess.exec", Reply::Ok(c.answer));
    EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x"})"), c.want) << c.answer;
  }
}

// The arguments: what reaches the far side, and what is refused before any door opens.
TEST_F(RemoteTest, ExecArguments) {
  far_->Answer("sess.exec", Reply::Ok(R"({"exit":0,"shell":"sh"})"));
  far_->Answer("sess.spawn", Reply::Ok(R"({"pid":7})"));
  struct Case {
    std::string args;
    std::string want_error;  // empty: it ran
    std::string want_request;
  };
  const std::vector<Case> cases = {
      {R"({"device":"beta","command":"ls"})", "", R"({"command":"ls","cwd":"","timeoutSec":0})"},
      {R"({"device":"beta","command":"ls","cwd":"/w","timeout_sec":30})", "",
       R"({"command":"ls","cwd":"/w","timeoutSec":30})"},
      {R"({"device":"beta","command":"ls","timeout_sec":"45"})", "",
       R"({"command":"ls","cwd":"","timeoutSec":45})"},
      {R"({"device":"beta","command":"j","detach":true,"stdout":"o.txt"})", "",
       R"({"command":"j","cwd":"","stdout":"o.txt","stderr":"","keepAwake":false})"},
      // Refused before the device is looked up, so an unknown device does not matter.
      {R"({"device":"nosuch","command":"x","detach":true,"timeout_sec":0})",
       "timeout_sec does not go with detach: a detached job runs until it ends", ""},
      {R"({"device":"nosuch","command":"x","timeout_sec":1.5})",
       "timeout_sec must be a whole number of seconds", ""},
      {R"({"device":"nosuch","command":"x","timeout_sec":1e3})",
       "timeout_sec must be a whole number of seconds", ""},
      {R"({"device":"nosuch","command":"x","timeout_sec":99999999999999999999})",
       "timeout_sec must be a whole number of seconds", ""},
      {R"({"device":"nosuch","command":"x","keep_awake":true})",
       "stdout, stderr, keep_awake and notify go with detach=true", ""},
      {R"({"device":"nosuch","command":"x","stderr":"e"})",
       "stdout, stderr, keep_awake and notify go with detach=true", ""},
      {"", "arguments: unexpected end of JSON input", ""},
      {R"({"device":"beta","timeout_sec":true})",
       "arguments: json: cannot unmarshal bool into Go struct field .timeout_sec of type "
       "json.Number",
       ""},
      {R"({"device":"Alpha","command":"x"})",
       "Alpha does not offer sessions (offers: -): it is switched off there, or its version is "
       "older",
       ""},
  };
  for (const Case& c : cases) {
    far_->Forget();
    std::string got = run(runExec, c.args);
    if (c.want_error.empty()) {
      EXPECT_FALSE(got.empty()) << c.args;
      EXPECT_EQ(far_->Last(), parse(c.want_request)) << c.args;
    } else {
      EXPECT_EQ(got, c.want_error) << c.args;
      EXPECT_TRUE(far_->Calls().empty()) << c.args;
    }
  }
  // A negative limit is the far side's to refuse, and its refusal is shown as it came.
  far_->Answer("sess.exec", Reply::Err("sess.exec: timeoutSec must be 0..600"));
  EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x","timeout_sec":-5})"),
            "beta: sess.exec: timeoutSec must be 0..600");
  EXPECT_EQ(far_->Last()["timeoutSec"], -5);
  // So is one past any clock's range, and the wait does not overflow on the way.
  far_->Answer("sess.exec", Reply::Err("sess.exec: timeoutSec must be 0..600"));
  EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x","timeout_sec":9223372036854775807})"),
            "beta: sess.exec: timeoutSec must be 0..600");
}

// The wait is the limit (or 60 s) plus 30 s, on the server's clock.
TEST_F(RemoteTest, ExecWaitsOnTheClock) {
  far_->Answer("sess.exec", Reply::Hang());
  struct Case {
    std::string args;
    base::Duration wait;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"device":"beta","command":"x"})", std::chrono::seconds(90),
       "beta did not answer within 1m30s"},
      {R"({"device":"beta","command":"x","timeout_sec":0})", std::chrono::seconds(90),
       "beta did not answer within 1m30s"},
      {R"({"device":"beta","command":"x","timeout_sec":30})", std::chrono::seconds(60),
       "beta did not answer within 1m0s"},
  };
  for (const Case& c : cases) {
    base::VirtualClock clock;
    s_->Clock = &clock;
    far_->Forget();
    std::optional<std::string> got;
    std::mutex mu;
    auto task = base::Go("exec", [&] {
      std::string text = run(runExec, c.args);
      std::lock_guard lock(mu);
      got = text;
    });
    ASSERT_TRUE(base::testwait::Eventually([&] { return !far_->Calls().empty(); })) << c.args;
    clock.Advance(c.wait - std::chrono::milliseconds(1));
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(got.has_value()) << c.args;
    }
    clock.Advance(std::chrono::milliseconds(1));
    task.Join();
    EXPECT_EQ(got.value_or(""), c.want);
    s_->Clock = nullptr;
  }
}

// Each call's stream ends when the tool returns, and at once when the tool's own context ends
// while the far side is still silent.
TEST_F(RemoteTest, StreamsEndWithTheCall) {
  far_->Answer("sess.exec", Reply::Ok(R"({"exit":0})"));
  far_->Answer("sess.open", Reply::Ok(R"({"id":"s1","kind":"shell"})"));
  far_->Answer("sess.screen", Reply::Ok("{}"));
  (void)run(runExec, R"({"device":"beta","command":"x"})");
  (void)run(runOpen, R"({"device":"beta","kind":"shell"})");
  (void)runScreen(base::Background(), *s_, R"({"device":"beta","op":"windows"})");
  EXPECT_TRUE(base::testwait::Eventually([&] { return far_->Conns() == std::pair{3, 3}; }));

  far_->Answer("sess.exec", Reply::Hang());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string got;
  auto task = base::Go("exec", [&, ctx = ctx] {
    got = textOf(runExec(ctx, *s_, R"({"device":"beta","command":"x"})"));
  });
  ASSERT_TRUE(base::testwait::Eventually([&] { return far_->Conns().first == 4; }));
  cancel();
  task.Join();
  EXPECT_EQ(got, "beta did not answer within 1m30s");
}

// A session server that does not know a method gets the upgrade text of the tool, with the
// device's version; a method it knows refusing with its own words is shown as "%s: %w".
TEST_F(RemoteTest, OlderServerTexts) {
  s_->Box = "mine";
  struct Case {
    std::string method;
    base::Result<std::string> (*tool)(const base::Context&, Server&, std::string_view);
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sess.exec", runExec, R"({"device":"beta","command":"x"})",
       "beta's session server is older than exec (version 1.4.2): it has to be upgraded first"},
      {"sess.spawn", runExec, R"({"device":"beta","command":"x","detach":true})",
       "beta's session server is too old for this (version 1.4.2; it needs 1.4.4): it has to be "
       "upgraded first"},
      {"sess.watchjob", runWatch, R"({"device":"beta","pid":4})",
       "beta's session server is too old for this (version 1.4.2; it needs 1.4.4): it has to be "
       "upgraded first"},
      {"sess.input", runInput, R"({"device":"beta","op":"click"})",
       "beta's session server is older than screen input (version 1.4.2): it has to be upgraded "
       "first"},
      // vantrel_open has no text of its own for this.
      {"sess.open", runOpen, R"({"device":"beta"})",
       "beta: 세션 서버가 모르는 문이다: sess.open"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.tool, c.args), c.want) << c.method;
  auto shot = runScreen(base::Background(), *s_, R"({"device":"beta"})");
  EXPECT_EQ(shot.error().Message(),
            "beta's session server is older than screen capture (version 1.4.2): it has to be "
            "upgraded first");
  far_->Answer("sess.spawn", Reply::Err("sess.spawn: stdout o.txt is there already"));
  EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x","detach":true})"),
            "beta: sess.spawn: stdout o.txt is there already");
}

TEST_F(RemoteTest, DoorFailures) {
  daemon_->Script(R"({"doors": {"sess": "not-offered"}})");
  EXPECT_THAT(run(runExec, R"({"device":"beta","command":"x"})"),
              ::testing::StartsWith("could not reach beta's session server: "));
  s_->Door = nullptr;
  EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x"})"),
            "could not reach beta's session server: no daemon to open doors with");
  EXPECT_TRUE(far_->Calls().empty());
}

// Output that is not UTF-8 still makes a result: each bad byte reads as U+FFFD.
TEST_F(RemoteTest, BytesThatAreNotUTF8) {
  s_->Door = [](const base::Context&, const std::string&, const std::string&)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto [a, b] = base::net::Pipe();
    base::Go("far", [b = b] {
      LineReader r(*b);
      auto req = r.readLine(1 << 20);
      (void)b->Write("{\"id\":1,\"result\":{\"exit\":3,\"stdout\":\"a\xFF" "b\",\"stderr\":\"\xC3(\","
                     "\"shell\":\"sh\",\"ms\":2}}\n");
      (void)r.readLine(1 << 20);  // until this side closes
      (void)b->Close();
    });
    return a;
  };
  EXPECT_EQ(run(runExec, R"({"device":"beta","command":"x"})"),
            "exit: 3  (2 ms on beta, sh)\n--- stdout ---\na\xEF\xBF\xBD" "b\n--- stderr ---\n"
            "\xEF\xBF\xBD(");
}

TEST_F(RemoteTest, SpawnAndWatch) {
  far_->Answer("sess.spawn",
               Reply::Ok(R"({"pid":41,"stdoutFile":"/h/o.txt","stderrFile":"/h/o.txt",
                                   "exitFile":"/h/o.txt.exit","notes":["one","two"],"shell":"sh"})"));
  far_->Answer("sess.watchjob", Reply::Ok(R"({"what":"pid 41","notes":["awake"]})"));
  const std::string spawn = R"({"device":"beta","command":"j","detach":true,"stdout":"o.txt",
                                "notify":true,"keep_awake":true})";
  // Without a mailbox a letter has nowhere to go.
  const std::string no_box =
      "this session has no mailbox (started without --channel), so there is nowhere to send the "
      "letter; leave notify off and look for the .exit file";
  EXPECT_EQ(run(runExec, spawn), no_box);
  EXPECT_EQ(run(runWatch, R"({"device":"beta","path":"/h/done"})"), no_box);
  // ... but the device is looked at first.
  EXPECT_EQ(run(runWatch, R"({"device":"gone","path":"/h/done"})"),
            "no device named \"gone\" on this account (vantrel_devices lists them)");
  EXPECT_EQ(run(runWatch, R"({"device":"beta"})"), "give exactly one of pid or path");
  EXPECT_EQ(run(runWatch, R"({"device":"beta","pid":3,"path":"/x"})"),
            "give exactly one of pid or path");
  EXPECT_EQ(run(runWatch, R"({"device":"beta","pid":-3})"), "give exactly one of pid or path");
  EXPECT_TRUE(far_->Calls().empty());

  s_->Box = "mine";
  EXPECT_EQ(run(runExec, spawn),
            "started on beta (sh): pid 41\nstdout: /h/o.txt\nstderr: /h/o.txt\n"
            "When it ends, its exit code is written to /h/o.txt.exit. That file is the sign it has "
            "ended; if the session server there restarts before then, the file is not written.\n"
            "A letter will come to this session's mailbox when it ends.\n⚠ one\n⚠ two\n");
  EXPECT_EQ(far_->Last(), parse(R"({"command":"j","cwd":"","stdout":"o.txt","stderr":"",
                                    "keepAwake":true,"notify":{"device":"self-1","box":"mine"}})"));
  EXPECT_EQ(run(runWatch, R"({"device":"beta","pid":41,"keep_awake":true})"),
            "watching pid 41 on beta: a letter comes to this session's mailbox when it ends or "
            "appears. If the session server there restarts first, the watch is lost.\n⚠ awake\n");
  EXPECT_EQ(far_->Last(),
            parse(R"({"keepAwake":true,"notify":{"device":"self-1","box":"mine"},"pid":41})"));
  (void)run(runWatch, R"({"device":"beta","path":"/h/done"})");
  EXPECT_EQ(far_->Last(),
            parse(R"({"keepAwake":false,"notify":{"device":"self-1","box":"mine"},"path":"/h/done"})"));
}

TEST_F(RemoteTest, Open) {
  far_->Answer("sess.open",
               Reply::Ok(R"({"id":"s3","name":"My App","dir":"/home/me/My App","kind":"claude"})"));
  EXPECT_EQ(run(runOpen, R"({"device":"beta","dir":"~/My App"})"),
            "opened claude on beta: session s3, in /home/me/My App\n"
            "It shows in the vantrel app's tree under beta, where the person there can watch and "
            "type into it.\n"
            "Claude Code starts with a full-screen warning about the development channel (and may "
            "ask to trust the folder); the person at beta has to choose in that tab before it "
            "runs. This tool cannot press keys there.\n"
            "Once it runs, its mailbox is \"my-app\" (the folder name; -2 and on if that name is "
            "taken): write to it with vantrel_message device=beta to=my-app.\n");
  EXPECT_EQ(far_->Last(), parse(R"({"dir":"~/My App","cols":120,"rows":40,"kind":"claude"})"));

  far_->Answer("sess.open", Reply::Ok(R"({"id":"s4","kind":"shell"})"));
  EXPECT_EQ(run(runOpen, R"({"device":"beta","kind":"shell"})"),
            "opened shell on beta: session s4, in ?\nIt shows in the vantrel app's tree under "
            "beta, where the person there can watch and type into it.\n");

  // An older server opened a plain shell for claude: that session is closed again.
  far_->Forget();
  far_->Answer("sess.close", Reply::Ok(R"({"closed":true})"));
  EXPECT_EQ(run(runOpen, R"({"device":"beta"})"),
            "beta's session server is older than vantrel_open (version 1.4.2): it opened a plain "
            "shell, which was closed again. Upgrade it first");
  auto calls = far_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "sess.close");
  EXPECT_EQ(calls[1].params, std::vector<std::string>{"\"s4\""});

  far_->Answer("sess.open", Reply::Ok(R"({"kind":"claude"})"));
  EXPECT_EQ(run(runOpen, R"({"device":"beta"})"),
            "beta answered in a shape this vantrel does not read");
  far_->Forget();
  EXPECT_EQ(run(runOpen, R"({"device":"beta","kind":"Claude"})"),
            "kind must be claude or shell, got \"Claude\"");
  EXPECT_TRUE(far_->Calls().empty());
}

base::Result<std::vector<Json>> shot(Server& s, const std::string& args) {
  return runScreen(base::Background(), s, args);
}

TEST_F(RemoteTest, ScreenArguments) {
  far_->Answer("sess.screen", Reply::Ok(R"({"op":"capture","w":2,"h":1})"));
  // Refused before the device is looked up.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"device":"nosuch","delay_ms":60001})", "delay_ms must be 0 to 60000, got \"60001\""},
      {R"({"device":"nosuch","delay_ms":-1})", "delay_ms must be 0 to 60000, got \"-1\""},
      {R"({"device":"nosuch","delay_ms":2.5})", "delay_ms must be 0 to 60000, got \"2.5\""},
      {R"({"device":"nosuch","window":-5})",
       "window must be a handle number from op=windows, got \"-5\""},
      {R"({"device":"nosuch","max_w":"wide"})",
       "arguments: json: invalid number literal, trying to unmarshal \"\\\"wide\\\"\" into Number"},
      {R"({"device":"nosuch","max_w":12.5})", "max_w must be a whole number of pixels"},
      {R"({"device":"nosuch","crop":[1,2,"3",4]})",
       "arguments: json: cannot unmarshal string into Go struct field .crop of type int"},
  };
  for (const auto& [args, want] : refused) {
    auto got = shot(*s_, args);
    EXPECT_EQ(got ? "" : got.error().Message(), want) << args;
  }
  EXPECT_TRUE(far_->Calls().empty());

  // The request: crop null when absent, the window unsigned, empty texts kept.
  ASSERT_TRUE(shot(*s_, R"({"device":"beta"})"));
  EXPECT_EQ(far_->Last(),
            parse(R"({"op":"capture","window":0,"crop":null,"maxW":0,"format":""})"));
  ASSERT_TRUE(shot(*s_, R"({"device":"beta","window":77,"crop":[1,2,3,4],"max_w":640,
                            "format":"jpeg","op":"odd"})"));
  EXPECT_EQ(far_->Last(),
            parse(R"({"op":"odd","window":77,"crop":[1,2,3,4],"maxW":640,"format":"jpeg"})"));

  // The longest delay is taken, and waited on this side's clock before the call.
  base::VirtualClock clock;
  s_->Clock = &clock;
  far_->Forget();
  base::Result<std::vector<Json>> got = base::Fail(base::NewError("not yet"));
  auto task = base::Go("screen", [&] { got = shot(*s_, R"({"device":"beta","delay_ms":60000})"); });
  ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::milliseconds(59999));
  (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(30));
  EXPECT_TRUE(far_->Calls().empty());
  clock.Advance(std::chrono::milliseconds(1));
  task.Join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT((*got)[0]["text"].get<std::string>(),
              ::testing::StartsWith("Waited 60000 ms here before looking.\nthe whole screen of "
                                    "beta: 2x1 picture"));
  s_->Clock = nullptr;

  // The call's own end during the delay ends the tool with that error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto ended = runScreen(ctx, *s_, R"({"device":"beta","delay_ms":5})");
  EXPECT_EQ(ended.error().Message(), "context canceled");
}

TEST_F(RemoteTest, ScreenTexts) {
  far_->Answer("sess.screen", Reply::Ok(R"({"op":"windows","ms":4})"));
  auto got = shot(*s_, R"({"device":"beta","op":"windows"})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], parse(R"({"type":"text","text":"windows on beta, top first (4 ms). handle  program  [x,y wxh in screen pixels]  title:\n  (no visible windows)\n"})"));

  far_->Answer("sess.screen", Reply::Ok(R"({"op":"windows","ms":4,"windows":[
      {"handle":18446744073709551615,"title":"Edit","process":"code","x":-8,"y":0,"w":800,"h":600,"foreground":true},
      {"handle":2,"title":"","process":"","x":1,"y":2,"w":3,"h":4,"minimized":true}]})"));
  got = shot(*s_, R"({"device":"beta","op":"windows"})");
  EXPECT_EQ((*got)[0]["text"],
            "windows on beta, top first (4 ms). handle  program  [x,y wxh in screen pixels]  "
            "title:\n  18446744073709551615  code  [-8,0 800x600]  Edit  ← has the keyboard\n"
            "  2  ?  [1,2 3x4]    (minimized)\n");

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\xff", 2);
  struct Case {
    std::string args;
    std::string answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"device":"beta"})",
       R"({"w":960,"h":540,"x":0,"y":0,"scale":0.5,"note":"two screens","ms":80,"mime":"image/png","image":")" +
           base::text::Base64Encode(png) + "\"}",
       "the whole screen of beta: 960x540 picture (80 ms).\nPicture point (u,v) is screen pixel "
       "(0 + u×2, 0 + v×2). It was scaled down: to read small text, capture again with crop in "
       "full-size pixels.\n⚠ two screens"},
      {R"({"device":"beta","window":9})",
       R"({"w":300,"h":200,"x":100,"y":-20,"scale":0.75,"mime":"image/jpeg","ms":5})",
       "window 9 of beta: 300x200 picture (5 ms).\nPicture point (u,v) is screen pixel (100 + "
       "u×1.33, -20 + v×1.33). It was scaled down: to read small text, capture again with crop in "
       "full-size pixels."},
      {R"({"device":"beta"})", R"({"w":10,"h":10,"x":5,"y":6,"scale":1,"mime":"image/png"})",
       "the whole screen of beta: 10x10 picture (0 ms).\nPicture point (u,v) is screen pixel (5 "
       "+ u×1, 6 + v×1)."},
      {R"({"device":"beta"})", R"({"w":10,"h":10,"image":"!!"})",
       "beta answered in a shape this vantrel does not read: illegal base64 data at input byte "
       "0"},
  };
  for (const Case& c : cases) {
    far_->Answer("sess.screen", Reply::Ok(c.answer));
    got = shot(*s_, c.args);
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0]["text"], c.want);
    EXPECT_EQ((*got)[1]["type"], "image");
  }
  far_->Answer("sess.screen", Reply::Ok(cases[0].answer));
  got = shot(*s_, R"({"device":"beta"})");
  EXPECT_EQ((*got)[1]["mimeType"], "image/png");
  EXPECT_EQ(base::text::Base64Decode((*got)[1]["data"].get<std::string>()).value_or(""), png);
}

TEST_F(RemoteTest, Input) {
  const std::string win = R"({"handle":12,"title":"a \"b\"","process":"notepad","x":1,"y":2,"w":3,"h":4})";
  struct Case {
    std::string args;
    std::string answer;
    std::string want;
  };
  const std::string tail =
      " Capture to see the result: input that Windows refused (an elevated window) is dropped "
      "silently.";
  const std::vector<Case> cases = {
      {R"({"device":"beta","op":"key","keys":"ctrl+s","window":12})",
       R"({"op":"key","target":)" + win + R"(,"raised":true,"settleMs":120,"settled":true})",
       "key on beta: done. It went to window 12 notepad \"a \\\"b\\\"\". The window is in front "
       "now.\nThe window list settled after 120 ms." + tail},
      {R"({"device":"beta","op":"click","x":5,"y":6})",
       R"({"op":"click","target":)" + win + R"(,"settleMs":900})",
       "click on beta: done.\n⚠ Windows were still changing after 900 ms: a capture now may "
       "catch it midway." + tail},
      {R"({"device":"beta","op":"move","window":12,"w":300})",
       R"({"raised":false,"asked":[1,2,300,4],"got":)" + win + R"(,"settled":true,"settleMs":3})",
       "move on beta: done. ⚠ The window did not come to the front (Windows refused, or the person "
       "clicked elsewhere). Asked [1,2 300x4], got [1,2 3x4].\nThe window list settled after 3 ms." + tail},
      {R"({"device":"beta","op":"close","window":12})",
       R"({"asked":[0,0,0,0],"settled":true})",
       "close on beta: done. Asked [0,0 0x0], and the window is no longer in the list.\nThe window "
       "list settled after 0 ms." + tail},
      {R"({"device":"beta","op":"key"})", R"({"target":5})",
       "beta answered in a shape this vantrel does not read: json: cannot unmarshal number into Go "
       "struct field .target of type vanmcp.window"},
      {R"({"device":7,"op":"click"})", "{}", "device is required: a name from vantrel_devices"},
      {R"(["device"])", "{}",
       "arguments: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const Case& c : cases) {
    far_->Answer("sess.input", Reply::Ok(c.answer));
    EXPECT_EQ(run(runInput, c.args), c.want) << c.args;
  }
  // Everything but the device reaches the far side as it was sent.
  far_->Forget();
  (void)run(runInput, R"({"device":"beta","op":"type","text":"hi","future":{"a":[1,2.50]},"op2":null})");
  ASSERT_EQ(far_->Calls().size(), 1u);
  EXPECT_EQ(far_->Calls()[0].params,
            std::vector<std::string>{R"({"op":"type","text":"hi","future":{"a":[1,2.50]},"op2":null})"});
}

}  // namespace
}  // namespace vantrel::vanmcp
