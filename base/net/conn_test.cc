#include "base/net/conn.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn_testutil.h"
#include "base/net/socket.h"

namespace vantrel::base::net {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hung test: nothing here is expected to take more than milliseconds, but
// a loaded machine running the sanitizers can stall a thread for seconds.
constexpr auto kHangGuard = 20s;

template <typename T>
T Await(std::future<T>& f) {
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    fprintf(stderr, "blocked call was not woken\n");
    std::abort();
  }
  return f.get();
}

Time Now() { return RealClock().Now(); }
Time Past() { return Now() - 1h; }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  Error err = ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantrel-net-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A connected pair of every kind of stream this package makes.
enum class Kind { kSocketPair, kTCP, kUnix, kPipe };

struct Pair {
  std::shared_ptr<Conn> a, b;
};

Pair MakePair(Kind kind, const TempDir& dir) {
  switch (kind) {
    case Kind::kSocketPair: {
      auto p = SocketPair();
      EXPECT_TRUE(p.has_value());
      return {p->first, p->second};
    }
    case Kind::kPipe: {
      auto p = Pipe();
      return {p.first, p.second};
    }
    case Kind::kTCP:
    case Kind::kUnix: {
      bool tcp = kind == Kind::kTCP;
      auto l = tcp ? Listen("tcp", "127.0.0.1:0") : Listen("unix", dir.path() + "/pair.sock");
      EXPECT_TRUE(l.has_value()) << l.error().Message();
      auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
      auto a = Dial(Context(), tcp ? "tcp" : "unix", (*l)->LocalAddr().text);
      EXPECT_TRUE(a.has_value()) << a.error().Message();
      auto b = Await(accepted);
      EXPECT_TRUE(b.has_value()) << b.error().Message();
      (void)(*l)->Close();
      return {*a, *b};
    }
  }
  return {};
}

std::string KindName(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kSocketPair:
      return "SocketPair";
    case Kind::kTCP:
      return "TCP";
    case Kind::kUnix:
      return "Unix";
    case Kind::kPipe:
      return "Pipe";
  }
  return "";
}

class StreamTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    pair_ = MakePair(GetParam(), dir_);
    ASSERT_TRUE(pair_.a && pair_.b);
  }
  void TearDown() override {
    if (pair_.a) (void)pair_.a->Close();
    if (pair_.b) (void)pair_.b->Close();
  }
  // A Read on `c` on another thread, started before the caller's next step.
  static std::future<Result<size_t>> ReadAsync(std::shared_ptr<Conn> c) {
    return std::async(std::launch::async, [c] {
      uint8_t buf[16];
      return c->Read(std::span<uint8_t>(buf));
    });
  }
  // Lets a call started on another thread reach its wait. Whether it has or not, the outcome
  // asserted is the same; this only makes the wake-up path the one usually taken.
  static void LetBlock() { std::this_thread::sleep_for(20ms); }

  TempDir dir_;
  Pair pair_;
};

TEST_P(StreamTest, BytesFlowBothWaysAndCloseWriteEndsOneDirection) {
  auto sent = std::async(std::launch::async, [&] {
    Error err = pair_.a->Write("hello, peer");
    return err ? err : pair_.a->CloseWrite();
  });
  EXPECT_EQ(ReadN(*pair_.b, 11), "hello, peer");
  uint8_t buf[8];
  auto eof = pair_.b->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(Is(eof.error(), kEOF)) << eof.error().Message();
  EXPECT_FALSE(Await(sent));

  // The other direction still works after the half close.
  auto back = std::async(std::launch::async, [&] { return pair_.b->Write("reply"); });
  EXPECT_EQ(ReadN(*pair_.a, 5), "reply");
  EXPECT_FALSE(Await(back));
  Error err = pair_.a->Write("more");
  EXPECT_TRUE(err) << "a write after CloseWrite must fail";
}

TEST_P(StreamTest, CloseWakesBlockedRead) {
  auto read = ReadAsync(pair_.a);
  LetBlock();
  EXPECT_FALSE(pair_.a->Close());
  auto r = Await(read);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrClosed)) << r.error().Message();
  // Calls after Close fail the same way.
  uint8_t buf[1];
  auto again = pair_.a->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), kErrClosed));
  EXPECT_TRUE(Is(pair_.a->Write("x"), kErrClosed));
  EXPECT_TRUE(Is(pair_.a->SetDeadline(Now()), kErrClosed));
}

TEST_P(StreamTest, PeerCloseGivesEOF) {
  auto read = ReadAsync(pair_.a);
  LetBlock();
  (void)pair_.b->Close();
  auto r = Await(read);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kEOF)) << r.error().Message();
}

TEST_P(StreamTest, DeadlineSetWhileBlockedWakesRead) {
  auto read = ReadAsync(pair_.a);
  LetBlock();
  ASSERT_FALSE(pair_.a->SetReadDeadline(Past()));
  auto r = Await(read);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();

  // Clearing the deadline makes the connection usable again.
  ASSERT_FALSE(pair_.a->SetReadDeadline(Time()));
  auto sent = std::async(std::launch::async, [&] { return pair_.b->Write("ok"); });
  EXPECT_EQ(ReadN(*pair_.a, 2), "ok");
  EXPECT_FALSE(Await(sent));
}

