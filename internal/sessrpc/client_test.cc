// The client against a far end the test plays by hand over a socket pair, so that every byte on
// the wire is the test's to see and to choose.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sessrpc/wire.h"

namespace vantrel::sessrpc {
namespace {

using base::testwait::Eventually;

// The far end of a client's connection, read a line at a time.
class FarEnd {
 public:
  FarEnd() {
    auto pair = base::net::SocketPair();
    EXPECT_TRUE(pair.has_value());
    conn_ = pair->second;
    client_ = NewClient(pair->first);
    framer_ = std::make_unique<Framer>(*conn_, kMaxMessage);
  }

  Client& client() { return *client_; }
  base::net::Conn& conn() { return *conn_; }

  // The next request line as it came, less the white space before it.
  std::string NextLine() {
    base::Result<std::string_view> v = framer_->Next();
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v) return "";
    std::string s(*v);
    return s.substr(s.find_first_not_of(" \t\r\n"));
  }
  void Send(std::string_view text) { ASSERT_FALSE(conn_->Write(text)); }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Framer> framer_;
};

// Installs a logger whose lines the test reads, for as long as it lives.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<base::MemorySink>()) {
    SetLogger(std::make_shared<base::Logger>("sessrpc", sink_));
  }
  ~CapturedLog() { SetLogger(nullptr); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(l.message);
    return out;
  }

 private:
  std::shared_ptr<base::MemorySink> sink_;
};

TEST(ClientTest, NumbersRequestsAndMatchesAnswersById) {
  FarEnd far;
  std::thread caller([&] {
    auto first = far.client().Start("sess.build");
    ASSERT_TRUE(first.has_value());
    // A Post between two requests uses up a number of its own.
    ASSERT_FALSE(far.client().Post("rd.input", {R"({"t":"k","c":"<&>"})", R"("x")"}));
    auto third = far.client().Start("sess.list", {"null"});
    ASSERT_TRUE(third.has_value());
    // Answers come back in the far side's order, not the requests'.
    auto r3 = (*third)();
    ASSERT_TRUE(r3.has_value()) << r3.error().Message();
    EXPECT_EQ(*r3, R"([{"n":1}])");
    auto r1 = (*first)();
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().Message(), "세션 서버가 모르는 문이다: sess.build");
    EXPECT_TRUE(IsFarRefusal(r1.error()));
    ASSERT_NE(base::As<FarError>(r1.error()), nullptr);
  });
  EXPECT_EQ(far.NextLine(), R"({"id":1,"method":"sess.build"})");
  EXPECT_EQ(far.NextLine(),
            R"({"id":2,"method":"rd.input","params":[{"t":"k","c":"\u003c\u0026\u003e"},"x"]})");
  EXPECT_EQ(far.NextLine(), R"({"id":3,"method":"sess.list","params":[null]})");
  // An answer for the Post and one for a number nobody used are dropped; the link goes on.
  far.Send("{\"id\":2,\"result\":true}\n{\"id\":99,\"result\":1}  \r\n\t");
  far.Send(R"({"id":3,"result":[{"n":1}]}{"id":1,"error":"세션 서버가 모르는 문이다: sess.build"})");
  caller.join();
  EXPECT_EQ(far.client().Why(), "");

  // An answer without a result gives an empty one; null comes through as null. Keys match in
  // any case, as the decoder matches them, and unknown ones are ignored.
  std::thread more([&] {
    EXPECT_EQ(far.client().Call("a").value_or("?"), "");
    EXPECT_EQ(far.client().Call("b").value_or("?"), "null");
  });
  EXPECT_EQ(far.NextLine(), R"({"id":4,"method":"a"})");
  far.Send(R"({"ID":4,"extra":{"x":[1]}})");
  EXPECT_EQ(far.NextLine(), R"({"id":5,"method":"b"})");
  far.Send(R"({"id":5,"result":null})");
  more.join();
}

TEST(ClientTest, PushQueueDropsFramesFirstThenEverything) {
  CapturedLog log;
  FarEnd far;
  std::string burst;
  for (int i = 0; i < 56; ++i) burst += R"({"id":0,"push":"sessInfo","result":)" + std::to_string(i) + "}\n";
  // With 56 queued a frame is dropped, another push still queued; an unnamed push is queued
  // like any other.
  burst += R"({"id":0,"push":"sess","result":"frame"})" "\n";
  burst += R"({"id":0,"push":"sessInfo","result":56})" "\n";
  burst += R"({"id":0,"result":57})" "\n";
  for (int i = 58; i < 64; ++i) burst += R"({"id":0,"push":"sessGone","result":)" + std::to_string(i) + "}\n";
  // With 64 queued, any push is dropped.
  burst += R"({"id":0,"push":"sessClip","result":"lost"})" "\n";
  std::thread caller([&] {
    // The answer comes after the pushes, so once it is in, every push has been dealt with; an
    // answer is never dropped for a full push queue.
    auto r = far.client().Call("sess.list");
    EXPECT_TRUE(r.has_value());
  });
  far.NextLine();
  far.Send(burst + R"({"id":1,"result":[]})");
  caller.join();

  auto pushes = far.client().Pushes();
  ASSERT_EQ(pushes->Len(), kPushBuf);
  for (int i = 0; i < 64; ++i) {
    std::optional<Push> p = pushes->TryRecv();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->payload, std::to_string(i));
    EXPECT_EQ(p->name, i < 57 ? "sessInfo" : i == 57 ? "" : "sessGone") << i;
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "session link: dropped a frame (56 queued) - the window is not keeping up",
                             "session link: dropped a push (sessClip) - the window is not keeping up",
                         }));
  // The queue closes when the link ends.
  ASSERT_FALSE(far.conn().Close());
  EXPECT_FALSE(pushes->Recv().has_value());
}

