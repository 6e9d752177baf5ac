#include "internal/daemon/ipc/door.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "base/eventually_test.h"
#include "base/http/server.h"
#include "base/task.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/daemon/ipc/ipctest.h"
#include "internal/daemon/ipc/server.h"
#include "internal/daemon/proxy/proxytest/echo.h"
#include "internal/daemon/proxy/proxytest/memstream.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::ipc {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A writer that keeps every write apart.
class Writes final : public base::Writer {
 public:
  std::vector<std::string> writes;

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return {};
  }
};

class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (pos_ == s_.size()) return base::Fail(base::kEOF);
    size_t n = std::min(p.size(), s_.size() - pos_);
    memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(LaneFrame, LengthsAndEnds) {
  Writes w;
  std::string big(kMaxLaneFrame, 'x');
  ASSERT_FALSE(WriteLaneFrame(w, Bytes(big)));
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_EQ(w.writes[0], "\xff\xff");
  EXPECT_EQ(w.writes[1].size(), kMaxLaneFrame);
  w.writes.clear();
  big.push_back('x');
  EXPECT_EQ(WriteLaneFrame(w, Bytes(big)).Message(), "lane frame is 65536 bytes; the most is 65535");
  EXPECT_TRUE(w.writes.empty());

  struct Case {
    std::string name, wire;
    size_t buf;
    std::string payload;  // when it reads
    base::Error is;       // when it fails with a sentinel
    std::string text;     // when it fails
  };
  std::vector<Case> cases = {
      {"empty frame", std::string("\0\0", 2), 10, "", {}, ""},
      {"one frame", std::string("\0\3abcdef", 8), 10, "abc", {}, ""},
      {"nothing", "", 10, "", base::kEOF, "EOF"},
      {"half a length", std::string("\0", 1), 10, "", base::kErrUnexpectedEOF, "unexpected EOF"},
      {"short payload", std::string("\0\5ab", 4), 10, "", base::kErrUnexpectedEOF,
       "unexpected EOF"},
      {"larger than the buffer", std::string("\0\xc8", 2) + std::string(200, 'y'), 100, "", {},
       "lane frame is 200 bytes; buffer holds 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.wire);
    std::vector<uint8_t> buf(c.buf);
    auto got = ReadLaneFrame(r, buf);
    if (c.text.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.text);
      if (c.is) {
        EXPECT_TRUE(base::Is(got.error(), c.is));
      }
    }
  }
}

class NoModel final : public Snapshotter {
 public:
  base::Result<screen::Model> Snapshot(const base::Context&) override { return screen::Model{}; }
};

Options Base() {
  Options o;
  o.snap = std::make_shared<NoModel>();
  o.lang = [] { return std::string("en"); };
  return o;
}

struct DoorDaemon {
  ipctest::TempDir dir;
  std::string path = Path(dir.path);
  std::mutex mu;
  std::shared_ptr<proxytest::MemStream> near, far;  // the daemon's end and the door's
  base::Error refuse;
  std::vector<std::string> asked;
  StopFunc stop;

  DoorDaemon() {
    Options o = Base();
    o.open_door = [this](const base::Context&, const std::string& device,
                         const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
      std::lock_guard lk(mu);
      asked.push_back(device + "/" + door);
      if (refuse) return base::Fail(refuse);
      auto [a, b] = proxytest::MemPair();
      near = a;
      far = b;
      return std::shared_ptr<proxy::Stream>(a);
    };
    stop = *Serve(path, std::move(o));
  }
  ~DoorDaemon() { EXPECT_FALSE(stop()); }
  std::shared_ptr<proxytest::MemStream> Far() {
    std::lock_guard lk(mu);
    return far;
  }
};

std::string ReadN(base::Reader& r, size_t n) {
  std::string out(n, '\0');
  EXPECT_FALSE(base::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n)));
  return out;
}