TEST_P(StreamTest, DeadlineFiresWhileBlocked) {
  ASSERT_FALSE(pair_.a->SetDeadline(Now() + 30ms));
  auto read = ReadAsync(pair_.a);
  auto r = Await(read);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().Message();
}

TEST_P(StreamTest, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
  auto sent = std::async(std::launch::async, [&] { return pair_.b->Write("data"); });
  ASSERT_FALSE(pair_.a->SetReadDeadline(Past()));
  uint8_t buf[4];
  auto r = pair_.a->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  (void)pair_.a->SetReadDeadline(Time());
  EXPECT_EQ(ReadN(*pair_.a, 4), "data");
  EXPECT_FALSE(Await(sent));
}

TEST_P(StreamTest, ReadAndWriteDeadlinesAreSeparate) {
  // A past write deadline fails writes only.
  ASSERT_FALSE(pair_.a->SetWriteDeadline(Past()));
  EXPECT_TRUE(Is(pair_.a->Write("x"), kErrDeadlineExceeded));
  auto sent = std::async(std::launch::async, [&] { return pair_.b->Write("fine"); });
  EXPECT_EQ(ReadN(*pair_.a, 4), "fine");
  EXPECT_FALSE(Await(sent));

  // A past read deadline fails reads only.
  ASSERT_FALSE(pair_.a->SetWriteDeadline(Time()));
  ASSERT_FALSE(pair_.a->SetReadDeadline(Past()));
  auto got = std::async(std::launch::async, [&] { return ReadN(*pair_.b, 3); });
  EXPECT_FALSE(pair_.a->Write("abc"));
  EXPECT_EQ(Await(got), "abc");
  uint8_t buf[1];
  auto r = pair_.a->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
}

// A writer blocked on a peer that does not read: a full socket buffer, or a pipe's rendezvous.
TEST_P(StreamTest, CloseAndDeadlineWakeBlockedWrite) {
  std::shared_ptr<Conn> a = pair_.a;
  auto fill = [a] {
    std::vector<uint8_t> chunk(1 << 20, 'x');
    for (;;) {
      if (Error err = a->Write(chunk)) return err;
    }
  };
  auto write = std::async(std::launch::async, fill);
  LetBlock();
  ASSERT_FALSE(a->SetWriteDeadline(Past()));
  EXPECT_TRUE(Is(Await(write), kErrDeadlineExceeded));

  ASSERT_FALSE(a->SetWriteDeadline(Time()));
  write = std::async(std::launch::async, fill);
  LetBlock();
  (void)a->Close();
  EXPECT_TRUE(Is(Await(write), kErrClosed));
}

TEST_P(StreamTest, ConcurrentReadWriteCloseAllReturn) {
  // Bytes keep moving both ways while deadlines change and, part way, both ends close.
  std::atomic<uint64_t> moved{0};
  auto pump = [&moved](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
    return std::async(std::launch::async, [&moved, from, to] {
      auto writer = std::async(std::launch::async, [from] {
        std::vector<uint8_t> chunk(4096, 'z');
        while (!from->Write(chunk)) {
        }
      });
      uint8_t buf[4096];
      while (auto n = to->Read(std::span<uint8_t>(buf))) moved += *n;
      Await(writer);
      return 0;
    });
  };
  auto ab = pump(pair_.a, pair_.b);
  auto ba = pump(pair_.b, pair_.a);
  auto fiddle = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      (void)pair_.a->SetDeadline(Now() + 1h);
      (void)pair_.b->SetReadDeadline(Time());
    }
    return 0;
  });
  while (moved.load() < 256 * 1024) std::this_thread::yield();
  Await(fiddle);
  auto close_a = std::async(std::launch::async, [&] { return pair_.a->Close(); });
  auto close_b = std::async(std::launch::async, [&] { return pair_.b->Close(); });
  (void)Await(close_a);
  (void)Await(close_b);
  Await(ab);
  Await(ba);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, StreamTest,
                         testing::Values(Kind::kSocketPair, Kind::kTCP, Kind::kUnix, Kind::kPipe),
                         KindName);

TEST(TCPTest, AddressesMatchAcrossTheConnection) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto la = (*l)->LocalAddr();
  EXPECT_EQ(la.network, "tcp");
  auto lap = la.IPPort();
  ASSERT_TRUE(lap.has_value());
  EXPECT_EQ(lap->Addr(), IP::V4(127, 0, 0, 1));
  EXPECT_NE(lap->Port(), 0);

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // A host name is resolved.
  auto c = Dial(Context(), "tcp4", "localhost:" + std::to_string(lap->Port()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto s = Await(accepted);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*c)->RemoteAddr().text, la.text);
  EXPECT_EQ((*c)->LocalAddr().text, (*s)->RemoteAddr().text);
  EXPECT_EQ((*s)->LocalAddr().text, la.text);
  EXPECT_TRUE(std::dynamic_pointer_cast<SocketConn>(*c)->Fd() >= 0);
  EXPECT_FALSE((*c)->PeerCredentials().has_value());
}

