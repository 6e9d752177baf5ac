// The server on real socket files in a private temp folder, with real clients (ours, a hand-held
// connection, socat).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/eventually_test.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/syscall_error.h"
#include "internal/doorsock/doorsock.h"
#include "internal/sessrpc/log.h"
#include "internal/sessrpc/sessrpc.h"
#include "internal/sessrpc/wire.h"

namespace vantrel::sessrpc {
namespace {

using base::testwait::Eventually;
using base::json::OrderedJson;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sessrpc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Sock() const { return path_ + "/sess.sock"; }

 private:
  std::string path_;
};

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<base::MemorySink>()) {
    SetLogger(std::make_shared<base::Logger>("sessrpc", sink_));
  }
  ~CapturedLog() { SetLogger(nullptr); }
  bool Has(std::string_view part) const {
    for (const auto& l : sink_->Lines()) {
      if (l.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<base::MemorySink> sink_;
};

// What the server told every handler it made, shared with the test.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;    // "method params..."
  std::vector<std::string> reasons;  // each connection's end reason
  PushFunc push;                     // the last connection's push function
  bool hold = false;                 // "slow" waits while set

  void Add(std::vector<std::string>* to, std::string s) {
    std::lock_guard lk(mu);
    to->push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lk(mu);
    return reasons;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

class TestHandler final : public Handler {
 public:
  TestHandler(std::shared_ptr<Record> rec, PushFunc push) : rec_(std::move(rec)), push_(push) {
    std::lock_guard lk(rec_->mu);
    rec_->push = std::move(push);
  }
  base::Result<Value> Call(std::string_view method,
                           const std::vector<std::string>& params) override {
    std::string line(method);
    for (const auto& p : params) line += " " + p;
    rec_->Add(&rec_->calls, line);
    if (method == "nothing") return Value{};
    if (method == "echo") return Value{RawJSON{params.empty() ? "" : params[0]}};
    if (method == "fail") return base::Fail(base::Errorf("세션 %s 은 없다", "7"));
    if (method == "nan") return Value{OrderedJson(std::nan(""))};
    if (method == "slow") {
      std::unique_lock lk(rec_->mu);
      rec_->cv.wait(lk, [&] { return !rec_->hold; });
      return Value{OrderedJson("slow done")};
    }
    return Value{OrderedJson::object({{"b", 1}, {"a", "<x>"}})};
  }
  void Close(std::string_view reason) override {
    // The connection is still open: a push sent now still reaches the client.
    push_("bye", OrderedJson(std::string(reason)));
    rec_->Add(&rec_->reasons, std::string(reason));
  }

 private:
  std::shared_ptr<Record> rec_;
  PushFunc push_;
};

NewHandler Factory(const std::shared_ptr<Record>& rec) {
  return [rec](PushFunc push) { return std::make_shared<TestHandler>(rec, std::move(push)); };
}

std::shared_ptr<base::net::Conn> RawDial(const std::string& path) {
  auto c = base::net::Dial(base::Background(), "unix", path);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : nullptr;
}

// Reads the next line a hand-held connection receives.
std::string ReadLine(base::net::Conn& c) {
  std::string line;
  char ch;
  while (c.Read(&ch, 1).has_value() && ch != '\n') line += ch;
  return line;
}

TEST(ServerTest, AnswersRequestsInOrderWithPushesBetween) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto server = Serve(dir.Sock(), Factory(rec));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  EXPECT_EQ((*server)->Addr(), dir.Sock());

  // The wire, byte for byte.
  auto raw = RawDial(dir.Sock());
  ASSERT_FALSE(raw->Write(
      "{\"id\":1,\"method\":\"nothing\"}\n"
      " {\"id\":2,\"method\":\"fail\"}{\"id\":3,\"method\":\"echo\",\"params\":[{\"k\" : \"\\u003c\"}, 2]}"
      "\n{\"id\":4,\"method\":\"nan\"}\n{\"id\":5,\"method\":\"map\",\"params\":null}\n"));
  EXPECT_EQ(ReadLine(*raw), R"({"id":1,"result":null})");
  EXPECT_EQ(ReadLine(*raw), R"({"id":2,"error":"세션 7 은 없다"})");
  EXPECT_EQ(ReadLine(*raw), R"({"id":3,"result":{"k":"\u003c"}})");
  EXPECT_EQ(ReadLine(*raw).rfind(R"({"id":4,"error":"could not marshal the answer: )", 0), 0u);
  EXPECT_EQ(ReadLine(*raw), R"({"id":5,"result":{"b":1,"a":"\u003cx\u003e"}})");
  rec->push("sessInfo", OrderedJson::object({{"n", 1}}));
  EXPECT_EQ(ReadLine(*raw), R"({"id":0,"push":"sessInfo","result":{"n":1}})");
  // A payload that cannot be written is dropped without a word.
  rec->push("sessInfo", OrderedJson(std::nan("")));
  ASSERT_FALSE(raw->Write("{\"id\":6,\"method\":\"link.hello\"}\n"));
  EXPECT_EQ(ReadLine(*raw),
            base::Sprintf(R"({"id":6,"result":{"pid":%d,"version":"2.4.5"}})", getpid()));
  EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"nothing", "fail", R"(echo {"k" : "\u003c"} 2)",
                                                    "nan", "map"}));

  // A slow method holds back the next request of its connection, not another connection's.
  auto client = Dial(dir.Sock());
  ASSERT_TRUE(client.has_value());
  auto other = Dial(dir.Sock());
  ASSERT_TRUE(other.has_value());
  {
    std::lock_guard lk(rec->mu);
    rec->hold = true;
  }
  auto slow = (*client)->Start("slow");
  auto next = (*client)->Start("nothing");
  ASSERT_TRUE(slow && next);
  ASSERT_TRUE(Eventually([&] { return rec->Calls().size() == 6; }));
  EXPECT_EQ((*other)->Call("map").value_or(""), R"({"b":1,"a":"\u003cx\u003e"})");
  EXPECT_EQ(rec->Calls().back(), "map");
  {
    std::lock_guard lk(rec->mu);
    rec->hold = false;
    rec->cv.notify_all();
  }
  EXPECT_EQ((*slow)().value_or(""), R"("slow done")");
  EXPECT_EQ((*next)().value_or(""), "null");
  EXPECT_EQ(rec->Calls().back(), "nothing");

  // A message far larger than one read comes through whole, both ways.
  const std::string big = "\"" + std::string(3 << 20, 'z') + "\"";
  EXPECT_EQ((*client)->Call("echo", {big}).value_or("") == big, true);

  auto hello = (*client)->Hello();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->pid, getpid());
  EXPECT_EQ(hello->version, "2.4.5");

  // The far side closing ends the connection with its reason.
  ASSERT_FALSE((*other)->Close());
  ASSERT_TRUE(Eventually([&] { return !rec->Reasons().empty(); }));
  EXPECT_EQ(rec->Reasons()[0], "the other side closed the socket");
  ASSERT_FALSE(raw->Close());
  (void)(*server)->Close();
}

