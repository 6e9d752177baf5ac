#include "internal/daemon/proxy/splice.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/net/conn_testutil.h"
#include "base/net/socket.h"
#include "base/syscall_error.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/flow.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using base::net::Conn;
using base::net::testutil::ReadToEnd;
using base::net::testutil::ReadUntilEnd;
using proxytest::Eventually;
using proxytest::MemPair;
using proxytest::MemStream;

// A connected loopback TCP pair: `client` plays the local program, `server` is the socket that
// the splice gets.
struct Loopback {
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

Loopback Connect() {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto client = base::net::Dial(base::Background(), "tcp", (*ln)->LocalAddr().String());
  EXPECT_TRUE(client);
  auto server = accepted.get();
  EXPECT_TRUE(server);
  (void)(*ln)->Close();
  return {*client, *server};
}

// Fills the way from the server to a client that does not read, until the kernel takes no more;
// the count of bytes it took. Any write after this blocks until the client reads: the client's
// window is closed and nothing the server sent is still unacknowledged, so no acknowledgement
// can free room later.
size_t Prefill(const std::shared_ptr<Conn>& server) {
  auto sock = std::dynamic_pointer_cast<base::net::SocketConn>(server);
  EXPECT_TRUE(sock);
  size_t total = 0;
  std::vector<uint8_t> junk(64 * 1024, 'F');
  sock->WithFd([&](int fd) {
    const int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (;;) {
      // Big pieces first, then single bytes into whatever room is left.
      for (size_t piece : {junk.size(), size_t{1}}) {
        for (;;) {
          const ssize_t n = ::send(fd, junk.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n <= 0) break;
          total += static_cast<size_t>(n);
        }
      }
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0) break;
      // Acknowledgements still on their way may free room.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
    }
  });
  return total;
}

// Runs at the end of a test's scope, before what was declared ahead of it is destroyed: closes
// what a splice still blocks on, so that a failed check ends the test instead of hanging it.
struct Cleanup {
  std::function<void()> fn;
  ~Cleanup() { fn(); }
};

// A socket that counts its closes and can crash in Read.
class CountingSocket final : public Conn {
 public:
  explicit CountingSocket(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}
  std::atomic<int> closes{0};
  std::atomic<bool> throw_on_read{false};

  base::Error Close() override {
    ++closes;
    return inner_->Close();
  }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Writes go straight to the socket below, as a real wrapper's do.
  std::shared_ptr<Conn> WritableVia() const override { return inner_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    auto n = inner_->Read(p);
    if (throw_on_read) throw std::runtime_error("socket side blew up");
    return n;
  }
  base::Error DoWrite(std::span<const uint8_t> p) override { return inner_->Write(p); }

 private:
  std::shared_ptr<Conn> inner_;
};

// A stream that counts its closes and, once its inner stream has given `fail_after` bytes, fails
// its reads with `fail` or throws.
class CountingStream final : public Stream {
 public:
  explicit CountingStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  std::atomic<int> closes{0};
  base::Error fail;
  bool throws = false;
  size_t fail_after = 0;

  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  base::Error Close() override {
    ++closes;
    return inner_->Close();
  }
  bool Live() override { return inner_->Live(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (given_ >= fail_after) {
      if (throws) throw std::runtime_error("stream side blew up");
      if (fail) return base::Fail(fail);
    }
    auto n = inner_->Read(p);
    if (n) given_ += *n;
    return n;
  }

 private:
  std::shared_ptr<Stream> inner_;
  size_t given_ = 0;
};

std::string ReadExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  base::Error err =
      base::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return out;
}

std::string ReadMessage(MemStream& s) {
  std::vector<uint8_t> buf(kMaxMessage);
  auto n = s.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + *n);
}

using SpliceResult = std::future<base::Error>;

SpliceResult StartSplice(const base::Context& ctx, std::shared_ptr<Stream> s,
                         std::shared_ptr<Socket> sock, base::Clock& clock) {
  return std::async(std::launch::async,
                    [ctx, s, sock, &clock] { return Splice(ctx, s, sock, ErrTunnel, clock); });
}

bool Ended(SpliceResult& r) { return r.wait_for(0s) == std::future_status::ready; }