TEST(TCPTest, ListenOnEveryAddressTakesBothFamilies) {
  // An empty host and an unspecified address both mean every address of both families.
  for (std::string where : {":0", "0.0.0.0:0", "[::]:0"}) {
    auto l = Listen("tcp", where);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    auto port = (*l)->LocalAddr().IPPort()->Port();
    EXPECT_EQ((*l)->LocalAddr().text, "[::]:" + std::to_string(port));
    for (std::string host : {"127.0.0.1", "::1"}) {
      auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
      auto c = Dial(Context(), "tcp", JoinHostPort(host, std::to_string(port)));
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      auto s = Await(accepted);
      ASSERT_TRUE(s.has_value());
      // IPv4 peers of a socket of both families show as IPv4, not IPv4-mapped.
      EXPECT_EQ((*s)->RemoteAddr().IPPort()->Addr(), IP::Parse(host).value()) << where;
    }
  }
  // The suffixed networks keep to their family.
  auto v4 = Listen("tcp4", ":0");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ((*v4)->LocalAddr().IPPort()->Addr(), IP::V4(0, 0, 0, 0));
  auto v6 = Listen("tcp6", ":0");
  ASSERT_TRUE(v6.has_value());
  std::string port = std::to_string((*v6)->LocalAddr().IPPort()->Port());
  EXPECT_FALSE(Dial(Context(), "tcp", "127.0.0.1:" + port).has_value());
}

TEST(TCPTest, DialErrors) {
  // Refused: a port that was just free.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string addr = (*l)->LocalAddr().text;
  (void)(*l)->Close();
  auto refused = Dial(Context(), "tcp", addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
      << refused.error().Message();

  for (auto [network, address] :
       std::vector<std::pair<std::string, std::string>>{
           {"tcp", "127.0.0.1"},         // no port
           {"tcp", "127.0.0.1:99999"},   // port out of range
           {"tcp4", "[::1]:80"},         // wrong family
           {"sctp", "127.0.0.1:80"},     // unknown network
           {"tcp", "name.invalid:80"}})  // no such host
  {
    auto c = Dial(Context(), network, address);
    EXPECT_FALSE(c.has_value()) << network << " " << address;
  }

  // A context already done stops the dial before it starts.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto l2 = Listen("tcp", "127.0.0.1:0");
  auto c = Dial(ctx, "tcp", (*l2)->LocalAddr().text);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().Message();
}

// A listener at ip whose accept queue is full, so that further connects to it stay pending;
// `full` is false when the kernel completed every connect tried.
struct FullListener {
  int fd = -1;
  uint16_t port = 0;
  bool full = false;
  std::vector<int> held;

  explicit FullListener(const char* ip) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 0) != 0) {
      return;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
    for (int i = 0; i < 8 && !full; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      held.push_back(c);
      connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      pollfd p{c, POLLOUT, 0};
      full = poll(&p, 1, 100) == 0;
    }
  }
  ~FullListener() {
    for (int c : held) close(c);
    close(fd);
  }
};

TEST(TCPTest, CancelStopsPendingConnect) {
  // Filled before the dial, so the dial stays pending however long it takes to start.
  FullListener full("127.0.0.1");
  if (!full.full) GTEST_SKIP() << "the kernel completed every connect; nothing stayed pending";
  const std::string addr = "127.0.0.1:" + std::to_string(full.port);
  auto [ctx, cancel] = WithCancel(Context());
  auto dial = std::async(std::launch::async, [ctx, &addr] { return Dial(ctx, "tcp", addr); });
  std::this_thread::sleep_for(20ms);  // lets the dial reach its wait; the outcome is the same
  cancel();
  auto c = Await(dial);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().Message();
}

// Puts a resolver stand-in in place for one test.
class ResolverScope {
 public:
  explicit ResolverScope(internal::Resolver r) { internal::SetResolver(std::move(r)); }
  ~ResolverScope() { internal::SetResolver(nullptr); }
};