TEST(ServerTest, CloseEndsEveryConnection) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto server = Serve(dir.Sock(), Factory(rec));
  ASSERT_TRUE(server.has_value());
  auto client = Dial(dir.Sock());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Call("nothing").has_value());
  EXPECT_FALSE((*server)->Close());
  EXPECT_FALSE((*server)->Close());  // a second call does nothing

  // The handler learns that this side ended it; the client sees the stream end (the handler's
  // farewell push found the connection already closed, and went nowhere, quietly).
  ASSERT_TRUE(Eventually([&] { return rec->Reasons().size() == 1; }));
  EXPECT_EQ(rec->Reasons()[0], "this side closed the socket");
  EXPECT_FALSE((*client)->Pushes()->Recv().has_value());
  EXPECT_EQ((*client)->Why(), "the other side closed the socket");

  // The socket file is gone and nothing answers there any more.
  struct stat st {};
  EXPECT_NE(lstat(dir.Sock().c_str(), &st), 0);
  EXPECT_FALSE(Dial(dir.Sock()).has_value());
  rec->push("late", OrderedJson(1));
}

// A handler that stops the whole server after answering "stop", as the session program does on
// "sess.quit": the stop comes after the answer is on the socket, so the caller always has it.
class StoppingHandler final : public Handler {
 public:
  explicit StoppingHandler(std::function<void()> stop) : stop_(std::move(stop)) {}
  base::Result<Value> Call(std::string_view method, const std::vector<std::string>&) override {
    if (method == "fail") return base::Fail(base::NewError("no"));
    stopping_ = method == "stop";
    return Value{OrderedJson(stopping_ ? "stopping" : "ok")};
  }
  void Answered() override {
    ++answered_;
    if (stopping_) stop_();
  }
  void Close(std::string_view) override {}
  int answered() const { return answered_.load(); }

 private:
  std::function<void()> stop_;
  bool stopping_ = false;
  std::atomic<int> answered_{0};
};

