#include "internal/daemon/l3/ask.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::l3 {
namespace {

using namespace std::chrono_literals;
namespace net = base::net;
using base::testwait::Eventually;

net::IP Addr(const std::string& text) { return *net::IP::Parse(text); }

std::vector<std::string> Texts(const Addrs& addrs) {
  std::vector<std::string> out;
  for (const auto& ip : addrs) out.push_back(ip.String());
  return out;
}

// Gives a text in pieces of a few bytes, then the end.
class PieceReader final : public base::Reader {
 public:
  PieceReader(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (text_.empty()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), piece_, text_.size()});
    std::copy_n(text_.begin(), n, p.begin());
    text_.erase(0, n);
    return n;
  }

 private:
  std::string text_;
  const size_t piece_;
};

TEST(Ask, CheckAskName) {
  const std::string longest(253, 'a');
  for (const std::string& good : {std::string("nas.example"), std::string("A-b_9.c"), longest}) {
    EXPECT_FALSE(CheckAskName(good)) << good;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "a name of 0 bytes is not a hostname"},
      {longest + "a", "a name of 254 bytes is not a hostname"},
      {"nas example", "\"nas example\" has a character no hostname has"},
      {"nas/example", "\"nas/example\" has a character no hostname has"},
      {"naïve", "\"naïve\" has a character no hostname has"},
      {"nas\r", "\"nas\\r\" has a character no hostname has"},
  };
  for (const auto& [name, text] : bad) EXPECT_EQ(CheckAskName(name).Message(), text);
}

TEST(Ask, ReadAskLine) {
  struct Case {
    std::string input;
    std::string line;  // empty with an error
    std::string error;
  };
  const std::string max(kMaxAskLine - 1, 'x');
  const std::vector<Case> cases = {
      {"ok 1.2.3.4\n", "ok 1.2.3.4", ""},
      {"nx\r\n", "nx\r", ""},
      {"\n", "", ""},
      {"ok\nafter the line", "ok", ""},
      {max + "\n", max, ""},
      {max + "x\n", "", "the door's line did not end: EOF"},
      {std::string(5000, 'y'), "", "the door's line did not end: EOF"},
      {"ok 1.2.3.4", "", "the door's line did not end: EOF"},
      {"", "", "the door's line did not end: EOF"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(c.input.substr(0, 20) + " in pieces of " + std::to_string(piece));
      PieceReader r(c.input, piece);
      auto line = ReadAskLine(r);
      if (c.error.empty()) {
        ASSERT_TRUE(line) << line.error().Message();
        EXPECT_EQ(*line, c.line);
      } else {
        ASSERT_FALSE(line);
        EXPECT_EQ(line.error().Message(), c.error);
        EXPECT_TRUE(base::Is(line.error(), base::kEOF));
      }
    }
  }
}

// Asks for `name` over an in-memory pair whose far end answers `reply` (written as it stands);
// gives what AskOver gives and the request line the far end read.
std::pair<base::Result<Addrs>, std::string> AskWithReply(const std::string& name,
                                                         const std::string& reply) {
  auto [asker, door] = proxytest::MemPair();
  std::string request;
  auto server = base::Go("door", [&, door = door] {
    auto line = ReadAskLine(*door);
    if (!line) return;
    request = *line;
    for (size_t i = 0; i < reply.size(); i += proxy::kMaxMessage) {
      (void)door->Write(std::string_view(reply).substr(i, proxy::kMaxMessage));
    }
    (void)door->Close();
  });
  auto got = AskOver(*asker, name);
  (void)asker->Close();
  server.Join();
  return {got, request};
}

