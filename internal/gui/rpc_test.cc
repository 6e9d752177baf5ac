// The page bridge without a window: requests decoded strictly, answer and event scripts that
// keep outside text from breaking out of them, the method tables and their repeated names, the
// ordered input lane, the NUL guard, and what the log may quote of a message.
#include "internal/gui/rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/gui/bridge.h"

namespace vantrel::gui {
namespace {

using base::testwait::Eventually;

TEST(Bridge, RequestsAreStrictJSONOfTheirShape) {
  auto r = decodeRequest(R"({"id":7,"method":"app.echo","params":[1,"x",null,{"a":[2]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ID, 7);
  EXPECT_EQ(r->Method, "app.echo");
  EXPECT_EQ(r->Params, (std::vector<std::string>{"1", "\"x\"", "null", R"({"a":[2]})"}));
  // Member names match without regard to case; missing params are an empty list.
  r = decodeRequest(R"({"ID":3,"Method":"m"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ID, 3);
  EXPECT_TRUE(r->Params.empty());
  EXPECT_EQ(methodOf(R"({"id":1,"method":"daemon.state"})"), "daemon.state");

  for (const std::string& bad : {
           std::string(R"({"id":1,"method":"a","params":["x)") + '\x01' + R"("]})",
           std::string(R"({"id":1,"method":"a","params":["x)") + '\0' + R"("]})",
           std::string(R"({"id":"1","method":"a"})"),
           std::string(R"({"id":1.5,"method":"a"})"),
           std::string(R"({"id":1,"method":2})"),
           std::string(R"({"id":1,"params":{}})"),
           std::string(R"([1,2])"),
           std::string(R"({"id":1} trailing)"),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeRequest(bad).has_value());
    EXPECT_EQ(methodOf(bad), "");
  }
}

TEST(Bridge, ScriptsKeepTheirTextInsideTheirStrings) {
  EXPECT_EQ(answerScript(4, std::string("null")), "window.__vlResolve(4, null)");
  EXPECT_EQ(answerScript(4, std::string("")), "window.__vlResolve(4, null)");
  // Compact, with the characters that end a script element or a line escaped.
  EXPECT_EQ(answerScript(5, std::string("{ \"a\" : \"</script>&\xE2\x80\xA8\xE2\x80\xA9\" }")),
            "window.__vlResolve(5, {\"a\":\"\\u003c/script\\u003e\\u0026\\u2028\\u2029\"})");
  EXPECT_EQ(rpcReject(6, base::NewError("bad </script>\n\"x\"")),
            "window.__vlReject(6, \"bad \\u003c/script\\u003e\\n\\\"x\\\"\")");
  // A raw control character inside a string is not JSON: the call fails rather than carry it.
  const std::string nul = answerScript(7, std::string("[\"a\0b\"]", 7));
  EXPECT_TRUE(nul.starts_with("window.__vlReject(7, \"답을 JSON 으로 못 만들었다: ")) << nul;
  EXPECT_EQ(nul.find('\0'), std::string::npos);
  EXPECT_EQ(answerScript(8, base::Fail(base::NewError("안 된다"))),
            "window.__vlReject(8, \"안 된다\")");

  EXPECT_EQ(eventJS("state", "{\"x\": 1}"), "window.__vlEvent&&window.__vlEvent(\"state\",{\"x\":1})");
  EXPECT_EQ(eventJS("sess", "null", "dev-1"),
            "window.__vlEvent&&window.__vlEvent(\"sess\",null,\"dev-1\")");
  EXPECT_EQ(eventJS("down", "{oops"),
            "window.__vlEvent&&window.__vlEvent(\"down\",\"(답을 JSON 으로 못 만들었다)\")");
}

rpcAnswer echoParams(const rpcWin&, const std::vector<std::string>& p) {
  return std::string(p.empty() ? "null" : p[0]);
}

TEST(Bridge, DispatchAnswersKnownMethodsAndRejectsTheRest) {
  methodTables t;
  ASSERT_FALSE(mergeAreas(t, {appMethods(), {{"t.first", echoParams}}}));
  rpcWin win;
  win.Handle = 0x3a00007;
  win.Query = "?prod=c&settings=1";
  EXPECT_EQ(dispatch(R"({"id":1,"method":"app.echo","params":[42,"text",null]})", win, t),
            "window.__vlResolve(1, [42,\"text\",null])");
  EXPECT_EQ(dispatch(R"({"id":2,"method":"app.info"})", win, t),
            "window.__vlResolve(2, {\"hwnd\":\"0x3A00007\",\"query\":\"?prod=c\\u0026settings=1\"})");
  EXPECT_EQ(dispatch(R"({"id":3,"method":"no.such"})", win, t),
            "window.__vlReject(3, \"모르는 메서드: no.such\")");
  EXPECT_EQ(dispatch(R"({"id":0,"method":"app.echo"})", win, t), "");
  EXPECT_EQ(dispatch(R"({"method":"app.echo"})", win, t), "");
  EXPECT_EQ(dispatch("not json", win, t), "");
  EXPECT_EQ(dispatch(R"({"id":4,"method":"app.openURL","params":["file:///etc/passwd"]})", win, t),
            "window.__vlReject(4, \"http·https 주소만 엽니다: file:///etc/passwd\")");
  EXPECT_EQ(dispatch(R"({"id":5,"method":"app.openURL","params":["https:///x"]})", win, t),
            "window.__vlReject(5, \"http·https 주소만 엽니다: https:///x\")");
  EXPECT_EQ(dispatch(R"({"id":6,"method":"app.openURL","params":[3]})", win, t),
            "window.__vlReject(6, \"app.openURL: 주소가 문자열이 아니다: json: cannot unmarshal "
            "number into Go value of type string\")");
  EXPECT_EQ(dispatch(R"({"id":7,"method":"app.newWindow"})", win, t),
            "window.__vlReject(7, \"app.newWindow: 이 판엔 창 층이 없다\")");
  EXPECT_EQ(dispatch(R"({"id":8,"method":"app.log","params":[1]})", win, t),
            "window.__vlReject(8, \"app.log: 글자가 아니다: json: cannot unmarshal number into Go "
            "value of type string\")");
  // A NUL written as an escape is JSON, and stays an escape on its way.
  EXPECT_EQ(dispatch(R"({"id":9,"method":"t.first","params":["a\u0000b"]})", win, t),
            "window.__vlResolve(9, \"a\\u0000b\")");
}

TEST(Bridge, ARepeatedMethodNameIsRefusedAndStopsTheProgram) {
  methodTables t;
  base::Error err = mergeAreas(t, {{{"a.one", echoParams}}, {{"b.two", echoParams}},
                                   {{"a.one", echoParams}}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpc: 메서드 이름이 겹친다 — a.one");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(installTables({appMethods(), {{"app.echo", echoParams}}}, {}, {}),
              ::testing::ExitedWithCode(1), "rpc: 메서드 이름이 겹친다 — app.echo");
}

// Ordered calls start in the order they came, one at a time, while their answers are awaited
// side by side and may settle in any order.
TEST(Bridge, OrderedCallsLeaveInCallOrderAndAnswerInAnyOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> started;
  std::vector<std::string> replies;
  std::atomic<int> inside{0}, most{0};
  bool release = false;
  methodTables t;
  t.rpcOrdered["sess.key"] = [&](const rpcWin&,
                                 const std::vector<std::string>& p) -> base::Result<waitFunc> {
    const int now = ++inside;
    most = std::max(most.load(), now);
    const int n = std::stoi(p.at(0));
    {
      std::lock_guard lk(mu);
      started.push_back(n);
    }
    --inside;
    if (n == 13) return base::Fail(base::NewError("링크가 없다"));
    return waitFunc([&, n]() -> rpcAnswer {
      // Even calls wait until every call has started: their answers come last.
      if (n % 2 == 0) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
      }
      return std::to_string(n);
    });
  };
  auto lane = std::make_shared<inputLane>();
  auto reply = [&](std::string script) {
    std::lock_guard lk(mu);
    replies.push_back(std::move(script));
  };
  rpcWin win;
  EXPECT_FALSE(dispatchOrdered(R"({"id":1,"method":"app.echo"})", lane, reply, win, t));
  EXPECT_FALSE(dispatchOrdered(R"({"id":0,"method":"sess.key","params":[0]})", lane, reply, win, t));
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(dispatchOrdered(base::Sprintf(R"({"id":%d,"method":"sess.key","params":[%d]})", i, i),
                                lane, reply, win, t));
  }
  // The odd answers (and the refused 13th) arrive while the even ones still wait. The last odd
  // answer can come before the 30th call has started, which waits for its turn behind the 29th.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return replies.size() == 15 && started.size() == 30;
  }));
  {
    std::lock_guard lk(mu);
    std::vector<int> want;
    for (int i = 1; i <= 30; ++i) want.push_back(i);
    EXPECT_EQ(started, want);
    EXPECT_NE(std::find(replies.begin(), replies.end(), "window.__vlReject(13, \"링크가 없다\")"),
              replies.end());
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return replies.size() == 30;
  }));
  EXPECT_EQ(most.load(), 1);
  std::lock_guard lk(mu);
  for (int i = 2; i <= 30; i += 2) {
    EXPECT_NE(std::find(replies.begin(), replies.end(),
                        base::Sprintf("window.__vlResolve(%d, %d)", i, i)),
              replies.end());
  }
}

TEST(Bridge, TheQueueDrainsWholeInAppendOrder) {
  rpcQueue q;
  EXPECT_TRUE(q.drain().empty());
  q.push("a");
  q.push("b");
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(q.drain().empty());
}

TEST(Bridge, AScriptWithANulIsReportedNotRun) {
  EXPECT_FALSE(nulReport("window.x(1)").has_value());
  const std::string script = std::string(50, 'a') + std::string("\0b\0", 3) + "tail";
  std::optional<std::string> line = nulReport(script);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "gui: NUL 이 든 스크립트를 버렸다(창을 끄는 대신) — 길이 57 · NUL 2개 · 첫 NUL @50 · 머리 \"" +
                std::string(50, 'a') + "\\x00b\\x00tail\" · 둘레 \"" + std::string(40, 'a') +
                "\\x00b\\x00tail\"");
}

TEST(Bridge, LogsNeverQuoteAPassword) {
  struct Case {
    std::string message, logged;
  };
  const std::vector<Case> cases = {
      {R"J({"id":0,"method":"daemon.login","params":["a@b.c","hunter2","pc"]})J",
       R"J({"id":0,"method":"daemon.login","params":"(가림)"})J"},
      {R"J({"id":0,"method":"daemon.changePassword","params":["old1","new1",true]})J",
       R"J({"id":0,"method":"daemon.changePassword","params":"(가림)"})J"},
      {R"J({"id":0,"method":"x.y","params":[{"Password":"p","user":"u","deep":{"new_password":"q"}}]})J",
       R"J({"id":0,"method":"x.y","params":[{"Password":"(가림)","user":"u","deep":{"new_password":"(가림)"}}]})J"},
      {R"J({"id":0,"method":"daemon.login","params":["a@b.c","hunter2")J",
       R"J({"id":0,"method":"daemon.login",")J"
       "(가림)"},
      {R"J({"id":0,"method":"app.echo","params":[1]})J", R"J({"id":0,"method":"app.echo","params":[1]})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = redactForLog(c.message);
    EXPECT_EQ(out, c.logged);
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
  }
}

TEST(Bridge, OnlyTheSecretOpensAMessage) {
  const std::string secret = newSecret();
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, newSecret());
  EXPECT_EQ(unseal(secret + "\n{\"id\":1}", secret), std::optional<std::string_view>("{\"id\":1}"));
  std::string wrong = secret;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  for (const std::string& text : {wrong + "\n{}", std::string("{\"id\":1}"), secret, secret + "{}", std::string()}) {
    EXPECT_FALSE(unseal(text, secret).has_value()) << text;
  }
  EXPECT_FALSE(unseal("\n{}", "").has_value());
  // The script carries its secret as a JSON string, inside its closure.
  const std::string script = bridgeScript(secret);
  EXPECT_NE(script.find("var secret=\"" + secret + "\""), std::string::npos);
  EXPECT_TRUE(script.starts_with("(function(){"));
  EXPECT_NE(script.find("window.vantrelBridge=true;\n})();"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::gui