TEST(ServerTest, WhatFollowsAnAnswerComesAfterItIsSent) {
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::shared_ptr<Server> srv;
    std::mutex mu;
    std::shared_ptr<StoppingHandler> handler;
    auto server = Serve(dir.Sock(), [&](PushFunc) {
      std::lock_guard lk(mu);
      handler = std::make_shared<StoppingHandler>([&] {
        std::lock_guard lk2(mu);
        (void)srv->Close();
      });
      return handler;
    });
    ASSERT_TRUE(server.has_value());
    {
      std::lock_guard lk(mu);
      srv = *server;
    }
    auto client = Dial(dir.Sock());
    ASSERT_TRUE(client.has_value());
    // Every answer, an error's too, is followed by the call; the hello goes to no handler.
    EXPECT_EQ((*client)->Call("nothing").value_or(""), R"("ok")");
    EXPECT_FALSE((*client)->Call("fail").has_value());
    ASSERT_TRUE((*client)->Hello().has_value());
    auto stop = (*client)->Call("stop");
    ASSERT_TRUE(stop.has_value()) << stop.error().Message();
    EXPECT_EQ(*stop, R"("stopping")");
    (*server)->Wait();
    EXPECT_EQ(handler->answered(), 3);
  }
}

// After Close, Wait returns once every connection's handler has been told and its task is gone:
// a program may then tear down what the handlers log through.
TEST(ServerTest, WaitOutlastsEveryConnection) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto server = Serve(dir.Sock(), Factory(rec));
  ASSERT_TRUE(server.has_value());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) {
    auto c = Dial(dir.Sock());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Call("nothing").has_value());
    clients.push_back(std::move(*c));
  }
  EXPECT_FALSE((*server)->Close());
  (*server)->Wait();
  // No waiting here: every handler has been told already.
  EXPECT_EQ(rec->Reasons().size(), 4u);
}

// Lives in every copy of an admit function: counts the live copies, and a copy dropped on
// another thread than the test's takes its time, as a clipboard watcher that joins its task does.
struct HeldByAdmit {
  struct Count {
    std::atomic<int> live{0};
    const std::thread::id test = std::this_thread::get_id();
  };
  explicit HeldByAdmit(std::shared_ptr<Count> c) : n(std::move(c)) { ++n->live; }
  HeldByAdmit(const HeldByAdmit& o) : n(o.n) { ++n->live; }
  HeldByAdmit& operator=(const HeldByAdmit&) = delete;
  ~HeldByAdmit() {
    if (std::this_thread::get_id() != n->test) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    --n->live;
  }
  std::shared_ptr<Count> n;
};

// Once Wait has returned, no task holds anything of the server: the caller's reference is the
// last, and what the admit function keeps goes with it, on the caller's thread. (A program
// returning from main after Wait would otherwise have its handlers' state torn down on a
// connection's task while the process exits.)
TEST(ServerTest, AfterWaitTheCallerHoldsTheLastOfTheServer) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto count = std::make_shared<HeldByAdmit::Count>();
  std::shared_ptr<Server> server;
  {
    HeldByAdmit held(count);
    AdmitHandler admit = [rec, held](PushFunc push,
                                     const Peer&) -> base::Result<std::shared_ptr<Handler>> {
      return std::shared_ptr<Handler>(std::make_shared<TestHandler>(rec, std::move(push)));
    };
    auto served = Server::ServeAdmitting(dir.Sock(), admit);
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    server = *served;
  }
  {
    // A connection's task ends first; the accept loop's, which ends at Close, is the last.
    auto c = Dial(dir.Sock());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Call("nothing").has_value());
    EXPECT_FALSE((*c)->Close());
    ASSERT_TRUE(Eventually([&] { return rec->Reasons().size() == 1; }));
  }
  EXPECT_FALSE(server->Close());
  server->Wait();
  EXPECT_EQ(server.use_count(), 1);
  std::weak_ptr<Server> weak = server;
  server.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(count->live.load(), 0);
}

// A handler whose request runs until the server interrupts it, as a ten-minute command does.
class WaitingHandler final : public Handler {
 public:
  base::Result<Value> Call(std::string_view, const std::vector<std::string>&) override {
    running_.Raise();
    interrupted_.Wait();
    return base::Fail(base::NewError("called off"));
  }
  void Interrupt() override {
    ++interrupts_;
    interrupted_.Raise();
  }
  void Close(std::string_view) override {}
  base::Signal running_, interrupted_;
  std::atomic<int> interrupts_{0};
};