TEST(Door, SplicesBothWaysInPiecesOfAtMostOneKiB) {
  DoorDaemon d;
  auto conn = OpenDoor(base::Background(), d.path, "dev-2", "files");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto far = d.Far();
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(d.asked, std::vector<std::string>{"dev-2/files"});

  std::string up(100 * 1024 + 7, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>(i * 31);
  base::TaskHandle writer = base::Go("up", [&] { EXPECT_FALSE((*conn)->Write(up)); });
  EXPECT_EQ(ReadN(*far, up.size()), up);
  writer.Join();
  EXPECT_LE(d.near->LargestWritten(), proxy::kMaxMessage);

  ASSERT_TRUE(far->Write(std::string_view("from the door")).has_value());
  EXPECT_EQ(ReadN(**conn, 13), "from the door");

  // The local program's end closes the door stream.
  ASSERT_FALSE((*conn)->Close());
  std::array<uint8_t, 16> buf;
  EXPECT_TRUE(base::testwait::Eventually([&] { return !far->Read(buf).has_value(); }));
}

// Doors of the far device: "files" is an echo server, every other door is not offered.
class EchoDoors final : public proxy::Doors {
 public:
  explicit EchoDoors(std::string address) : address_(std::move(address)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                      const std::string& door, const std::string&,
                                                      const std::string&) override {
    if (door == "files") return proxy::DialLocal(ctx, address_);
    return base::Fail(proxy::ErrDoorNotOffered);
  }

 private:
  std::string address_;
};

// The door route over a tunnel: the stream crosses the twin of a peer connection to the far
// tunnel, which dials its door; the far side's refusal comes back to the local program typed.
TEST(Door, SplicesThroughATunnelToTheFarDoor) {
  auto echo = proxytest::EchoServer::Start();
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();
  proxytest::TwinTunnelsOptions to;
  to.b_local.doors = std::make_shared<EchoDoors>((*echo)->Address());
  proxytest::TwinTunnels tt(std::move(to));
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  Options o = Base();
  o.open_door = [&tt](const base::Context& ctx, const std::string&,
                      const std::string& door) -> base::Result<std::shared_ptr<proxy::Stream>> {
    return tt.a->OpenDoor(ctx, door);
  };
  StopFunc stop = *Serve(path, std::move(o));
  {
    auto conn = OpenDoor(base::Background(), path, "peer-b", "files");
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    std::string text(64 * 1024 + 3, '\0');
    for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>(i * 7);
    base::TaskHandle writer = base::Go("up", [&] { EXPECT_FALSE((*conn)->Write(text)); });
    EXPECT_EQ(ReadN(**conn, text.size()), text);
    writer.Join();
    ASSERT_FALSE((*conn)->Close());

    auto refused = OpenDoor(base::Background(), path, "peer-b", "rd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), proxy::ErrDoorNotOffered)) << refused.error().Message();
  }
  EXPECT_FALSE(stop());
}

TEST(Door, TheDoorsEndClosesTheLocalConnection) {
  DoorDaemon d;
  auto conn = OpenDoor(base::Background(), d.path, "dev-2", "sess");
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(d.Far()->Close());
  std::array<uint8_t, 16> buf;
  auto n = (*conn)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), base::kEOF));
}