TEST(ClientTest, EndOfTheLinkReachesWaitersAndLaterCalls) {
  struct Case {
    std::string name;
    std::function<void(FarEnd&)> end;  // ends the link while a call waits
    std::string waiter;                // the waiting call's far error
    std::string why;
  };
  const Case cases[] = {
      {"this side closes", [](FarEnd& f) { ASSERT_FALSE(f.client().Close()); },
       "the link to the session server is gone", "this side closed the socket"},
      {"far side closes", [](FarEnd& f) { ASSERT_FALSE(f.conn().Close()); },
       "the link to the session server is gone: EOF", "the other side closed the socket"},
      {"far side closes inside a message",
       [](FarEnd& f) {
         f.Send(R"({"id":1,"res)");
         ASSERT_FALSE(f.conn().Close());
       },
       "the link to the session server is gone: unexpected EOF", "the other side closed the socket"},
      {"far side sends garbage", [](FarEnd& f) { f.Send("{\"id\":7}\n\x01"); },
       "the link to the session server is gone: invalid character '\\x01' looking for beginning of "
       "value",
       "invalid character '\\x01' looking for beginning of value"},
      {"far side sends a mistyped id", [](FarEnd& f) { f.Send(R"({"id":"1","result":2})"); },
       "the link to the session server is gone: json: cannot unmarshal string into Go struct "
       "field .id of type int64",
       "json: cannot unmarshal string into Go struct field .id of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarEnd far;
    base::Result<std::string> got;
    std::thread caller([&] { got = far.client().Call("sess.attach", {R"("1")"}); });
    far.NextLine();
    c.end(far);
    caller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.waiter);
    EXPECT_TRUE(IsFarRefusal(got.error()));
    EXPECT_EQ(far.client().Why(), c.why);
    EXPECT_FALSE(far.client().Pushes()->Recv().has_value());

    // Once ended, calls fail at once with a plain error.
    for (auto r : {far.client().Call("sess.list").error(), far.client().Post("sess.list"),
                   far.client().Start("x").error()}) {
      EXPECT_EQ(r.Message(), "the link to the session server is gone");
      EXPECT_FALSE(IsFarRefusal(r));
    }
  }
}

TEST(ClientTest, HelloAnswers) {
  struct Case {
    std::string answer;
    std::string want;  // "pid version", or the error
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"pid":4242,"version":"2.4.5","more":1}})", "4242 2.4.5"},
      {R"({"id":1,"result":null})", "0 "},
      {R"({"id":1,"result":"2.4.5"})",
       "could not read the link.hello answer: json: cannot unmarshal string into Go value of type "
       "sessrpc.Hello"},
      {R"({"id":1,"result":{"pid":"1"}})",
       "could not read the link.hello answer: json: cannot unmarshal string into Go struct field "
       ".pid of type int64"},
      {R"({"id":1,"error":"no"})", "no"},
  };
  for (const Case& c : cases) {
    FarEnd far;
    base::Result<Hello> got;
    std::thread caller([&] { got = far.client().Hello(); });
    EXPECT_EQ(far.NextLine(), R"({"id":1,"method":"link.hello"})");
    far.Send(c.answer);
    caller.join();
    EXPECT_EQ(got ? std::to_string(got->pid) + " " + got->version : got.error().Message(), c.want)
        << c.answer;
  }
}

TEST(ClientTest, SendFailuresAndDial) {
  FarEnd far;
  // A parameter that is not JSON cannot be sent, and leaves nothing waiting.
  auto bad = far.client().Call("sess.attach", {"{nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("could not send sess.attach: ", 0), 0u)
      << bad.error().Message();
  EXPECT_FALSE(IsFarRefusal(bad.error()));
  // It still used up its number.
  std::thread caller([&] { (void)far.client().Call("b"); });
  EXPECT_EQ(far.NextLine(), R"({"id":2,"method":"b"})");
  far.Send(R"({"id":2})");
  caller.join();

  auto none = Dial("/nonexistent/sess.sock");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("could not reach the session server /nonexistent/sess.sock: ", 0),
            0u)
      << none.error().Message();
}

}  // namespace
}  // namespace vantrel::sessrpc
