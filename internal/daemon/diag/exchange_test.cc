#include "internal/daemon/diag/exchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/daemon/diag/link_test.h"
#include "internal/daemon/diag/streamio.h"

namespace vantrel::diag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testlink::Carrier;
using testlink::MakeLink;
using testlink::Served;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr char kServer[] = "dev-server";
constexpr char kAsker[] = "dev-asker";
constexpr char kThird[] = "dev-third";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "exchange_test.XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Head HeadOf(std::string_view kind, std::string_view peer) {
  Head h;
  h.kind = kind;
  h.peer = peer;
  return h;
}

// A line written by another device, as the exchange stores it.
Line Foreign(std::string_view by, int64_t t, std::string_view kind, std::string_view peer) {
  Line l;
  l.head.v = 1;
  l.head.t = t;
  l.head.by = by;
  l.head.kind = kind;
  l.head.peer = peer;
  l.raw = base::Sprintf(R"({"v":1,"t":%d,"by":%q,"peer":%q,"kind":%q})", t, by, peer, kind);
  return l;
}

// A server's record file holding its own records of several kinds, about the asker, about a
// third device and about none, mixed with records it took in from the asker and from a third
// device.
class ServerFile {
 public:
  ServerFile() : rec_(Recorder::New(dir_.path().string(), [] { return kServer; }, true, clock_)) {
    Own(KindICE, kAsker);            // t 1001
    Foreign(kAsker, 1001, KindICE, kServer);
    Own(KindDeath, kAsker);          // t 1002
    Own(KindHost, "");               // t 1003
    Own(KindICE, kThird);            // t 1004
    Foreign(kThird, 1004, KindDeath, kServer);
    Own(KindSwitch, kAsker);         // t 1005
    Own(KindCap, kAsker);            // t 1006
    Own(KindDeath, kAsker);          // t 1007
    Foreign(kAsker, 1007, KindCap, kServer);
    Own(KindTunnel, kAsker);         // t 1008
    // Enough bulk that the answer spans many buffers and stream pieces.
    for (int i = 0; i < 200; ++i) {
      clock_.AdvanceTo(base::FromUnixMilli(++t_));
      RawBody body(base::Sprintf(R"({"why":"t3","n":%d,"pad":%q})", i, std::string(150, 'p')));
      EXPECT_FALSE(rec_.Write(HeadOf(KindWire, kThird), &body));
    }
  }

  const Recorder& rec() const { return rec_; }
  // The server's own records, as its file holds them.
  std::vector<std::string> OwnLines() const {
    std::vector<std::string> out;
    for (const Line& l : ReadFile(rec_.Path()).lines) {
      if (l.head.by == kServer) out.push_back(l.raw);
    }
    return out;
  }
  std::vector<std::string> OwnLinesWhere(const std::function<bool(const Head&)>& keep) const {
    std::vector<std::string> out;
    for (const Line& l : ReadFile(rec_.Path()).lines) {
      if (l.head.by == kServer && keep(l.head)) out.push_back(l.raw);
    }
    return out;
  }

 private:
  void Own(std::string_view kind, std::string_view peer) {
    clock_.AdvanceTo(base::FromUnixMilli(++t_));
    ASSERT_FALSE(rec_.Write(HeadOf(kind, peer)));
  }
  void Foreign(std::string_view by, int64_t t, std::string_view kind, std::string_view peer) {
    ASSERT_FALSE(rec_.Append(diag::Foreign(by, t, kind, peer)));
  }

  TempDir dir_;
  base::VirtualClock clock_{base::FromUnixMilli(1000)};
  int64_t t_ = 1000;
  Recorder rec_;
};

struct Fetched {
  Reply reply;
  base::Error err;
  std::vector<std::string> lines;
};

Fetched FetchAll(const base::Context& ctx, const std::shared_ptr<proxy::Stream>& s,
                 const Ask& ask) {
  Fetched f;
  std::tie(f.reply, f.err) = Fetch(ctx, s, ask, [&](const Line& l) {
    f.lines.push_back(l.raw);
    return base::Error();
  });
  return f;
}