TEST(Ask, AskOverReadsEveryKindOfReply) {
  struct Case {
    std::string reply;
    std::vector<std::string> addrs;
    std::string error;  // empty for success
  };
  const std::vector<Case> cases = {
      {"ok\n", {}, ""},
      {"ok 93.184.216.34\n", {"93.184.216.34"}, ""},
      {"ok 93.184.216.34  2606:2800:220:1::\n", {"93.184.216.34", "2606:2800:220:1::"}, ""},
      {"ok \t1.2.3.4\t5.6.7.8 \n", {"1.2.3.4", "5.6.7.8"}, ""},
      {"nx\n", {}, "l3: the exit says there is no such name"},
      {"nx extra\n", {}, "l3: the exit says there is no such name"},
      {"nx\r\n", {}, "the exit answered \"nx\\r\", which is no answer of this door"},
      {"fail the upstream timed out\n",
       {},
       "the exit could not resolve nas.example: the upstream timed out"},
      {"fail\n", {}, "the exit could not resolve nas.example: "},
      {"maybe\n", {}, "the exit answered \"maybe\", which is no answer of this door"},
      {"OK 1.2.3.4\n", {}, "the exit answered \"OK 1.2.3.4\", which is no answer of this door"},
      {"ok 1.2.3.4 nas\n", {}, "the exit answered \"nas\", which is not an address"},
      {"ok 1.2.3", {}, "the door's line did not end: EOF"},
      {"ok " + std::string(3000, '1') + "\n", {}, "the door's line did not end: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    auto [got, request] = AskWithReply("nas.example", c.reply);
    EXPECT_EQ(request, "nas.example");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Texts(*got), c.addrs);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto [nx, unused] = AskWithReply("nas.example", "nx\n");
  EXPECT_TRUE(base::Is(nx.error(), ErrNoSuchName));

  // A bad name is refused before anything is sent.
  auto [asker, door] = proxytest::MemPair();
  auto refused = AskOver(*asker, "nas example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "\"nas example\" has a character no hostname has");
  EXPECT_EQ(asker->MessagesWritten(), 0u);
}

// The asking and answering sides over an AF_UNIX socket pair, as two daemons' door streams.
TEST(Ask, AskOverAndServeAskOverASocketPair) {
  std::mutex mu;
  std::vector<std::string> looked_up;
  const LookupFunc lookup = [&](const base::Context&,
                                const std::string& name) -> base::Result<Addrs> {
    {
      std::lock_guard lk(mu);
      looked_up.push_back(name);
    }
    if (name == "nas.example") {
      return Addrs{Addr("::ffff:93.184.216.34"), Addr("2606:2800:220:1::"), Addr("10.0.0.5")};
    }
    if (name == "missing.example") {
      return base::Fail(base::Errorf("lookup %s: %w", name, net::kErrNoSuchHost));
    }
    if (name == "empty.example") return Addrs{};
    return base::Fail(base::NewError("server misbehaving\nsecond line"));
  };
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nas.example", {"93.184.216.34", "2606:2800:220:1::", "10.0.0.5"}, ""},
      {"empty.example", {}, ""},
      {"missing.example", {}, "l3: the exit says there is no such name"},
      {"broken.example",
       {},
       "the exit could not resolve broken.example: server misbehaving second line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair);
    auto asking = std::make_shared<proxy::DirectStream>(pair->first);
    auto serving = std::make_shared<proxy::DirectStream>(pair->second);
    base::Error served;
    auto server = base::Go("resolve door", [&, serving] {
      served = ServeAsk(*serving, lookup);
      (void)serving->Close();
    });
    auto got = AskOver(*asking, c.name);
    server.Join();
    (void)asking->Close();
    EXPECT_FALSE(served) << served.Message();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Texts(*got), c.addrs);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(looked_up.size(), cases.size());
}

// What ServeAsk writes for a request line, and what it returns.
std::pair<std::string, base::Error> Serve(const std::string& request, const LookupFunc& lookup,
                                          base::Clock& clock = base::RealClock()) {
  auto [door, asker] = proxytest::MemPair();
  base::Error err;
  auto server = base::Go("resolve door", [&, door = door] {
    err = ServeAsk(*door, lookup, clock);
    (void)door->Close();
  });
  if (!request.empty()) (void)asker->Write(request);
  // A request without its line feed is all the asker ever sends.
  if (!request.ends_with('\n')) (void)asker->Close();
  std::string reply;
  std::array<uint8_t, proxy::kMaxMessage> buf;
  while (auto n = asker->Read(buf)) {
    EXPECT_LE(*n, proxy::kMaxMessage);
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  server.Join();
  return {reply, err};
}

TEST(Ask, ServeAskAnswersBadNamesAndKeepsItsLineShort) {
  std::atomic<int> lookups{0};
  const LookupFunc many = [&](const base::Context&, const std::string&) -> base::Result<Addrs> {
    ++lookups;
    Addrs addrs;
    for (int i = 0; i < 200; ++i) addrs.push_back(Addr("2001:db8::" + std::to_string(1000 + i)));
    return addrs;
  };
  auto [reply, err] = Serve("nas.example\n", many);
  EXPECT_FALSE(err);
  ASSERT_TRUE(reply.ends_with('\n'));
  EXPECT_LE(reply.size(), kMaxAskLine);
  EXPECT_GT(reply.size(), kMaxAskLine - 20);
  EXPECT_TRUE(reply.starts_with("ok 2001:db8::1000 2001:db8::1001 "));

  std::tie(reply, err) = Serve("nas/example\n", many);
  EXPECT_EQ(reply, "fail \"nas/example\" has a character no hostname has\n");
  EXPECT_EQ(err.Message(), "\"nas/example\" has a character no hostname has");
  std::tie(reply, err) = Serve(std::string(254, 'a') + "\n", many);
  EXPECT_EQ(reply, "fail a name of 254 bytes is not a hostname\n");

  // A request that never ends gets no reply at all.
  std::tie(reply, err) = Serve("nas.example", many);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(err.Message(), "the door's line did not end: EOF");
  EXPECT_EQ(lookups, 1);
}

TEST(Ask, ServeAskGivesTheLookupFifteenSeconds) {
  base::VirtualClock clock;
  std::atomic<bool> entered{false};
  // A lookup that heeds nothing: the limit still ends the wait.
  auto stuck = std::make_shared<base::Signal>();
  const LookupFunc lookup = [&, stuck](const base::Context&,
                                       const std::string&) -> base::Result<Addrs> {
    entered = true;
    stuck->Wait();
    return Addrs{Addr("1.2.3.4")};
  };
  std::pair<std::string, base::Error> got;
  std::atomic<bool> served{false};
  std::thread serving([&] {
    got = Serve("slow.example\n", lookup, clock);
    served = true;
  });
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  clock.Advance(14999ms);
  EXPECT_FALSE(served);
  clock.Advance(1ms);
  serving.join();
  EXPECT_EQ(got.first, "fail context deadline exceeded\n");
  EXPECT_FALSE(got.second);
  stuck->Raise();
}

// An exit asker whose questions wait for the test and are counted.
struct Asker {
  base::VirtualClock clock;
  std::mutex mu;
  std::vector<std::string> asked;
  std::shared_ptr<base::Signal> gate = std::make_shared<base::Signal>();
  base::Result<Addrs> answer = Addrs{Addr("93.184.216.34")};
  std::shared_ptr<ExitAsker> exit;
  std::atomic<int> asking{0};

  Asker() {
    gate->Raise();
    exit = ExitAsker::New(
        [this](const base::Context& ctx, const std::string& name) -> base::Result<Addrs> {
          std::shared_ptr<base::Signal> g;
          {
            std::lock_guard lk(mu);
            asked.push_back(name);
            g = gate;
          }
          ++asking;
          base::Select({base::OnSignal(*g), base::OnDone(ctx)});
          std::lock_guard lk(mu);
          base::Result<Addrs> a = answer;
          --asking;
          return a;
        },
        [] { return base::Background(); }, clock);
  }
  // Questions run on by themselves: let them finish before what they use goes.
  ~Asker() {
    Release();
    EXPECT_TRUE(Eventually([&] { return asking == 0; }));
  }
  size_t Asked() {
    std::lock_guard lk(mu);
    return asked.size();
  }
  void Hold() {
    std::lock_guard lk(mu);
    gate = std::make_shared<base::Signal>();
  }
  void Release() {
    std::lock_guard lk(mu);
    gate->Raise();
  }
  void Answer(base::Result<Addrs> a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  base::Result<Addrs> Lookup(const std::string& name) {
    return exit->Lookup(base::Background(), name);
  }
};

TEST(ExitAsker, SimultaneousLookupsOfOneNameMakeOneQuestion) {
  Asker a;
  a.Hold();
  std::vector<base::Result<Addrs>> got(3);
  const std::vector<std::string> spellings = {"nas.example", "NAS.example", "Nas.Example"};
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < 3; ++i) {
    lookups.emplace_back([&, i] { got[i] = a.Lookup(spellings[i]); });
  }
  ASSERT_TRUE(Eventually([&] { return a.exit->Waiting() == 3; }));
  a.Release();
  for (auto& t : lookups) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(Texts(*g), std::vector<std::string>{"93.184.216.34"});
  }
  ASSERT_EQ(a.Asked(), 1u);
  EXPECT_TRUE(a.asked[0] == "nas.example" || a.asked[0] == "NAS.example" ||
              a.asked[0] == "Nas.Example");
}

TEST(ExitAsker, WhatIsKeptForAMinute) {
  struct Case {
    std::string what;
    base::Result<Addrs> answer;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"addresses", Addrs{Addr("93.184.216.34")}, true},
      {"no addresses", Addrs{}, true},
      {"no such name", base::Fail(ErrNoSuchName), true},
      {"cannot ask", base::Fail(base::Errorf("%w: no door", ErrExitCannotAsk)), true},
      {"a failure", base::Fail(base::NewError("the exit could not resolve it")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Asker a;
    a.Answer(c.answer);
    auto first = a.Lookup("nas.example");
    EXPECT_EQ(first.has_value(), c.answer.has_value());
    a.clock.Advance(59s);
    auto again = a.Lookup("NAS.EXAMPLE");
    EXPECT_EQ(a.Asked(), c.kept ? 1u : 2u);
    if (!c.answer) {
      EXPECT_EQ(again.error().Message(), c.answer.error().Message());
    }
    a.clock.Advance(1s);
    (void)a.Lookup("nas.example");
    EXPECT_EQ(a.Asked(), c.kept ? 2u : 3u);
  }
}

TEST(ExitAsker, AWaitThatEndsLeavesTheQuestionToFinish) {
  Asker a;
  a.Hold();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread waiting([&] {
    auto got = a.exit->Lookup(ctx, "slow.example");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  });
  ASSERT_TRUE(Eventually([&] { return a.exit->Waiting() == 1; }));
  cancel();
  waiting.join();
  a.Release();
  // The question's answer serves the next lookup.
  ASSERT_TRUE(Eventually([&] {
    auto got = a.Lookup("slow.example");
    return got && got->size() == 1;
  }));
  EXPECT_EQ(a.Asked(), 1u);
}

}  // namespace
}  // namespace vantrel::l3