TEST(TCPTest, LookupEndsWithTheContext) {
  struct Slow {
    std::atomic<int> calls{0};
    Signal entered, release, left;
  };
  auto slow = std::make_shared<Slow>();
  ResolverScope scope([slow](const std::string&, int) -> Result<std::vector<IP>> {
    ++slow->calls;
    slow->entered.Raise();
    slow->release.Wait();
    slow->left.Raise();
    return std::vector<IP>{IP::V4(127, 0, 0, 1)};
  });

  // A context already done fails before any lookup starts.
  auto [done, cancel_done] = WithCancel(Context());
  cancel_done();
  auto early = Dial(done, "tcp", "slow.test:80");
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), kCanceled)) << early.error().Message();
  EXPECT_EQ(slow->calls.load(), 0);

  // Cancelling during a lookup that never answers ends the dial.
  auto [ctx, cancel] = WithCancel(Context());
  auto dial = std::async(std::launch::async, [ctx] { return Dial(ctx, "tcp", "slow.test:80"); });
  ASSERT_TRUE(slow->entered.WaitFor(kHangGuard));
  cancel();
  auto c = Await(dial);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().Message();
  EXPECT_NE(c.error().Message().find("lookup slow.test"), std::string::npos) << c.error().Message();
  // The abandoned lookup still finishes on its own.
  slow->release.Raise();
  ASSERT_TRUE(slow->left.WaitFor(kHangGuard));

  // An answer in time is dialled; literals and "localhost" never reach the resolver.
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string port = std::to_string((*l)->LocalAddr().IPPort()->Port());
  for (std::string host : {"svc.test", "127.0.0.1", "localhost"}) {
    auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto conn = Dial(Context(), "tcp4", host + ":" + port);
    ASSERT_TRUE(conn.has_value()) << host << ": " << conn.error().Message();
    EXPECT_EQ((*conn)->RemoteAddr().text, "127.0.0.1:" + port) << host;
    ASSERT_TRUE(Await(accepted).has_value());
  }
  EXPECT_EQ(slow->calls.load(), 2);
}

TEST(LookupIPTest, AnswersUnmappedOnceAndEndsWithTheContext) {
  struct Slow {
    Signal entered, release;
  };
  auto slow = std::make_shared<Slow>();
  ResolverScope scope([slow](const std::string& host, int family) -> Result<std::vector<IP>> {
    EXPECT_EQ(family, 0) << "both families are asked for";
    if (host == "none.test") return std::vector<IP>{};
    if (host == "gone.test") return Fail(NewError("lookup gone.test: no such host"));
    if (host == "slow.test") {
      slow->entered.Raise();
      slow->release.Wait();
    }
    auto mapped = IP::Parse("::ffff:10.0.0.1");
    return std::vector<IP>{*mapped, IP::V4(10, 0, 0, 1), *IP::Parse("2001:db8::1")};
  });

  auto two = LookupIP(Context(), "two.test");
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].String(), "10.0.0.1");
  EXPECT_EQ((*two)[1].String(), "2001:db8::1");

  auto literal = LookupIP(Context(), "fe80::1%lo");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->at(0).String(), "fe80::1%lo");

  auto none = LookupIP(Context(), "none.test");
  ASSERT_TRUE(none.has_value()) << "an empty answer is the caller's to judge";
  EXPECT_TRUE(none->empty());
  auto gone = LookupIP(Context(), "gone.test");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "lookup gone.test: no such host");

  auto [ctx, cancel] = WithCancel(Context());
  auto wait = std::async(std::launch::async, [ctx] { return LookupIP(ctx, "slow.test"); });
  ASSERT_TRUE(slow->entered.WaitFor(kHangGuard));
  cancel();
  auto abandoned = Await(wait);
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_TRUE(Is(abandoned.error(), kCanceled)) << abandoned.error().Message();
  slow->release.Raise();
}


TEST(TCPTest, EachAddressGetsAShareOfTheDeadline) {
  FullListener silent("127.0.0.2");
  if (!silent.full) GTEST_SKIP() << "the kernel completed every connect; nothing stayed pending";
  std::string port = std::to_string(silent.port);
  auto l = Listen("tcp4", "127.0.0.1:" + port);
  if (!l) GTEST_SKIP() << "port " << port << " is taken on 127.0.0.1";
  ResolverScope scope([](const std::string& host, int) -> Result<std::vector<IP>> {
    if (host == "two.test") return std::vector<IP>{IP::V4(127, 0, 0, 2), IP::V4(127, 0, 0, 1)};
    return std::vector<IP>{IP::V4(127, 0, 0, 3), IP::V4(127, 0, 0, 4)};
  });

  // The first address never answers; it gets half of the six seconds and the second the rest.
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto [ctx, cancel] = WithTimeout(Context(), 6s);
  auto dial = std::async(std::launch::async, [&] { return Dial(ctx, "tcp", "two.test:" + port); });
  if (dial.wait_for(20s) != std::future_status::ready) {
    fprintf(stderr, "the dial hung\n");
    std::abort();
  }
  auto c = dial.get();
  cancel();
  if (!c) (void)(*l)->Close();  // wakes the Accept
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().text, "127.0.0.1:" + port);
  ASSERT_TRUE(Await(accepted).has_value());

  // When every address fails, the first one's error is returned.
  auto refused = Dial(Context(), "tcp", "both-refuse.test:" + port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("127.0.0.3:" + port), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(ErrnoOf(refused.error()), ECONNREFUSED) << refused.error().Message();
}

TEST(TCPTest, CloseWakesAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE((*l)->Close());
  auto r = Await(accepted);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrClosed)) << r.error().Message();
  EXPECT_TRUE(Is((*l)->Close(), kErrClosed));
}