// Bytes cross both ways; the local program closes right after its request, which ends the
// stream at once with no error. The context only matters to a wait for the send buffer, so an
// ended one stops nothing here.
TEST(Splice, BothWaysThenTheLocalProgramCloses) {
  base::VirtualClock clock;
  Loopback tcp = Connect();
  auto sock = std::make_shared<CountingSocket>(tcp.server);
  auto [near, far] = MemPair();
  auto stream = std::make_shared<CountingStream>(near);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  SpliceResult done = StartSplice(ctx, stream, sock, clock);
  Cleanup cleanup{[&] {
    (void)tcp.client->Close();
    (void)far->Close();
  }};

  ASSERT_FALSE(tcp.client->Write(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(ReadMessage(*far), "GET / HTTP/1.1\r\n\r\n");
  const std::string body(3000, 'b');
  for (size_t off = 0; off < body.size(); off += kMaxMessage) {
    ASSERT_TRUE(far->Write(std::string_view(body).substr(off, kMaxMessage)));
  }
  EXPECT_EQ(ReadExactly(*tcp.client, body.size()), body);

  ASSERT_FALSE(tcp.client->Write(std::string_view("bye")));
  ASSERT_FALSE(tcp.client->Close());
  EXPECT_FALSE(done.get());
  EXPECT_EQ(ReadMessage(*far), "bye");
  EXPECT_EQ(ReadMessage(*far), "error: EOF");
  EXPECT_EQ(stream->closes.load(), 1);
  EXPECT_EQ(sock->closes.load(), 1);
}

// A local program that stops reading ends a stream without flow control after 5 s.
TEST(Splice, StallWithoutFlowControlAfterFiveSeconds) {
  base::VirtualClock clock;
  Loopback tcp = Connect();
  ASSERT_GT(Prefill(tcp.server), 0u);
  auto sock = std::make_shared<CountingSocket>(tcp.server);
  auto [near, far] = MemPair();
  auto stream = std::make_shared<CountingStream>(near);
  SpliceResult done = StartSplice(base::Background(), stream, sock, clock);
  Cleanup cleanup{[&] {
    (void)tcp.client->Close();
    (void)far->Close();
  }};

  ASSERT_TRUE(far->Write(std::string(kMaxMessage, 'x')));
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));  // the write is under way, and cannot finish
  clock.Advance(kStallLimit - 1ms);
  EXPECT_FALSE(Ended(done));
  clock.Advance(1ms);
  base::Error err = done.get();
  EXPECT_TRUE(base::Is(err, ErrSocketStalled)) << err.Message();
  EXPECT_EQ(err.Message(), "the local client stopped reading");
  EXPECT_EQ(stream->closes.load(), 1);
  EXPECT_EQ(sock->closes.load(), 1);
  EXPECT_EQ(ReadMessage(*far), "error: EOF");
  // The bytes it left unread are cut off, and it is told so.
  ReadToEnd r = ReadUntilEnd(*tcp.client);
  EXPECT_TRUE(r.Reset()) << r.end.Message();
}

// On a flow-controlled stream the same reader holds back only its own stream, for as long as it
// likes, and gets every byte once it reads again.
TEST(Splice, NoStallUnderFlowControl) {
  base::VirtualClock clock;
  Loopback tcp = Connect();
  const size_t junk = Prefill(tcp.server);
  ASSERT_GT(junk, 0u);
  auto [near, far] = MemPair();
  // The credit polls of both flow ends run on the real clock, so that the only timer the virtual
  // clock could see is a stall limit.
  auto stream = WithFlowRecv(near, FlowWindow, FlowWindow, nullptr);
  auto peer = WithFlowRecv(far, FlowWindow, FlowWindow, nullptr);
  SpliceResult done = StartSplice(base::Background(), stream, tcp.server, clock);
  Cleanup cleanup{[&] {
    (void)tcp.client->Close();
    (void)peer->Close();
  }};

  std::string payload(200 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(peer->Write(std::string_view(payload)));
  ASSERT_TRUE(Eventually([&] { return stream->GetStats().consumed > 0; }));
  clock.Advance(1h);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(Ended(done));

  EXPECT_EQ(ReadExactly(*tcp.client, junk), std::string(junk, 'F'));
  EXPECT_EQ(ReadExactly(*tcp.client, payload.size()), payload);
  ASSERT_FALSE(tcp.client->Close());
  EXPECT_FALSE(done.get());
  (void)peer->Close();
}

// However the stream or the socket below goes away, it is an ordinary end, unless the stream
// failed in some other way. The local program reads an end only after the stream's own end: a
// stream torn down or failed under its bytes reaches it as a reset, whatever the splice returns.
TEST(Splice, HowItEnds) {
  const base::Error other = base::NewError("association aborted by the peer: protocol violation");
  struct Case {
    std::string name;
    base::Error stream_fail;  // what the stream's reads fail with once it has given its bytes
    bool client_resets;       // the local program resets its connection instead
    base::Error want_is;      // nil: no error
    bool want_reset;          // the local program reads a reset rather than an end
  };
  const std::vector<Case> cases = {
      {"peer resets the stream", base::NewError("sctp: stream closed"), false, {}, true},
      {"stream torn down, capital S", base::NewError("Stream closed by peer"), false, {}, true},
      {"stream on a closed pipe", base::kErrClosedPipe, false, {}, true},
      {"stream's connection closed", base::net::kErrClosed, false, {}, true},
      {"stream ends", base::kEOF, false, {}, false},
      {"local program resets", {}, true, {}, false},
      {"stream fails otherwise", other, false, ErrTunnel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    Loopback tcp = Connect();
    auto sock = std::make_shared<CountingSocket>(tcp.server);
    auto [near, far] = MemPair();
    auto stream = std::make_shared<CountingStream>(near);
    stream->fail = c.stream_fail;
    stream->fail_after = c.client_resets ? SIZE_MAX : 5;
    SpliceResult done = StartSplice(base::Background(), stream, sock, clock);
    Cleanup cleanup{[&] {
      (void)tcp.client->Close();
      (void)far->Close();
    }};
    ASSERT_TRUE(far->Write(std::string_view("hello")));
    EXPECT_EQ(ReadExactly(*tcp.client, 5), "hello");
    if (c.client_resets) {
      auto client = std::dynamic_pointer_cast<base::net::SocketConn>(tcp.client);
      client->WithFd([](int fd) {
        const linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      });
      ASSERT_FALSE(tcp.client->Close());
    }
    base::Error err = done.get();
    if (!c.want_is) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want_is));
      EXPECT_TRUE(base::Is(err, c.stream_fail));
      EXPECT_EQ(err.Message(), "tunnel stream failed: " + c.stream_fail.Message());
    }
    EXPECT_EQ(stream->closes.load(), 1);
    EXPECT_EQ(sock->closes.load(), 1);
    if (!c.client_resets) {
      ReadToEnd r = ReadUntilEnd(*tcp.client);
      EXPECT_EQ(r.Reset(), c.want_reset) << r.end.Message();
      if (!c.want_reset) { EXPECT_TRUE(base::Is(r.end, base::kEOF)) << r.end.Message(); }
    }
  }
}