// Close calls off a request that is still running, so that neither it nor Wait holds the
// server up; the caller gets an error, and an idle connection's handler is told as well.
TEST(ServerTest, CloseInterruptsARunningRequest) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::shared_ptr<WaitingHandler>> handlers;
  auto server = Serve(dir.Sock(), [&](PushFunc) {
    auto h = std::make_shared<WaitingHandler>();
    std::lock_guard lk(mu);
    handlers.push_back(h);
    return h;
  });
  ASSERT_TRUE(server.has_value());
  auto busy = Dial(dir.Sock());
  auto idle = Dial(dir.Sock());
  ASSERT_TRUE(busy.has_value() && idle.has_value());
  ASSERT_TRUE((*idle)->Hello().has_value());
  auto wait = (*busy)->Start("long");
  ASSERT_TRUE(wait.has_value());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return handlers.size() == 2 &&
           std::any_of(handlers.begin(), handlers.end(),
                       [](const auto& h) { return h->running_.Raised(); });
  }));
  EXPECT_FALSE((*server)->Close());
  EXPECT_TRUE((*server)->WaitFor(base::testwait::kPatience));
  EXPECT_FALSE((*wait)());
  std::lock_guard lk(mu);
  for (const auto& h : handlers) EXPECT_EQ(h->interrupts_.load(), 1);
}

// Dropping a client waits for its reader: nothing of the link runs on afterwards.
TEST(ServerTest, DroppedClientLeavesNoTask) {
  TempDir dir;
  auto server = Serve(dir.Sock(), nullptr);
  ASSERT_TRUE(server.has_value());
  auto readers = [] {
    int n = 0;
    for (const base::TaskInfo& t : base::LiveTasks()) n += t.name == "session link reader";
    return n;
  };
  const int before = readers();
  for (int i = 0; i < 20; i++) {
    auto c = Dial(dir.Sock());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Hello().has_value());
    c->reset();
    EXPECT_EQ(readers(), before) << i;
  }
  (void)(*server)->Close();
  (*server)->Wait();
}

TEST(ServerTest, HelloWithoutHandlerAndGuests) {
  TempDir dir;
  auto server = Serve(dir.Sock(), nullptr);
  ASSERT_TRUE(server.has_value());
  auto client = Dial(dir.Sock());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->Hello().value_or(Hello{}).version, "2.4.5");
  auto other = (*client)->Call("sess.list");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "this server carries no session methods");

  // The guest socket beside it has handlers of its own.
  auto guests = std::make_shared<Record>();
  ASSERT_FALSE((*server)->ServeGuests(Factory(guests)));
  auto guest = Dial(dir.Sock() + ".guest");
  ASSERT_TRUE(guest.has_value());
  EXPECT_EQ((*guest)->Call("echo", {"[1]"}).value_or(""), "[1]");
  EXPECT_EQ((*guest)->Hello().value_or(Hello{}).pid, getpid());
  // A second claim of the guest socket is refused.
  EXPECT_TRUE(base::Is((*server)->ServeGuests(Factory(guests)), doorsock::kErrAlreadyServing));

  ASSERT_FALSE((*server)->Close());
  EXPECT_FALSE(Dial(dir.Sock() + ".guest").has_value());
  ASSERT_TRUE(Eventually([&] { return guests->Reasons().size() == 1; }));

  // After Close, guests are refused with the closed-connection error and no socket is left.
  base::Error late = (*server)->ServeGuests(Factory(guests));
  EXPECT_TRUE(base::Is(late, base::net::kErrClosed)) << late.Message();
  EXPECT_EQ(late.Message(), "use of closed network connection");
  struct stat st {};
  EXPECT_NE(lstat((dir.Sock() + ".guest").c_str(), &st), 0);
}

TEST(ServerTest, OneServerPerSocket) {
  TempDir dir;
  auto first = Serve(dir.Sock(), nullptr);
  ASSERT_TRUE(first.has_value());
  auto second = Serve(dir.Sock(), nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), doorsock::kErrAlreadyServing));
  EXPECT_EQ(second.error().Message(), "a server is already listening on that socket");
  ASSERT_FALSE((*first)->Close());

  // A socket file left by a server that died is taken over.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, dir.Sock().data(), dir.Sock().size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  close(fd);
  auto third = Serve(dir.Sock(), nullptr);
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_TRUE(Dial(dir.Sock()).has_value());
  ASSERT_FALSE((*third)->Close());

  // A path too long for a socket address is refused by name, never cut short.
  auto too_long = SocketPath(std::string(120, 'd'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().Message().find("a socket address holds at most"), std::string::npos);
  const std::string long_path = dir.Sock() + std::string(120, 'x');
  auto long_serve = Serve(long_path, nullptr);
  ASSERT_FALSE(long_serve.has_value());
  EXPECT_NE(long_serve.error().Message().find(long_path), std::string::npos)
      << long_serve.error().Message();

  // The socket's folder must be closed to others: the socket accepts whoever reaches it.
  ASSERT_EQ(chmod(dir.Sock().substr(0, dir.Sock().rfind('/')).c_str(), 0755), 0);
  auto open_folder = Serve(dir.Sock(), nullptr);
  ASSERT_FALSE(open_folder.has_value());
  EXPECT_NE(open_folder.error().Message().find("closed to others"), std::string::npos)
      << open_folder.error().Message();
}