class ExchangeOver : public ::testing::TestWithParam<Carrier> {};

INSTANTIATE_TEST_SUITE_P(Carriers, ExchangeOver,
                         ::testing::Values(Carrier::kPipe, Carrier::kTCP, Carrier::kMem),
                         testlink::CarrierName);

TEST_P(ExchangeOver, EmptyAskGivesEveryRecordTheServerWroteAndNoneItReceived) {
  ServerFile file;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return file.rec().Serve(c); });

  Fetched got = FetchAll(base::Context(), link->asker, Ask{});
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.reply.v, 1);
  EXPECT_EQ(got.reply.self, kServer);
  EXPECT_TRUE(got.reply.on);
  EXPECT_EQ(got.lines.size(), 208u);
  EXPECT_THAT(got.lines, ElementsAreArray(file.OwnLines()));
  EXPECT_FALSE(served.Wait());
}

TEST_P(ExchangeOver, AskForNewerRecordsOfSomeKindsAboutTheAsker) {
  ServerFile file;
  auto link = MakeLink(GetParam());
  Served served(link->server, [&](base::net::Conn& c) { return file.rec().Serve(c); });

  Ask ask;
  ask.since = 1002;
  ask.kinds.assign(ExchangeKinds.begin(), ExchangeKinds.end());
  ask.about = kAsker;
  Fetched got = FetchAll(base::Context(), link->asker, ask);
  EXPECT_FALSE(got.err) << got.err.Message();
  // Not the "ice" and "death" of 1001 and 1002, not the one about the third device, not the
  // host, switch and tunnel records, and not the "cap" the asker itself wrote.
  std::vector<std::string> want = file.OwnLinesWhere([](const Head& h) {
    return h.t > 1002 && h.peer == kAsker &&
           (h.kind == KindICE || h.kind == KindDeath || h.kind == KindCap);
  });
  ASSERT_EQ(want.size(), 2u);
  EXPECT_THAT(got.lines, ElementsAreArray(want));
  EXPECT_FALSE(served.Wait());
}

TEST_P(ExchangeOver, SilentServerGivesNoAnswerJoinedWithTheDeadline) {
  base::VirtualClock clock;
  auto link = MakeLink(GetParam());
  // Takes the ask and then waits for the stream's end without a word.
  Served served(link->server, [](base::net::Conn& c) {
    std::string all;
    return base::ReadAll(c, &all);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s, clock);
  base::Error err;
  Reply reply;
  base::TaskHandle asker = base::Go("test fetch", [&, ctx = ctx] {
    std::tie(reply, err) = Fetch(ctx, link->asker, Ask{}, [](const Line&) { return base::Error(); });
  });
  // Once the server holds the ask, the asker has sent it and waits for the answer.
  ASSERT_TRUE(base::testwait::Eventually([&] { return link->server->BytesRead() >= 3; }));
  clock.Advance(5s);
  ASSERT_TRUE(asker.JoinFor(base::testwait::kPatience));
  cancel();
  EXPECT_TRUE(base::Is(err, ErrNoAnswer)) << err.Message();
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "diag: the other device did not answer: context deadline exceeded");
  EXPECT_EQ(reply.self, "");
  EXPECT_EQ(reply.v, 0);
  EXPECT_GE(link->asker->Closes(), 1);
  (void)served.Wait();
}

TEST(ExchangeTest, RecordingOffStillServesTheRecordsOnFile) {
  ServerFile file;
  ASSERT_FALSE(file.rec().SetOn(false));
  auto link = MakeLink(Carrier::kPipe);
  Served served(link->server, [&](base::net::Conn& c) { return file.rec().Serve(c); });
  Fetched got = FetchAll(base::Context(), link->asker, Ask{});
  EXPECT_FALSE(got.err);
  EXPECT_FALSE(got.reply.on);
  EXPECT_THAT(got.lines, ElementsAreArray(file.OwnLines()));
  EXPECT_FALSE(served.Wait());
}

