// Inbound lanes as the app window opens them on the daemon's control socket: a token line of
// exactly 32 lower-case hexadecimal digits and a line feed, frames that came in the same read
// kept, every refusal closing the connection, and a real lane through the fake daemon.
#include <gtest/gtest.h>

#include <array>

#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/gui/daemon_testing.h"
#include "internal/gui/daemonlink.h"

namespace vantrel::gui {
namespace {

// A control socket that answers one take-over with these bytes, then reports whether the
// client closed its end.
class RawDaemon {
 public:
  explicit RawDaemon(std::string answer) {
    char tmpl[] = "/tmp/gui_lane_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/daemon.sock";
    ln_ = *base::net::Listen("unix", path_);
    task_ = base::Go("raw daemon", [this, answer] {
      auto conn = ln_->Accept();
      if (!conn) return;
      std::string got;
      std::array<uint8_t, 4096> buf;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->Read(buf);
        if (!n) return;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      request_ = got;
      (void)(*conn)->Write(answer);
      // The stream ends here; then read until the client lets go.
      (void)(*conn)->CloseWrite();
      while ((*conn)->Read(buf)) {
      }
      closed_ = true;
    });
  }
  ~RawDaemon() {
    (void)ln_->Close();
    task_.Join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  bool closedByClient() {
    task_.Join();
    return closed_;
  }
  const std::string& request() const { return request_; }

 private:
  std::string dir_, path_, request_;
  std::shared_ptr<base::net::Listener> ln_;
  base::TaskHandle task_;
  bool closed_ = false;
};

TEST(Lanes, OnlyAWholeLowerCaseTokenLineOpensALane) {
  const std::string head(ipc::kRawAnswer);
  const std::string good(32, 'a');
  struct Case {
    std::string name, after_head, token;  // token empty: refused
  };
  const std::vector<Case> cases = {
      {"upper case", "0123456789ABCDEF0123456789abcdef\n", ""},
      {"31 digits", std::string(31, 'a') + "\n", ""},
      {"33 digits", std::string(33, 'a') + "\n", ""},
      {"no line feed", good, ""},
      {"not hex", std::string(31, 'a') + "g\n", ""},
      {"good", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDaemon d(head + c.after_head);
    auto in = ipc::OpenLaneIn(base::Background(), d.path());
    if (c.token.empty()) {
      ASSERT_FALSE(in.has_value());
      EXPECT_TRUE(d.closedByClient());
      continue;
    }
    ASSERT_TRUE(in.has_value()) << in.error().Message();
    EXPECT_EQ(in->token, c.token);
    (void)in->conn->Close();
    EXPECT_TRUE(d.closedByClient());
    EXPECT_TRUE(d.request().starts_with("POST /lane/in HTTP/1.1\r\n")) << d.request();
  }
  {
    RawDaemon d(head + "ABC\n");
    EXPECT_EQ(ipc::OpenLaneIn(base::Background(), d.path()).error().Message(),
              "the daemon handed over \"ABC\", which is not a lane token");
  }
  // Frames that came with the token line are the lane's first.
  RawDaemon d(head + good + "\n" + std::string("\0\3one\0\3two", 10));
  auto in = ipc::OpenLaneIn(base::Background(), d.path());
  ASSERT_TRUE(in.has_value());
  std::vector<uint8_t> buf(64);
  for (const std::string want : {"one", "two"}) {
    auto frame = ipc::ReadLaneFrame(*in->conn, buf);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::string(frame->begin(), frame->end()), want);
  }
  (void)in->conn->Close();
}

TEST(Lanes, ALaneThroughTheDaemonAndNoneWithoutIt) {
  fakedaemon::Options o = testing::withUI();
  o.lanes = proxy::NewLanes();
  testing::FakeHome home(o);
  base::Result<std::string> path = sockPath();
  ASSERT_TRUE(path.has_value());
  auto in = ipc::OpenLaneIn(base::Background(), *path);
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  const std::string dg = "frame of a far device";
  o.lanes->DeliverIn(in->token, std::span(reinterpret_cast<const uint8_t*>(dg.data()), dg.size()));
  std::vector<uint8_t> buf(256);
  auto frame = ipc::ReadLaneFrame(*in->conn, buf);
  ASSERT_TRUE(frame.has_value()) << frame.error().Message();
  EXPECT_EQ(std::string(frame->begin(), frame->end()), dg);
  (void)in->conn->Close();

  home.Stop();
  EXPECT_TRUE(base::Is(ipc::OpenLaneIn(base::Background(), *path).error(), ipc::ErrNotRunning));
  // A daemon without lanes answers 404: an older daemon.
  testing::FakeHome old;
  EXPECT_TRUE(base::Is(ipc::OpenLaneIn(base::Background(), *sockPath()).error(),
                       ipc::ErrOutdatedDaemon));
}

}  // namespace
}  // namespace vantrel::gui