// A stream that turns to garbage ends its connection with the reader's error and the bytes
// around the place where the reader stood.
TEST(ServerTest, GarbageEndsTheConnectionWithTheTail) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto server = Serve(dir.Sock(), Factory(rec));
  ASSERT_TRUE(server.has_value());

  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each written after the answers to the one before
    std::string reason;
  };
  const std::string first = R"({"id":1,"method":"nothing"})";
  const std::string long_param(5000, 'p');
  const Case cases[] = {
      {"garbage after a request",
       {first + "\n", std::string("\0\0xyz", 5)},
       "invalid character '\\x00' looking for beginning of value - at byte 27 of 33 read, NULs 2 "
       "in bytes 0..33: before=\"{\\\"id\\\":1,\\\"method\\\":\\\"nothing\\\"}\" "
       "after=\"\\n\\x00\\x00xyz\""},
      // The reader stands at the start of the long request, which has left the kept tail.
      {"garbage at the end of a long request",
       {R"({"id":1,"method":"echo","params":[")" + long_param + "\"\x01"},
       "invalid character '\\x01' after array element - at byte 0 of 5037 read (the bytes are "
       "gone from the tail)"},
      {"a request of the wrong shape", {R"({"id":1,"method":["x"]})"},
       "json: cannot unmarshal array into Go struct field .method of type string"},
      {"the far side leaves mid-message", {R"({"id":1,"meth)"}, "the other side closed the socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rec->Reasons().size();
    auto raw = RawDial(dir.Sock());
    for (size_t i = 0; i < c.writes.size(); ++i) {
      ASSERT_FALSE(raw->Write(c.writes[i]));
      if (i + 1 < c.writes.size()) ReadLine(*raw);
    }
    if (c.reason == "the other side closed the socket") { ASSERT_FALSE(raw->CloseWrite()); }
    ASSERT_TRUE(Eventually([&] { return rec->Reasons().size() > before; }));
    EXPECT_EQ(rec->Reasons().back(), c.reason);
    // The server closed its end.
    std::string rest;
    char ch;
    while (raw->Read(&ch, 1).has_value()) rest += ch;
    EXPECT_EQ(rest.rfind(R"({"id":0,"push":"bye")", 0), 0u) << rest;
  }
  ASSERT_FALSE((*server)->Close());
}

// A message longer than the bound ends the connection instead of growing the reader.
TEST(ServerTest, EndlessMessageIsCutOff) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  auto server = Serve(dir.Sock(), Factory(rec));
  ASSERT_TRUE(server.has_value());
  auto raw = RawDial(dir.Sock());
  std::thread writer([&] {
    (void)raw->Write(R"({"id":1,"method":")");
    const std::string chunk(1 << 20, 'm');
    for (int i = 0; i < 20; ++i) {
      if (raw->Write(chunk)) break;  // the server has hung up
    }
  });
  ASSERT_TRUE(Eventually([&] { return !rec->Reasons().empty(); }));
  EXPECT_EQ(rec->Reasons()[0], "a message on the session link is longer than 16 MiB");
  writer.join();
  ASSERT_FALSE((*server)->Close());
}