TEST(Door, RefusalsComeBackTyped) {
  DoorDaemon d;
  struct Case {
    std::string name;
    base::Error refuse;
    std::string json;  // the 409 body
    std::vector<base::Error> is;
    std::string text;
  };
  const base::Error plain = base::NewError("no tunnel to dev-2: the peer is offline");
  std::vector<Case> cases = {
      {"not offered", proxy::ErrDoorNotOffered,
       R"({"refused":"not-offered","detail":"that device does not offer this"})",
       {proxy::ErrDoorNotOffered}, "that device does not offer this"},
      {"not admitted", proxy::RefusedHere(proxy::ErrDoorNotOffered), "",
       {proxy::ErrNotAdmitted, proxy::ErrDoorNotOffered},
       proxy::RefusedHere(proxy::ErrDoorNotOffered).Message()},
      {"lost, with more words", base::Errorf("door files: %w", proxy::ErrDoorLost), "",
       {proxy::ErrDoorLost},
       "that device had this open and lost it: door files: that device had this open and lost it"},
      {"not up yet", proxy::ErrDoorNotUpYet, "", {proxy::ErrDoorNotUpYet},
       "that device has not opened this yet"},
      {"no refusal word", plain, R"({"detail":"no tunnel to dev-2: the peer is offline"})", {},
       "no tunnel to dev-2: the peer is offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(d.mu);
      d.refuse = c.refuse;
    }
    if (!c.json.empty()) {
      auto a = ipctest::Exchange(d.path, "POST", "/door", R"({"device":"dev-2","door":"files"})");
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.body, c.json + "\n");
    }
    auto conn = OpenDoor(base::Background(), d.path, "dev-2", "files");
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Message(), c.text);
    for (const base::Error& e : c.is) EXPECT_TRUE(base::Is(conn.error(), e)) << e.Message();
    if (c.is.empty()) {
      EXPECT_FALSE(base::Is(conn.error(), proxy::ErrNotAdmitted));
      EXPECT_FALSE(base::Is(conn.error(), proxy::ErrDoorNotOffered));
    }
  }
  // A bad body never reaches the opener.
  auto a = ipctest::Exchange(d.path, "POST", "/door", R"({"device":"x","port":1})");
  EXPECT_EQ(a.status, 400);
}

// A hand-made daemon whose answers to the raw routes are fixed bytes, written at once.
struct RawDaemon {
  ipctest::TempDir dir;
  std::string path = Path(dir.path);
  std::shared_ptr<base::net::Listener> ln;
  base::TaskHandle task;
  explicit RawDaemon(std::string answer) {
    ln = *base::net::Listen("unix", path);
    task = base::Go("raw daemon", [l = ln, answer] {
      while (auto conn = l->Accept()) {
        // Read the request head and body, then answer in one write.
        std::string got;
        std::array<uint8_t, 4096> buf;
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = (*conn)->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<char*>(buf.data()), *n);
        }
        (void)(*conn)->Write(answer);
        (void)(*conn)->CloseWrite();
      }
    });
  }
  ~RawDaemon() {
    (void)ln->Close();
    task.Join();
  }
};

TEST(Door, BytesReadWithTheAnswerHeadAreKept) {
  RawDaemon d(std::string(kRawAnswer) + "EARLY BYTES");
  auto conn = OpenDoor(base::Background(), d.path, "dev", "files");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  std::string all;
  EXPECT_FALSE(base::ReadAll(**conn, &all));
  EXPECT_EQ(all, "EARLY BYTES");

  RawDaemon lane(std::string(kRawAnswer) + std::string(32, 'a') + "\n" +
                 std::string("\0\2hi", 4));
  auto in = OpenLaneIn(base::Background(), lane.path);
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(in->token, std::string(32, 'a'));
  std::vector<uint8_t> buf(100);
  auto frame = ReadLaneFrame(*in->conn, buf);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::string(frame->begin(), frame->end()), "hi");
}