// A crash in either direction ends the splice with ErrPanicked and its text; both sides are
// closed, once, and the other direction and the process go on.
TEST(Splice, CrashBecomesErrPanicked) {
  for (bool in_stream : {true, false}) {
    SCOPED_TRACE(in_stream ? "stream to socket" : "socket to stream");
    base::VirtualClock clock;
    Loopback tcp = Connect();
    auto sock = std::make_shared<CountingSocket>(tcp.server);
    auto [near, far] = MemPair();
    auto stream = std::make_shared<CountingStream>(near);
    if (in_stream) {
      stream->throws = true;
      stream->fail_after = 2;
    } else {
      sock->throw_on_read = true;
    }
    SpliceResult done = StartSplice(base::Background(), stream, sock, clock);
    Cleanup cleanup{[&] {
      (void)tcp.client->Close();
      (void)far->Close();
    }};
    if (in_stream) {
      ASSERT_TRUE(far->Write(std::string_view("ok")));
      EXPECT_EQ(ReadExactly(*tcp.client, 2), "ok");
    } else {
      ASSERT_FALSE(tcp.client->Write(std::string_view("boom")));
    }
    base::Error err = done.get();
    ASSERT_TRUE(base::Is(err, ErrPanicked)) << err.Message();
    const std::string want = std::string("a forwarded connection crashed the code carrying it: ") +
                             (in_stream ? "stream side blew up" : "socket side blew up") + "\n";
    EXPECT_EQ(err.Message().substr(0, want.size()), want);
    EXPECT_GT(err.Message().size(), want.size());  // the stack follows
    EXPECT_EQ(stream->closes.load(), 1);
    EXPECT_EQ(sock->closes.load(), 1);
    ReadToEnd r = ReadUntilEnd(*tcp.client);
    EXPECT_TRUE(r.Reset()) << r.end.Message();
  }
}

// A stream that ends gives the local program every byte and then its end, though many of the
// bytes are still in the socket's buffers when the stream ends; one that fails part of the way
// gives it a reset instead, never an end after the part it got.
TEST(Splice, TheLocalProgramReadsAnEndOnlyAfterAWholeStream) {
  std::string body(600 * kMaxMessage, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the stream fails half way" : "the stream ends");
    base::VirtualClock clock;
    Loopback tcp = Connect();
    auto [near, far] = MemPair();
    auto stream = std::make_shared<CountingStream>(near);
    if (broken) {
      stream->fail = base::NewError("the path died");
      stream->fail_after = body.size() / 2;
    }
    SpliceResult done = StartSplice(base::Background(), stream, tcp.server, clock);
    Cleanup cleanup{[&] {
      (void)tcp.client->Close();
      (void)far->Close();
    }};
    for (size_t off = 0; off < body.size(); off += kMaxMessage) {
      auto n = far->Write(std::string_view(body).substr(off, kMaxMessage));
      // A broken stream is closed by the splice as soon as its reads fail, which may be before
      // the writer here has come to the end.
      if (!n && broken) break;
      ASSERT_TRUE(n) << n.error().Message();
    }
    (void)far->Close();
    ReadToEnd r = ReadUntilEnd(*tcp.client);
    base::Error err = done.get();
    if (broken) {
      EXPECT_TRUE(base::Is(err, ErrTunnel)) << err.Message();
      EXPECT_TRUE(r.Reset()) << r.end.Message();
      EXPECT_LE(r.got.size(), body.size() / 2);
      EXPECT_EQ(r.got, body.substr(0, r.got.size()));
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(base::Is(r.end, base::kEOF)) << r.end.Message();
      EXPECT_TRUE(r.got == body) << r.got.size();
    }
  }
}