// socat pipes garbage into the demo server, which logs the end reason with the offset and the
// NULs. The handler hears the reason before its connection closes, so the line is written by the
// time socat sees the end.
TEST(ServerTest, SocatGarbageIntoTheDemoServer) {
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::proc::Outcome demo;
  std::thread run([&, ctx = ctx] {
    base::proc::Options opts;
    opts.argv = {SESSDEMO_BIN, dir.Sock()};
    demo = base::proc::Run(ctx, opts);
  });
  const bool up = Eventually([&] { return doorsock::Alive(dir.Sock()); });

  std::string garbage = "{\"id\":1,\"method\":\"demo.echo\",\"params\":[\"hi\"]}\n";
  for (int i = 0; i < 64; ++i) garbage += std::string("\0\xff\x13 junk ", 9);
  base::proc::Options opts;
  opts.argv = {"socat", "-t", "10", "-", "UNIX-CONNECT:" + dir.Sock()};
  opts.stdin_data = garbage;
  opts.timeout = std::chrono::seconds(30);
  base::proc::Outcome out = base::proc::Run(base::Background(), opts);
  cancel();
  run.join();
  ASSERT_TRUE(up);
  if (!out.started) GTEST_SKIP() << "socat is not installed: " << out.err.Message();
  ASSERT_TRUE(out.Ok()) << out.err.Message() << out.stderr_data;
  EXPECT_EQ(out.stdout_data, "{\"id\":1,\"result\":\"hi\"}\n");
  // Where the reader stood (after the request), how much was read, and the bytes around it.
  const std::string start =
      "a connection ended: invalid character '\\x00' looking for beginning of value - at byte 45 "
      "of 622 read";
  EXPECT_NE(demo.stderr_data.find(start), std::string::npos) << demo.stderr_data;
  const std::string want =
      ", NULs 9 in bytes 0..125: before=\"{\\\"id\\\":1,\\\"method\\\":\\\"demo.echo\\\","
      "\\\"params\\\":[\\\"hi\\\"]}\" after=\"\\n\\x00\\xff\\x13 junk \\x00\\xff";
  EXPECT_NE(demo.stderr_data.find(want), std::string::npos) << demo.stderr_data;
}

// Running out of descriptors does not stop the server: it waits, and accepts again.
TEST(ServerTest, AcceptOutlivesAFullDescriptorTable) {
#if defined(__SANITIZE_ADDRESS__)
  // The address build carries UBSan, whose type checks open a pipe of their own: with the table
  // full they report objects as invalid. The thread-sanitizer build runs this test.
  GTEST_SKIP() << "needs descriptors the type checks of this build take; runs in the TSan build";
#endif
  TempDir dir;
  CapturedLog log;
  auto server = Serve(dir.Sock(), nullptr);
  ASSERT_TRUE(server.has_value());

  // Everything the accept loop does while the table is full runs once before it, so that first
  // uses (which may need descriptors of their own) are behind us.
  EXPECT_EQ((*Dial(dir.Sock()))->Hello().value_or(Hello{}).pid, getpid());
  Logf("warming up: %v", base::Errorf("accept: %w", base::Errno(EMFILE)));
  EXPECT_EQ(base::ErrnoOf(base::Errorf("accept: %w", base::Errno(EMFILE))), EMFILE);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Fill the table but for one descriptor, which the client's socket takes.
  std::vector<int> fillers;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  close(fillers.back());
  fillers.pop_back();
  const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, dir.Sock().data(), dir.Sock().size());
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << strerror(errno);
  const bool backed_off = Eventually([&] { return log.Has("could not accept"); });
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(backed_off);

  const std::string hello = "{\"id\":1,\"method\":\"link.hello\"}\n";
  ASSERT_EQ(write(c, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char buf[256];
  const ssize_t n = read(c, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n).rfind(R"({"id":1,"result":{"pid":)", 0), 0u);
  close(c);
  EXPECT_FALSE(log.Has("stopped accepting"));
  ASSERT_FALSE((*server)->Close());
}

// Reads up to the next newline in large reads; what a line of megabytes needs.
std::string ReadBigLine(base::net::Conn& c) {
  std::string got;
  std::array<char, 64 * 1024> buf;
  while (got.find('\n') == std::string::npos) {
    auto n = c.Read(buf.data(), buf.size());
    if (!n) break;
    got.append(buf.data(), *n);
  }
  return got.substr(0, got.find('\n'));
}

TEST(ServerTest, ConnectionsPastTheLimitEndAtOnce) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  ServerLimits limits;
  limits.max_conns = 2;
  auto server = Serve(dir.Sock(), Factory(rec), limits);
  ASSERT_TRUE(server.has_value());
  auto hello = [](base::net::Conn& c) {
    if (c.Write(R"({"id":1,"method":"link.hello"})"
                "\n"))
      return std::string();
    return ReadLine(c);
  };
  auto a = RawDial(dir.Sock());
  auto b = RawDial(dir.Sock());
  ASSERT_TRUE(hello(*a).starts_with(R"({"id":1,"result":{"pid":)"));
  ASSERT_TRUE(hello(*b).starts_with(R"({"id":1,"result":{"pid":)"));
  // The third hears why, as a client that sent a bad message does, and is closed.
  auto c = RawDial(dir.Sock());
  EXPECT_EQ(ReadLine(*c),
            R"({"id":0,"push":"bye","result":"this server holds as many session link )"
            R"(connections as it takes"})");
  std::array<char, 16> buf;
  EXPECT_FALSE(c->Read(buf.data(), buf.size()));
  EXPECT_EQ(rec->Reasons(), std::vector<std::string>{
                                "this server holds as many session link connections as it takes"});
  // One ends: there is room again.
  ASSERT_FALSE(a->Close());
  ASSERT_TRUE(Eventually([&] { return rec->Reasons().size() == 2; }));
  auto d = RawDial(dir.Sock());
  EXPECT_TRUE(hello(*d).starts_with(R"({"id":1,"result":{"pid":)"));
  ASSERT_FALSE((*server)->Close());
}