TEST(ExchangeTest, AskAndReplyLines) {
  Ask ask;
  EXPECT_EQ(ask.JSON(), "{}");
  ask.since = 1700000000123;
  ask.kinds = {"ice", "death", "cap"};
  ask.about = "dev-a";
  EXPECT_EQ(ask.JSON(), R"({"since":1700000000123,"kinds":["ice","death","cap"],"about":"dev-a"})");
  auto back = Ask::Decode(R"({"About":"dev-a","extra":1,"kinds":["ice"],"since":5})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->since, 5);
  EXPECT_THAT(back->kinds, ElementsAre("ice"));
  EXPECT_EQ(back->about, "dev-a");
  EXPECT_FALSE(Ask::Decode(R"({"since":"5"})").has_value());

  Reply r{1, "dev-s", true};
  EXPECT_EQ(r.JSON(), R"({"v":1,"self":"dev-s","on":true})");
}

// What the asker makes of the server's answers: each case is the bytes a scripted server sends
// after reading the ask, then it closes the stream.
TEST(ExchangeTest, AskerReadsTheAnswer) {
  const std::string head = R"({"v":1,"self":"dev-s","on":true})" "\n";
  const std::string rec1 = R"({"v":1,"t":5,"by":"dev-s","kind":"ice"})";
  const std::string rec2 = R"({"v":1,"t":6,"by":"dev-s","kind":"cap"})";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> lines;       // reaching the callback
    const base::Error* is = nullptr;      // the error's identity, when it has one to test
    std::string text{};                   // the error's text; empty for success
    int64_t v = 1;                        // the reply's version
  };
  const std::vector<Case> cases = {
      {"records then the end", head + rec1 + "\n" + rec2 + "\n", {rec1, rec2}},
      {"last record without a line feed", head + rec1 + "\n" + rec2, {rec1, rec2}},
      {"carriage returns", R"({"v":1,"self":"dev-s","on":true})" "\r\n" + rec1 + "\r\n", {rec1}},
      {"head alone", head, {}},
      {"nothing at all", "", {}, &ErrNoAnswer, "diag: the other device did not answer", 0},
      {"newer reply", R"({"v":2,"self":"dev-s","on":true})" "\n" + rec1 + "\n", {},
       &ErrNewerFormat, "diag: record from a newer format", 2},
      {"newer record", head + rec1 + "\n" + R"({"v":2,"t":7,"by":"dev-s","kind":"ice"})" "\n" +
           rec2 + "\n",
       {rec1}, &ErrNewerFormat, "diag: record from a newer format"},
      {"reply not JSON", "hello\n", {}, nullptr, "diag: reply: ", 0},
      {"record not JSON", head + rec1 + "\n{\"v\":1,\n" + rec2 + "\n", {rec1}, nullptr,
       "diag: record from dev-s: "},
      {"blank line", head + "\n" + rec1 + "\n", {}, nullptr, "diag: record from dev-s: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = MakeLink(Carrier::kPipe);
    std::string ask;
    Served served(link->server, [&](base::net::Conn& conn) {
      internal::LineReader r(conn, 4096, 4096);
      auto line = r.Next();
      if (line && *line) ask = std::string(**line);
      return conn.Write(c.answer);
    });
    Fetched got = FetchAll(base::Context(), link->asker, Ask{});
    (void)served.Wait();
    EXPECT_EQ(ask, "{}");
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.reply.v, c.v);
    if (c.text.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
      continue;
    }
    ASSERT_TRUE(got.err);
    if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(got.err, *c.is)) << got.err.Message();
      EXPECT_EQ(got.err.Message(), c.text);
    } else {
      EXPECT_THAT(got.err.Message(), ::testing::StartsWith(c.text));
    }
  }
}