TEST(UnixTest, PeerCredentialsAndSocketFile) {
  TempDir dir;
  std::string path = dir.path() + "/daemon.sock";
  auto l = Listen("unix", path);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ((*l)->LocalAddr().text, path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The path is taken while the listener lives.
  auto again = Listen("unix", path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ErrnoOf(again.error()), EADDRINUSE) << again.error().Message();

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = Dial(Context(), "unix", path);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto s = Await(accepted);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*c)->RemoteAddr().text, path);
  EXPECT_EQ((*s)->LocalAddr().text, path);
  for (auto& conn : {*c, *s}) {
    auto cred = conn->PeerCredentials();
    ASSERT_TRUE(cred.has_value()) << cred.error().Message();
    EXPECT_EQ(cred->pid, getpid());
    EXPECT_EQ(cred->uid, getuid());
    EXPECT_EQ(cred->gid, getgid());
  }

  // Accept wakes on Close, and Close removes the socket file.
  auto blocked = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE((*l)->Close());
  auto r = Await(blocked);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrClosed));
  EXPECT_NE(stat(path.c_str(), &st), 0);
  auto gone = Dial(Context(), "unix", path);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT) << gone.error().Message();
}

TEST(UnixTest, PathLongerThanASocketAddressHoldsFails) {
  TempDir dir;
  // sun_path holds 108 bytes, one of them the terminating NUL.
  std::string base = dir.path() + "/";
  std::string fits = base + std::string(107 - base.size(), 'a');
  std::string too_long = base + std::string(108 - base.size(), 'b');
  ASSERT_EQ(fits.size(), 107u);

  auto l = Listen("unix", fits);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ((*l)->LocalAddr().text, fits);
  auto c = Dial(Context(), "unix", fits);
  EXPECT_TRUE(c.has_value()) << c.error().Message();

  auto bad = Listen("unix", too_long);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("108 bytes long"), std::string::npos)
      << bad.error().Message();
  // Nothing was created under a shortened name either.
  EXPECT_FALSE(std::filesystem::exists(too_long.substr(0, 107)));
  auto dial = Dial(Context(), "unix", too_long);
  ASSERT_FALSE(dial.has_value());
  EXPECT_NE(dial.error().Message().find("108 bytes long"), std::string::npos);
}

TEST(UnixTest, AbstractNames) {
  std::string name = "@vantrel-test-" + std::to_string(getpid());
  auto l = Listen("unix", name);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = Dial(Context(), "unix", name);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_TRUE(Await(accepted).has_value());
}

TEST(UDPTest, RoundTripWithSenderAddress) {
  auto a = ListenPacket("udp4", "127.0.0.1:0");
  auto b = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto a_addr = (*a)->LocalAddr().IPPort().value();
  auto b_addr = (*b)->LocalAddr().IPPort().value();
  EXPECT_EQ((*a)->LocalAddr().network, "udp");

  ASSERT_FALSE((*a)->WriteTo(Bytes("ping"), b_addr));
  uint8_t buf[64];
  auto got = (*b)->ReadFrom(buf);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->n), "ping");
  EXPECT_EQ(got->from, a_addr);

  // A reply to the sender's address arrives. One longer than the buffer is an error, never a
  // cut datagram passed on as whole; the next one reads as usual.
  ASSERT_FALSE((*b)->WriteTo(Bytes("pong, and then some"), got->from));
  ASSERT_FALSE((*b)->WriteTo(Bytes("pong"), got->from));
  got = (*a)->ReadFrom(std::span<uint8_t>(buf, 4));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kErrTruncated)) << got.error().Message();
  got = (*a)->ReadFrom(std::span<uint8_t>(buf, 4));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");
  EXPECT_EQ(got->from, b_addr);
  EXPECT_EQ(got->local, IP::V4(127, 0, 0, 1));
  EXPECT_EQ(got->ifindex, static_cast<int>(if_nametoindex("lo")));

  // An IPv6 destination cannot go out of an IPv4 socket.
  EXPECT_TRUE((*a)->WriteTo(Bytes("x"), AddrPort::Parse("[::1]:9").value()));
}