TEST(ServerTest, UnfinishedMessagesShareOneBudget) {
  TempDir dir;
  auto rec = std::make_shared<Record>();
  ServerLimits limits;
  limits.max_buffered = 4 << 20;
  auto server = Serve(dir.Sock(), Factory(rec), limits);
  ASSERT_TRUE(server.has_value());
  const std::string head = R"({"id":1,"method":"nothing","params":[")";
  // One connection holds 3 MiB of an unfinished message: most of the budget.
  auto a = RawDial(dir.Sock());
  ASSERT_FALSE(a->Write(head + std::string(3 << 20, 'a')));
  // Another's unfinished megabyte does not fit beside it.
  auto b = RawDial(dir.Sock());
  std::thread writer([&] { (void)b->Write(head + std::string(1 << 20, 'b')); });
  ASSERT_TRUE(Eventually([&] { return !rec->Reasons().empty(); }));
  EXPECT_EQ(rec->Reasons()[0],
            "the session link's connections hold as many unfinished messages as it takes");
  (void)b->Close();
  writer.join();
  // The first message ends and is answered; its bytes go back to the budget, and a megabyte
  // fits again.
  ASSERT_FALSE(a->Write(std::string("\"]}\n")));
  EXPECT_EQ(ReadBigLine(*a), R"({"id":1,"result":null})");
  ASSERT_TRUE(Eventually([&] {
    auto c = RawDial(dir.Sock());
    if (c->Write(head + std::string(1 << 20, 'c') + "\"]}\n")) return false;
    return ReadBigLine(*c) == R"({"id":1,"result":null})";
  }));
  ASSERT_FALSE((*server)->Close());
}

TEST(ServerTest, AdmittingSeesThePeerAndARefusalClosesAtOnce) {
  TempDir dir;
  CapturedLog log;
  auto rec = std::make_shared<Record>();
  std::mutex mu;
  std::vector<Peer> peers;
  bool refuse = false;
  AdmitHandler admit = [&](PushFunc push,
                           const Peer& p) -> base::Result<std::shared_ptr<Handler>> {
    std::lock_guard lk(mu);
    peers.push_back(p);
    if (refuse) return base::Fail(base::NewError("not this one"));
    return std::shared_ptr<Handler>(std::make_shared<TestHandler>(rec, std::move(push)));
  };
  ServerLimits limits;
  limits.max_message = 1 << 20;
  auto server = Server::ServeAdmitting(dir.Sock(), admit, limits);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto a = RawDial(dir.Sock());
  ASSERT_FALSE(a->Write(std::string(R"({"id":1,"method":"nothing"})") + "\n"));
  EXPECT_EQ(ReadLine(*a), R"({"id":1,"result":null})");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(peers.size(), 1u);
    ASSERT_TRUE(peers[0].cred.has_value());
    EXPECT_EQ(peers[0].cred->pid, getpid());
    EXPECT_EQ(peers[0].cred->uid, geteuid());
    EXPECT_FALSE(peers[0].guest);
    refuse = true;
  }
  // Refused: closed without an answer, and no handler was made.
  auto b = RawDial(dir.Sock());
  (void)b->Write(std::string(R"({"id":1,"method":"nothing"})") + "\n");
  std::array<char, 16> buf;
  EXPECT_FALSE(b->Read(buf.data(), buf.size()));
  EXPECT_TRUE(Eventually([&] { return log.Has("refused a connection - not this one"); }));
  EXPECT_EQ(rec->Calls().size(), 1u);
  // A message past the server's own limit ends the connection, naming that limit.
  const std::string head = R"({"id":2,"method":"nothing","params":[")";
  std::thread writer([&] { (void)a->Write(head + std::string((1 << 20) + 10, 'a')); });
  ASSERT_TRUE(Eventually([&] { return !rec->Reasons().empty(); }));
  EXPECT_EQ(rec->Reasons()[0], "a message on the session link is longer than 1 MiB");
  (void)a->Close();
  writer.join();
  ASSERT_FALSE((*server)->Close());
}