TEST(Door, ClientErrorsOfTheRawRoutes) {
  struct Case {
    std::string name, answer;
    std::function<base::Error(const std::string&)> call;
    std::string text;
  };
  auto door = [](const std::string& p) { return OpenDoor(base::Background(), p, "d", "rd").error(); };
  auto in = [](const std::string& p) { return OpenLaneIn(base::Background(), p).error(); };
  std::vector<Case> cases = {
      {"older daemon", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", door,
       "the daemon answering is older than this binary"},
      {"unreadable refusal", "HTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\noops", door,
       "the daemon refused (409 Conflict) and the answer was unreadable: invalid character 'o' "
       "looking for beginning of value"},
      {"refusal without words", "HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}", door,
       "409 Conflict"},
      {"lane refused", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", in,
       "the daemon refused the lane: 500 Internal Server Error"},
      {"not a token", std::string(kRawAnswer) + "ABC\n", in,
       "the daemon handed over \"ABC\", which is not a lane token"},
      {"no token", std::string(kRawAnswer), in, "reading the lane token: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDaemon d(c.answer);
    EXPECT_EQ(c.call(d.path).Message(), c.text);
  }
}

TEST(Lanes, TheContextBoundsTheWholeRequest) {
  // A daemon that takes the connection and never answers.
  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  auto ln = *base::net::Listen("unix", path);
  std::vector<std::shared_ptr<base::net::Conn>> held;
  base::TaskHandle task = base::Go("silent daemon", [ln, &held] {
    while (auto conn = ln->Accept()) held.push_back(*conn);
  });
  base::VirtualClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3), clock);
  base::TaskHandle advance = base::Go("advance", [&clock] {
    if (clock.WaitForTimers(1, base::testwait::kPatience)) clock.Advance(std::chrono::seconds(3));
  });
  auto out = OpenLaneOut(ctx, path);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(base::Is(out.error(), base::kDeadlineExceeded)) << out.error().Message();
  cancel();
  advance.Join();
  (void)ln->Close();
  task.Join();
}

// The lane-out side runs in a second process: this test binary started again with the socket
// and token in its environment.
TEST(Lanes, FramesSentOutArriveInThroughLoopBackLanes) {
  if (const char* path = getenv("VANTREL_IPC_LANE_OUT")) {
    std::string token = getenv("VANTREL_IPC_LANE_TOKEN");
    auto out = OpenLaneOut(base::Background(), path);
    if (!out) _exit(3);
    std::vector<std::string> frames = {
        token + "first",
        token.substr(0, 31),                        // too short: dropped
        "0123456789ABCDEF0123456789abcdef" "caps",  // not a token: dropped
        token,                                      // an empty datagram
        std::string(32, 'f') + "nobody holds it",   // unknown token: counted
        token + std::string(kMaxLaneFrame - 32, 'z'),
    };
    for (const std::string& f : frames) {
      if (WriteLaneFrame(**out, Bytes(f))) _exit(4);
    }
    (void)(*out)->Close();
    _exit(0);
  }

  ipctest::TempDir dir;
  const std::string path = Path(dir.path);
  auto lanes = proxy::NewLanes();
  Options o = Base();
  o.lanes = lanes;
  auto stop = Serve(path, std::move(o));
  ASSERT_TRUE(stop.has_value());

  auto in = OpenLaneIn(base::Background(), path);
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  // Loop-back: what is sent out under the token comes straight back in.
  auto unbind = lanes->BindOut(in->token, [lanes, token = in->token](std::span<const uint8_t> dg) {
    lanes->DeliverIn(token, dg);
    return base::Error();
  });

  pid_t pid = ipctest::SpawnSelf(
      "Lanes.FramesSentOutArriveInThroughLoopBackLanes",
      {"VANTREL_IPC_LANE_OUT=" + path, "VANTREL_IPC_LANE_TOKEN=" + in->token});
  ASSERT_GT(pid, 0);
  std::vector<uint8_t> buf(kMaxLaneFrame);
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto frame = ReadLaneFrame(*in->conn, buf);
    ASSERT_TRUE(frame.has_value()) << frame.error().Message();
    got.emplace_back(frame->begin(), frame->end());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string(kMaxLaneFrame - 32, 'z'));
  EXPECT_EQ(lanes->OutUnknown(), 1u);

  // Closing the inbound client closes its lane: the token no longer receives.
  uint64_t unknown = lanes->InUnknown();
  ASSERT_FALSE(in->conn->Close());
  EXPECT_TRUE(base::testwait::Eventually([&] {
    lanes->DeliverIn(in->token, Bytes("late"));
    return lanes->InUnknown() > unknown;
  }));
  unbind();
  EXPECT_FALSE((*stop)());
}

}  // namespace
}  // namespace vantrel::ipc