TEST(UDPTest, BothFamiliesSocketSeesMappedSenders) {
  auto dual = ListenPacket("udp", ":0");
  auto v4 = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(dual.has_value() && v4.has_value());
  uint16_t port = (*dual)->LocalAddr().IPPort()->Port();
  ASSERT_FALSE((*v4)->WriteTo(Bytes("hi"), AddrPort(IP::V4(127, 0, 0, 1), port)));
  uint8_t buf[8];
  auto got = (*dual)->ReadFrom(buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->from.Addr().Is4In6()) << got->from.String();
  EXPECT_EQ(got->from.Addr().Unmap(), IP::V4(127, 0, 0, 1));
  // Both the mapped and the plain IPv4 form reach the sender.
  ASSERT_FALSE((*dual)->WriteTo(Bytes("1"), got->from));
  ASSERT_FALSE((*dual)->WriteTo(Bytes("2"), AddrPort(got->from.Addr().Unmap(), got->from.Port())));
  for (char want : {'1', '2'}) {
    auto r = (*v4)->ReadFrom(buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(buf[0], want);
  }
}

TEST(UDPTest, CloseAndDeadlineWakeReadFrom) {
  auto p = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(p.has_value());
  std::shared_ptr<PacketConn> c = *p;
  auto read = [c] {
    uint8_t buf[8];
    auto r = c->ReadFrom(buf);
    return r.has_value() ? Error() : r.error();
  };
  auto r1 = std::async(std::launch::async, read);
  std::this_thread::sleep_for(20ms);
  (void)c->SetReadDeadline(Past());
  EXPECT_TRUE(Is(Await(r1), kErrDeadlineExceeded));
  (void)c->SetReadDeadline(Time());
  auto r2 = std::async(std::launch::async, read);
  std::this_thread::sleep_for(20ms);
  (void)c->Close();
  EXPECT_TRUE(Is(Await(r2), kErrClosed));
}

TEST(FromFdTest, WrapsConnectedSocketsOnly) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto a = FromFd(sv[0]);
  auto b = FromFd(sv[1]);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ((*a)->Fd(), sv[0]);
  EXPECT_EQ((*a)->LocalAddr().network, "unix");
  ASSERT_FALSE((*a)->Write("hi"));
  EXPECT_EQ(ReadN(**b, 2), "hi");
  EXPECT_EQ((*b)->PeerCredentials()->pid, getpid());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto bad = FromFd(fds[0]);
  EXPECT_FALSE(bad.has_value());
  // The descriptor was taken over and closed.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  close(fds[1]);
}

// A TCP peer reads a reset where the closed connection, or the socket its wrappers name, is a
// kernel TCP socket, and an end after every byte everywhere else: a plain close, an AF_UNIX
// socket, a pipe, a wrapper that names no connection under it.
TEST(CloseWithResetTest, ResetsTheTCPSocketUnderWrappersAndClosesEverythingElse) {
  TempDir dir;
  struct Case {
    const char* name;
    Kind kind;
    bool reset;  // closed with CloseWithReset rather than Close
    int wrap;    // 0: the connection itself; 1: a wrapper naming it; 2: two such; 3: opaque
    bool want_reset;
  };
  const Case cases[] = {
      {"tcp, closed", Kind::kTCP, false, 0, false},
      {"tcp, reset", Kind::kTCP, true, 0, true},
      {"tcp under two wrappers, reset", Kind::kTCP, true, 2, true},
      {"tcp under a wrapper, closed", Kind::kTCP, false, 1, false},
      {"tcp under an opaque wrapper, reset", Kind::kTCP, true, 3, false},
      {"unix, reset", Kind::kUnix, true, 0, false},
      {"pipe, reset", Kind::kPipe, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.path() + "/pair.sock");
    Pair p = MakePair(c.kind, dir);
    ASSERT_TRUE(p.a && p.b);
    std::shared_ptr<Conn> near = p.b;
    if (c.wrap == 3) near = std::make_shared<testutil::PlainWrapper>(near);
    for (int i = 0; i < c.wrap && c.wrap < 3; ++i) {
      near = std::make_shared<testutil::AddressedConn>(near, near->RemoteAddr());
    }
    const std::string sent(1000, 's');
    // Read on a task of its own: a pipe's write waits for its reader.
    auto reader = std::async(std::launch::async, [&] { return testutil::ReadUntilEnd(*p.a); });
    ASSERT_FALSE(near->Write(std::string_view(sent)));
    EXPECT_FALSE(c.reset ? CloseWithReset(*near) : near->Close());
    (void)CloseWithReset(*near);  // closing again is harmless
    testutil::ReadToEnd r = Await(reader);
    if (c.want_reset) {
      EXPECT_EQ(ErrnoOf(r.end), ECONNRESET) << r.end.Message();
    } else {
      EXPECT_TRUE(Is(r.end, kEOF)) << r.end.Message();
      EXPECT_EQ(r.got, sent);
    }
    (void)p.a->Close();
  }
}

TEST(PipeTest, WriteReturnsOnlyOnceEverythingWasRead) {
  auto [a, b] = Pipe();
  std::atomic<bool> written{false};
  auto w = std::async(std::launch::async, [&, a = a] {
    Error err = a->Write("0123456789");
    written = true;
    return err;
  });
  EXPECT_EQ(ReadN(*b, 4), "0123");
  EXPECT_FALSE(written.load());
  EXPECT_EQ(ReadN(*b, 6), "456789");
  EXPECT_FALSE(Await(w));
  EXPECT_TRUE(written.load());
  EXPECT_EQ(a->LocalAddr().network, "pipe");
  EXPECT_EQ(b->RemoteAddr().text, "pipe");
}