// A server with its default limits and its guest socket, each side's handlers recorded apart.
struct WithGuests : ::testing::Test {
  void SetUp() override {
    auto s = Serve(dir.Sock(), Factory(rec));
    ASSERT_TRUE(s.has_value());
    server = *s;
    ASSERT_FALSE(server->ServeGuests(Factory(guests)));
  }
  void TearDown() override {
    if (server) {
      ASSERT_FALSE(server->Close());
    }
  }
  TempDir dir;
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::shared_ptr<Record> guests = std::make_shared<Record>();
  std::shared_ptr<Server> server;
};

// Other devices' door streams on the guest socket, however many, leave the owner's own
// programs their connections: the guests' share ends below the whole.
TEST_F(WithGuests, GuestsCannotTakeTheOwnersConnections) {
  const std::string hello = R"({"id":1,"method":"link.hello"})" "\n";
  std::vector<std::shared_ptr<base::net::Conn>> held;
  size_t in = 0;
  for (size_t i = 0; i < kMaxConns; i++) {
    auto g = RawDial(dir.Sock() + ".guest");
    ASSERT_TRUE(g);
    (void)g->Write(hello);  // a refused one may be closed already; it has heard why
    if (ReadLine(*g).starts_with(R"({"id":1,"result":{"pid":)")) in++;
    held.push_back(std::move(g));
  }
  EXPECT_EQ(in, kMaxGuestConns);
  ASSERT_TRUE(Eventually([&] { return guests->Reasons().size() == kMaxConns - kMaxGuestConns; }))
      << guests->Reasons().size();
  EXPECT_EQ(guests->Reasons().back(),
            "this server holds as many watch-only connections as it takes");
  // The owner's programs still get in, up to the whole.
  std::vector<std::shared_ptr<base::net::Conn>> own;
  for (size_t i = 0; i < kMaxConns - kMaxGuestConns; i++) {
    auto c = RawDial(dir.Sock());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(hello));
    ASSERT_TRUE(ReadLine(*c).starts_with(R"({"id":1,"result":{"pid":)")) << "owner's " << i;
    own.push_back(std::move(c));
  }
  for (auto& c : held) (void)c->Close();
  for (auto& c : own) (void)c->Close();
}

// The same for unfinished messages: guests that each hold megabytes of one fill their share, not
// the whole, and an owner's program's large message still fits.
TEST_F(WithGuests, GuestsCannotTakeTheOwnersBuffers) {
  const std::string head = R"({"id":1,"method":"nothing","params":[")";
  const std::string unfinished = head + std::string(3 << 20, 'g');
  // Enough guests to fill the whole budget, had they no share of their own.
  const size_t n = (kMaxBuffered >> 20) / 3 + 3;
  std::vector<std::shared_ptr<base::net::Conn>> held;
  std::vector<std::thread> writers;
  for (size_t i = 0; i < n; i++) {
    auto g = RawDial(dir.Sock() + ".guest");
    ASSERT_TRUE(g);
    held.push_back(g);
    writers.emplace_back([g, &unfinished] { (void)g->Write(unfinished); });
  }
  for (auto& w : writers) w.join();
  EXPECT_GE(guests->Reasons().size(), n - (kMaxGuestBuffered >> 20) / 3 - 1);
  auto c = RawDial(dir.Sock());
  std::thread writer([&] { (void)c->Write(head + std::string(2 << 20, 'o') + "\"]}\n"); });
  EXPECT_EQ(ReadBigLine(*c), R"({"id":1,"result":null})");
  writer.join();
  for (auto& g : held) (void)g->Close();
}

// A reader that gives a text out in reads of at most 64 KiB.
class TextReader final : public base::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (at_ == text_.size()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), text_.size() - at_, size_t{64 * 1024}});
    std::memcpy(p.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(FramerTest, ABudgetBoundsTheBufferAndIsGivenBack) {
  const std::string big = "\"" + std::string(700 << 10, 'x') + "\"";
  Budget budget(1 << 20);
  {
    TextReader r(big + " 1 2");
    Framer f(r, kMaxMessage, &budget);
    auto v = f.Next();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->size(), big.size());
    EXPECT_GT(budget.Held(), size_t{500} << 10);
    // The long value has gone: the buffer shrinks back and gives its bytes back.
    EXPECT_EQ(*f.Next(), " 1");
    EXPECT_EQ(budget.Held(), 0u);
    EXPECT_EQ(*f.Next(), " 2");
  }
  // A value the budget cannot hold ends the stream; the framer gives back what it took.
  {
    TextReader r("\"" + std::string(2 << 20, 'y') + "\"");
    Framer f(r, kMaxMessage, &budget);
    auto v = f.Next();
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(base::Is(v.error(), kErrLinkFull)) << v.error().Message();
  }
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace vantrel::sessrpc
