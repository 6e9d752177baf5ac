#include "base/io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace vantrel::base {
namespace {

// One end of a blocking socket pair as a stream: the helpers see short reads and a real end of
// stream, as they do on network connections.
class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { CloseFd(); }
  void CloseWrite() { shutdown(fd_, SHUT_WR); }
  void CloseFd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override {
    ssize_t n;
    do {
      n = ::read(fd_, p.data(), p.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Errorf("read: errno %d", errno));
    if (n == 0) return Fail(kEOF);
    return static_cast<size_t>(n);
  }
  Error DoWrite(std::span<const uint8_t> p) override {
    size_t off = 0;
    while (off < p.size()) {
      ssize_t n = ::send(fd_, p.data() + off, p.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("write: errno %d", errno);
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = std::make_unique<FdStream>(sv[0]);
    b = std::make_unique<FdStream>(sv[1]);
  }
  std::unique_ptr<FdStream> a, b;
};

// A payload whose bytes depend on their position, so that a lost or repeated chunk shows.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Writes `data` from another thread in growing pieces, then shuts the sending side.
std::thread Feed(FdStream& w, std::string data) {
  return std::thread([&w, data = std::move(data)] {
    size_t off = 0, step = 1;
    while (off < data.size()) {
      size_t n = std::min(step, data.size() - off);
      // A reader that stopped early makes writes fail; the tests check what arrived.
      if (w.Write(std::string_view(data).substr(off, n))) break;
      off += n;
      step = step * 3 + 1;
    }
    w.CloseWrite();
  });
}

TEST(ReadFullTest, GathersShortReadsAndReportsWhereTheStreamEnded) {
  SocketPair sp;
  std::thread feeder = Feed(*sp.a, Payload(1000));
  std::vector<uint8_t> buf(600);
  ASSERT_FALSE(ReadFull(*sp.b, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), Payload(1000).substr(0, 600));
  // 400 bytes remain: asking for 600 more ends part way.
  EXPECT_TRUE(Is(ReadFull(*sp.b, buf), kErrUnexpectedEOF));
  // Nothing remains: the stream ended before the first byte.
  EXPECT_TRUE(Is(ReadFull(*sp.b, buf), kEOF));
  // An empty read needs no bytes.
  EXPECT_FALSE(ReadFull(*sp.b, std::span<uint8_t>()));
  feeder.join();
}

TEST(ReadAllTest, ReadsToEndOrStopsAtTheLimit) {
  {
    SocketPair sp;
    std::thread feeder = Feed(*sp.a, Payload(200'000));
    std::string out;
    EXPECT_FALSE(ReadAll(*sp.b, &out));
    EXPECT_EQ(out, Payload(200'000));
    feeder.join();
  }
  {
    SocketPair sp;
    std::thread feeder = Feed(*sp.a, Payload(5000));
    std::string out;
    Error err = ReadAll(*sp.b, &out, 4096);
    EXPECT_TRUE(err);
    EXPECT_EQ(out, Payload(4096)) << "the bytes up to the limit are kept";
    // Let the feeder finish even though nobody reads the rest.
    sp.b->CloseFd();
    feeder.join();
  }
  {
    // Exactly the limit is not over it.
    SocketPair sp;
    std::thread feeder = Feed(*sp.a, Payload(4096));
    std::string out;
    EXPECT_FALSE(ReadAll(*sp.b, &out, 4096));
    EXPECT_EQ(out.size(), 4096u);
    feeder.join();
  }
  {
    // The limit counts the bytes this call reads, not what the string already held.
    SocketPair sp;
    std::thread feeder = Feed(*sp.a, Payload(300));
    std::string out = "header:" + std::string(100, 'h');
    const std::string before = out;
    EXPECT_FALSE(ReadAll(*sp.b, &out, 300));
    EXPECT_EQ(out, before + Payload(300));
    feeder.join();
  }
  {
    SocketPair sp;
    std::thread feeder = Feed(*sp.a, Payload(300));
    std::string out(100, 'h');
    EXPECT_TRUE(ReadAll(*sp.b, &out, 50));
    EXPECT_EQ(out, std::string(100, 'h') + Payload(50));
    sp.b->CloseFd();
    feeder.join();
  }
}

TEST(CopyTest, CopiesEverythingBetweenStreams) {
  SocketPair in, out;
  const std::string data = Payload(300'000);
  std::thread feeder = Feed(*in.a, data);
  std::string received;
  std::thread drain([&] { EXPECT_FALSE(ReadAll(*out.b, &received)); });
  CopyResult r = Copy(*out.a, *in.b);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.written, data.size());
  out.a->CloseWrite();
  drain.join();
  feeder.join();
  EXPECT_EQ(received, data);
}

TEST(CopyTest, StopsAtAWriteError) {
  SocketPair in, out;
  std::thread feeder = Feed(*in.a, Payload(100'000));
  out.b->CloseFd();  // nobody reads: writes fail with EPIPE
  CopyResult r = Copy(*out.a, *in.b);
  EXPECT_TRUE(r.err);
  EXPECT_LT(r.written, 100'000u);
  in.b->CloseFd();
  feeder.join();
}

}  // namespace
}  // namespace vantrel::base
