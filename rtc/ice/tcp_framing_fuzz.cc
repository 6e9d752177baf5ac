// Fuzzes the framing of ICE over TCP (a 2-byte length before each packet) as a peer's stream
// brings it. The first byte picks the reader:
//  - frame by frame off a stream that hands its bytes over in pieces, into a buffer, both of
//    sizes the input picks: a frame read is exactly the bytes after its length, a frame too
//    large for the buffer fails with kErrShortBuffer, and writing back the frames read gives
//    back the stream read so far;
//  - through an active TCP connection dialled to a loopback listener that sends the bytes:
//    each whole frame arrives as one packet, in order, nothing else arrives, and each packet
//    written back reaches the listener as one frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/ice/active_tcp.h"
#include "rtc/stdnet/net.h"
#include "tests/fuzz/threads.h"

using namespace vantrel;
using namespace vantrel::ice;

namespace {

// A stream over fixed bytes that gives at most `piece` bytes a read and keeps what is written.
class BytesConn final : public base::net::Conn {
 public:
  BytesConn(std::string_view in, size_t piece) : in_(in), piece_(piece) {}

  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  const std::string& written() const { return out_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (in_.empty()) return base::Fail(base::kEOF);
    const size_t n = std::min({p.size(), in_.size(), piece_});
    std::memcpy(p.data(), in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  base::Error DoWrite(std::span<const uint8_t> p) override {
    out_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }

 private:
  std::string_view in_;
  const size_t piece_;
  std::string out_;
};

size_t FrameLength(std::string_view s, size_t at) {
  return size_t{static_cast<uint8_t>(s[at])} << 8 | static_cast<uint8_t>(s[at + 1]);
}

// The whole frames at the start of the stream.
std::vector<std::string_view> WholeFrames(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at + 2 <= s.size();) {
    const size_t n = FrameLength(s, at);
    if (at + 2 + n > s.size()) break;
    out.push_back(s.substr(at + 2, n));
    at += 2 + n;
  }
  return out;
}

void ReadFrames(size_t buffer, size_t piece, std::string_view stream) {
  BytesConn conn(stream, piece);
  std::vector<uint8_t> buf(buffer);
  std::vector<std::string> frames;
  size_t at = 0;
  for (int i = 0; i < 256; ++i) {
    auto n = readStreamingPacket(conn, buf);
    if (!n) {
      if (base::Is(n.error(), kErrShortBuffer)) {
        if (at + 2 > stream.size() || FrameLength(stream, at) <= buffer) std::abort();
      } else if (at + 2 <= stream.size() && at + 2 + FrameLength(stream, at) <= stream.size()) {
        std::abort();  // a whole frame was there to read
      }
      break;
    }
    if (*n > buffer || at + 2 + *n > stream.size() || FrameLength(stream, at) != *n) std::abort();
    std::string frame(reinterpret_cast<const char*>(buf.data()), *n);
    if (frame != stream.substr(at + 2, *n)) std::abort();
    frames.push_back(std::move(frame));
    at += 2 + *n;
  }
  BytesConn back("", 1);
  for (const std::string& f : frames) {
    auto w =
        writeStreamingPacket(back, std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
    if (!w || *w != f.size()) std::abort();
  }
  if (back.written() != stream.substr(0, at)) std::abort();
}

std::shared_ptr<stdnet::Net> SharedNet() {
  static const std::shared_ptr<stdnet::Net> net = [] {
    auto n = stdnet::Net::New();
    if (!n) std::abort();
    return *n;
  }();
  return net;
}

void ThroughActiveConn(std::string_view stream) {
  auto ln = base::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) return;
  const auto remote = base::net::AddrPort::Parse((*ln)->LocalAddr().text);
  if (!remote) std::abort();
  auto conn =
      activeTCPConn::New(base::Background(), SharedNet(), "127.0.0.1:0", *remote, base::Logger());
  // A dial that fails (the local port it picked was taken meanwhile) never arrives: stop
  // waiting for it then.
  std::atomic<bool> accepted{false};
  std::thread guard([&] {
    while (!accepted.load()) {
      if (conn->Closed()) {
        (void)(*ln)->Close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto server = (*ln)->Accept();
  accepted.store(true);
  guard.join();
  (void)(*ln)->Close();
  if (!server) {
    (void)conn->Close();
    return;
  }
  (void)(*server)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(10));
  if ((*server)->Write(stream)) std::abort();

  std::vector<uint8_t> buf(kMaxStreamingPacket);
  for (std::string_view want : WholeFrames(stream)) {
    auto p = conn->ReadFrom(buf);
    if (!p || std::string_view(reinterpret_cast<const char*>(buf.data()), p->n) != want) {
      std::abort();
    }
    // Back the other way, as one frame.
    if (conn->WriteTo(std::span(buf.data(), p->n), {})) std::abort();
    std::vector<uint8_t> echo(kMaxStreamingPacket);
    auto n = readStreamingPacket(**server, echo);
    if (!n || std::string_view(reinterpret_cast<const char*>(echo.data()), *n) != want) {
      std::abort();
    }
  }
  // The stream ends: whatever was left of it is no packet, and the connection closes.
  (void)(*server)->Close();
  if (conn->ReadFrom(buf)) std::abort();
  (void)conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[0] & 1) {
    const size_t threads = fuzz::ThreadCount();
    ThroughActiveConn(stream);
    fuzz::AwaitThreads(threads);
    return 0;
  }
  static constexpr size_t kBuffers[] = {0, 1, 2, 3, 16, 100, 1500, kMaxStreamingPacket};
  ReadFrames(kBuffers[data[1] & 7], 1 + data[2] % 16, stream);
  return 0;
}