TEST(ExchangeTest, CallbackErrorEndsTheFetch) {
  ServerFile file;
  auto link = MakeLink(Carrier::kPipe);
  Served served(link->server, [&](base::net::Conn& c) { return file.rec().Serve(c); });
  const base::Error stop = base::NewError("disk full");
  int calls = 0;
  auto [reply, err] = Fetch(base::Context(), link->asker, Ask{}, [&](const Line&) {
    ++calls;
    return calls == 2 ? stop : base::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reply.self, kServer);
  // The rest of the answer is left unread; the server fails writing it once the stream closes,
  // or finishes first: either is fine for it.
  (void)link->asker->Close();
  (void)served.Wait();
}

TEST(ExchangeTest, AskThatCannotBeWrittenGivesTheWriteError) {
  auto link = MakeLink(Carrier::kPipe);
  (void)link->server->Close();
  auto [reply, err] = Fetch(base::Context(), link->asker, Ask{}, [](const Line&) {
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::kErrClosedPipe)) << err.Message();
  EXPECT_EQ(reply.v, 0);
}

// What the server makes of the ask: each case is the bytes a scripted asker sends before
// closing its sending side.
TEST(ExchangeTest, ServerReadsTheAsk) {
  ServerFile file;
  // A JSON ask of exactly n bytes, line feed not counted.
  auto ask_of = [](size_t n) {
    const std::string start = R"({"about":")";
    return start + std::string(n - start.size() - 2, 'a') + "\"}";
  };
  struct Case {
    std::string name;
    std::string ask;
    bool answered;  // the reply head was sent
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false, "unexpected EOF"},
      {"not JSON", "hello\n", false, "diag: ask: "},
      {"empty line", "\n", false, "diag: ask: "},
      {"JSON of the wrong kind", "[1]\n", false, "diag: ask: "},
      {"cut short by the end", "{}", true, ""},
      {"4096 bytes with its line feed", ask_of(4095) + "\n", true, ""},
      {"4095 bytes cut short by the end", ask_of(4095), true, ""},
      {"4096 bytes without a line feed", ask_of(4096), false, "line too long"},
      {"4097 bytes with its line feed", ask_of(4096) + "\n", false, "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = base::net::Pipe();
    base::Error err;
    base::TaskHandle server = base::Go("test serve", [&, b = b] {
      err = file.rec().Serve(*b);
      (void)b->Close();
    });
    // The server may stop reading part way, so the ask goes out from a task of its own.
    base::TaskHandle asker = base::Go("test ask", [a = a, ask = c.ask] {
      (void)a->Write(ask);
      (void)a->CloseWrite();
    });
    std::string answer;
    (void)base::ReadAll(*a, &answer);
    server.Join();
    (void)a->Close();
    asker.Join();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err));
    }
    EXPECT_EQ(answer.starts_with(R"({"v":1,"self":"dev-server","on":true})" "\n"), c.answered)
        << answer.substr(0, 80);
  }
}

TEST(ExchangeTest, UnreadableRecordFile) {
  TempDir dir;
  Recorder rec = Recorder::New(dir.path().string(), [] { return kServer; }, true);
  ASSERT_FALSE(rec.Write(HeadOf(KindICE, kAsker)));
  ASSERT_FALSE(rec.Close());
  auto serve = [&] {
    auto link = MakeLink(Carrier::kPipe);
    Served served(link->server, [&](base::net::Conn& c) { return rec.Serve(c); });
    Fetched got = FetchAll(base::Context(), link->asker, Ask{});
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.reply.self, kServer);
    return std::make_pair(got.lines.size(), served.Wait());
  };

  // The live file cannot be read at all: the error comes back, after the reply head.
  fs::rename(dir.path() / "diag.jsonl", dir.path() / "diag.jsonl.1");
  fs::create_directory(dir.path() / "diag.jsonl");
  auto [sent, err] = serve();
  EXPECT_EQ(sent, 1u);  // the rotated file's record went out before the live file failed
  EXPECT_FALSE(err) << err.Message();

  // Nothing at all could be read.
  fs::remove(dir.path() / "diag.jsonl.1");
  std::tie(sent, err) = serve();
  EXPECT_EQ(sent, 0u);
  EXPECT_THAT(err.Message(), HasSubstr("diag.jsonl"));
}

}  // namespace
}  // namespace vantrel::diag