// A writer waiting for the stream's send buffer stops when the splice's context ends.
TEST(Splice, ContextEndsTheDrainWait) {
  base::VirtualClock clock;
  Loopback tcp = Connect();
  auto [near, far] = MemPair();
  near->SetBufferedAmount(HighWater() + 1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  SpliceResult done = StartSplice(ctx, near, tcp.server, clock);
  Cleanup cleanup{[&] {
    (void)tcp.client->Close();
    (void)far->Close();
  }};
  ASSERT_FALSE(tcp.client->Write(std::string_view("waits")));
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  clock.Advance(kDrainPoll);
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  EXPECT_EQ(near->MessagesWritten(), 0u);
  cancel();
  base::Error err = done.get();
  EXPECT_TRUE(base::Is(err, ErrTunnel));
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(err.Message(), "tunnel stream failed: waiting to drain: context canceled");
}

TEST(Splice, WriteWithinClearsItsDeadline) {
  base::VirtualClock clock;
  Loopback tcp = Connect();
  const size_t junk = Prefill(tcp.server);
  auto write = std::async(std::launch::async, [&] {
    return WriteWithin(tcp.server, std::vector<uint8_t>(100, 'w'), 2s, clock);
  });
  Cleanup cleanup{[&] { (void)tcp.server->Close(); }};
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));
  clock.Advance(2s - 1ns);
  EXPECT_NE(write.wait_for(0s), std::future_status::ready);
  clock.Advance(1ns);
  EXPECT_EQ(write.get(), ErrSocketStalled);

  // The socket carries on without a deadline once its reader catches up.
  EXPECT_EQ(ReadExactly(*tcp.client, junk), std::string(junk, 'F'));
  EXPECT_FALSE(WriteWithin(tcp.server, std::vector<uint8_t>(10, 'z'), 2s, clock));
  EXPECT_FALSE(WriteWithin(tcp.server, std::vector<uint8_t>(10, 'z'), 0s, clock));
  // The stalled write may have left part of itself on the way; the rest follows it.
  std::string rest;
  auto c = tcp.client;
  std::vector<uint8_t> buf(256);
  while (rest.find(std::string(20, 'z')) == std::string::npos) {
    auto n = c->Read(buf);
    ASSERT_TRUE(n);
    rest.append(buf.begin(), buf.begin() + *n);
  }

  ASSERT_FALSE(tcp.server->Close());
  base::Error err = WriteWithin(tcp.server, std::vector<uint8_t>(1, 'z'), 2s, clock);
  EXPECT_TRUE(base::Is(err, ErrSocket));
  EXPECT_TRUE(base::Is(err, base::net::kErrClosed));
  EXPECT_EQ(err.Message(), "forwarded connection ended: use of closed network connection");
}

TEST(Splice, NormalClose) {
  const base::Error other = base::NewError("something else");
  struct Case {
    std::string name;
    base::Error err;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"end of stream", base::kEOF, false},
      {"wrapped end of stream", base::Errorf("reading: %w", base::kEOF), false},
      {"closed pipe", base::kErrClosedPipe, false},
      {"socket side", Wrap(ErrSocket, other), false},
      {"closed connection", base::net::kErrClosed, false},
      {"stream closed", base::NewError("sctp: stream closed"), false},
      {"Stream closed", base::NewError("Stream closed"), false},
      {"closed pipe text", base::NewError("io: read/write on closed pipe (copy)"), false},
      {"stalled", ErrSocketStalled, true},
      {"stalled, wrapped", Wrap(ErrSocket, ErrSocketStalled), true},
      {"crash", Panicked("boom"), true},
      {"tunnel side", Wrap(ErrTunnel, other), true},
      {"anything else", other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = NormalClose(c.err);
    if (c.stays) {
      EXPECT_EQ(got, c.err);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_FALSE(IsTornDown({}));
  base::Error w = Wrap(ErrTunnel, other);
  EXPECT_EQ(w.Message(), "tunnel stream failed: something else");
  EXPECT_TRUE(base::Is(w, ErrTunnel));
  EXPECT_TRUE(base::Is(w, other));
}

}  // namespace
}  // namespace vantrel::proxy