TEST(PipeTest, ClosedEnds) {
  auto [a, b] = Pipe();
  (void)a->Close();
  uint8_t buf[1];
  auto own = a->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(Is(own.error(), kErrClosed));
  EXPECT_TRUE(Is(own.error(), kErrClosedPipe));
  auto peer = b->Read(std::span<uint8_t>(buf));
  ASSERT_FALSE(peer.has_value());
  EXPECT_TRUE(Is(peer.error(), kEOF));
  EXPECT_TRUE(Is(b->Write("x"), kErrClosedPipe));
  EXPECT_FALSE(Is(b->Write("x"), kErrClosed));
}

// An administrator or NTP stepping the wall clock an hour either way while calls wait: no socket,
// pipe, context, Select or timer deadline fires early, and none waits for the hour.
TEST(WallClockStepTest, NoDeadlineFiresEarlyOrLate) {
  constexpr auto kWait = 300ms;
  for (const Duration step : {Duration(1h), -Duration(1h)}) {
    SCOPED_TRACE(FormatDuration(step));
    auto udp = ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(udp.has_value());
    auto [pipe_a, pipe_b] = Pipe();
    using Steady = std::chrono::steady_clock;
    const Steady::time_point start = Steady::now();
    const Time deadline = Now() + kWait;
    ASSERT_FALSE((*udp)->SetReadDeadline(deadline));
    ASSERT_FALSE(pipe_a->SetReadDeadline(deadline));
    auto [by_deadline, cancel1] = WithDeadline(Background(), deadline);
    auto [by_timeout, cancel2] = WithTimeout(Background(), kWait);
    auto timer = RealClock().NewTimer(kWait);

    struct Waited {
      const char* what;
      std::future<Steady::time_point> done;
    };
    auto at_end = [](auto fn) {
      return std::async(std::launch::async, [fn] {
        fn();
        return Steady::now();
      });
    };
    std::vector<Waited> waits;
    waits.push_back({"udp read", at_end([c = *udp] {
                       uint8_t buf[64];
                       auto r = c->ReadFrom(buf);
                       EXPECT_TRUE(!r && Is(r.error(), kErrDeadlineExceeded));
                     })});
    waits.push_back({"pipe read", at_end([c = pipe_a] {
                       uint8_t buf[64];
                       auto r = c->Read(buf);
                       EXPECT_TRUE(!r && Is(r.error(), kErrDeadlineExceeded));
                     })});
    waits.push_back({"context deadline", at_end([c = by_deadline] { c.Done().Wait(); })});
    waits.push_back({"context timeout", at_end([c = by_timeout] { c.Done().Wait(); })});
    waits.push_back({"select", at_end([deadline] { Select({OnDeadline(deadline)}); })});
    waits.push_back({"timer", at_end([timer] { timer->C()->Recv(); })});

    std::this_thread::sleep_for(30ms);
    base::internal::StepRealWall(step);
    for (Waited& w : waits) {
      ASSERT_EQ(w.done.wait_for(kHangGuard + kWait), std::future_status::ready) << w.what;
      const auto took = w.done.get() - start;
      EXPECT_GE(took, kWait) << w.what;
      EXPECT_LT(took, kWait + kHangGuard) << w.what;
    }
    base::internal::StepRealWall(-step);
    EXPECT_EQ(by_deadline.Err(), kDeadlineExceeded);
    cancel1();
    cancel2();
  }
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Reads datagrams with ReadBatch until `count` have come (GRO runs split by their segment
// size), checking each against what was sent.
void ExpectBatches(PacketConn& c, const std::vector<std::vector<uint8_t>>& want,
                   const AddrPort& from, const IP& local) {
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(65536));
  std::vector<PacketConn::Message> msgs(bufs.size());
  size_t next = 0;
  while (next < want.size()) {
    for (size_t i = 0; i < msgs.size(); ++i) msgs[i] = {.buf = bufs[i]};
    auto n = c.ReadBatch(msgs);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    ASSERT_GE(*n, 1u);
    for (size_t i = 0; i < *n; ++i) {
      const PacketConn::Message& m = msgs[i];
      EXPECT_FALSE(m.truncated);
      EXPECT_EQ(m.addr, from);
      EXPECT_EQ(m.local, local);
      const size_t seg = m.segment_size > 0 ? m.segment_size : m.n;
      for (size_t off = 0; off < m.n || (m.n == 0 && off == 0); off += seg) {
        ASSERT_LT(next, want.size());
        const size_t len = std::min(seg, m.n - off);
        EXPECT_EQ(std::vector<uint8_t>(m.buf.begin() + off, m.buf.begin() + off + len),
                  want[next])
            << "datagram " << next;
        ++next;
        if (m.n == 0) break;
      }
    }
  }
}

// Batches out and in: plain datagrams (an empty one among them) and a run of segments sent as
// one message, which arrives as separate datagrams; a deadline still ends a batch read.
TEST(UDPTest, BatchesCarryEveryDatagramWhole) {
  for (const char* net : {"udp4", "udp6"}) {
    SCOPED_TRACE(net);
    const std::string host = std::string(net) == "udp4" ? "127.0.0.1:0" : "[::1]:0";
    auto a = ListenPacket(net, host);
    auto b = ListenPacket(net, host);
    ASSERT_TRUE(a.has_value() && b.has_value());
    const AddrPort a_addr = (*a)->LocalAddr().IPPort().value();
    const AddrPort b_addr = (*b)->LocalAddr().IPPort().value();

    std::vector<std::vector<uint8_t>> want;
    std::vector<PacketConn::Message> out;
    for (size_t i = 0; i < 100; ++i) want.push_back(Pattern(i == 50 ? 0 : 1 + i * 13, i));
    // Eleven segments: ten of 1200 bytes and a short last one.
    std::vector<uint8_t> run = Pattern(12500, 200);
    for (auto& w : want) out.push_back({.buf = w, .addr = b_addr});
    out.push_back({.buf = run, .addr = b_addr, .segment_size = 1200});
    for (size_t off = 0; off < run.size(); off += 1200) {
      want.emplace_back(run.begin() + off, run.begin() + std::min(run.size(), off + 1200));
    }
    ASSERT_TRUE((*b)->SetReadBuffer(4 << 20) == Error());
    size_t sent = 0;
    Error err = (*a)->WriteBatch(out, &sent);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(sent, out.size());
    ExpectBatches(**b, want, a_addr, b_addr.Addr());

    ASSERT_FALSE((*b)->SetReadDeadline(Now() + 20ms));
    std::vector<uint8_t> buf(64);
    std::vector<PacketConn::Message> one = {{.buf = buf}};
    auto n = (*b)->ReadBatch(one);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), kErrDeadlineExceeded));
  }
}

// With GRO on, the kernel may hand a run of segments over as one read; split by its segment
// size it gives the datagrams sent. A datagram longer than its buffer is marked truncated.
TEST(UDPTest, GROAndTruncationInBatches) {
  auto a = ListenPacket("udp4", "127.0.0.1:0");
  auto b = ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const AddrPort a_addr = (*a)->LocalAddr().IPPort().value();
  const AddrPort b_addr = (*b)->LocalAddr().IPPort().value();
  ASSERT_FALSE((*b)->SetGRO(true));
  std::vector<uint8_t> run = Pattern(1200 * 40, 3);
  std::vector<PacketConn::Message> out = {{.buf = run, .addr = b_addr, .segment_size = 1200}};
  ASSERT_FALSE((*a)->WriteBatch(out));
  std::vector<std::vector<uint8_t>> want;
  for (size_t off = 0; off < run.size(); off += 1200) {
    want.emplace_back(run.begin() + off, run.begin() + off + 1200);
  }
  ExpectBatches(**b, want, a_addr, b_addr.Addr());
  ASSERT_FALSE((*b)->SetGRO(false));

  std::vector<uint8_t> big = Pattern(300, 1), small = Pattern(10, 2);
  ASSERT_FALSE((*a)->WriteBatch(std::vector<PacketConn::Message>{
      {.buf = big, .addr = b_addr}, {.buf = small, .addr = b_addr}}));
  std::vector<uint8_t> b1(100), b2(100);
  std::vector<PacketConn::Message> in = {{.buf = b1}, {.buf = b2}};
  size_t got = 0;
  while (got < 2) {
    auto n = (*b)->ReadBatch(std::span(in).subspan(got));
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_TRUE(in[0].truncated);
  EXPECT_FALSE(in[1].truncated);
  EXPECT_EQ(in[1].n, 10u);
}

// Options: don't-fragment sets DF whatever the path MTU (and turns back to the default); the
// buffers can be made large; a zone round-trips through the cached interface look-ups.
TEST(UDPTest, OptionsAndZones) {
  auto c = ListenPacket("udp", ":0");
  ASSERT_TRUE(c.has_value());
  auto* udp = dynamic_cast<UDPConn*>(c->get());
  ASSERT_NE(udp, nullptr);
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(udp->Fd(), level, name, &v, &len);
    return v;
  };
  ASSERT_FALSE(udp->SetDontFragment(true));
  EXPECT_EQ(opt(IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
  EXPECT_EQ(opt(IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
  ASSERT_FALSE(udp->SetDontFragment(false));
  EXPECT_EQ(opt(IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_WANT);
  ASSERT_FALSE(udp->SetReadBuffer(8 << 20));
  ASSERT_FALSE(udp->SetWriteBuffer(8 << 20));
  if (geteuid() == 0) {  // past the system's cap only with the right to force it
    EXPECT_GE(opt(SOL_SOCKET, SO_RCVBUF), 8 << 20);
    EXPECT_GE(opt(SOL_SOCKET, SO_SNDBUF), 8 << 20);
  }

  const unsigned lo = if_nametoindex("lo");
  sockaddr_storage ss{};
  AddrPort::Parse("[fe80::1%lo]:5").value().ToSockaddr(&ss);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, lo);
  auto back = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->String(), "[fe80::1%lo]:5");
  EXPECT_EQ(ZoneName(987654), "987654");
}

}  // namespace
}  // namespace vantrel::base::net
