#include "internal/daemon/app/door_dial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/net/conn.h"
#include "base/sync.h"
#include "base/eventually_test.h"
#include "base/task.h"
#include "internal/daemon/app/doors_testutil.h"
#include "internal/daemon/diag/exchange.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// A door server standing in for the real ones: it accepts connections on its socket and reports
// the first line each one carries ("" when the connection ended before a line feed).
class StandIn {
 public:
  explicit StandIn(std::string path) : path_(std::move(path)) {
    auto l = base::net::Listen("unix", path_);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener_ = *l;
    task_ = base::Go("door stand-in", [l = listener_, lines = lines_] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        std::string line;
        uint8_t b = 0;
        while (line.size() < 4096) {
          auto n = (*c)->Read(std::span<uint8_t>(&b, 1));
          if (!n || *n == 0 || b == '\n') break;
          line.push_back(static_cast<char>(b));
        }
        (void)lines->TrySend(line);
        (void)(*c)->Close();
      }
    });
  }
  ~StandIn() { Stop(); }
  void Stop() {
    if (listener_) (void)listener_->Close();
    task_.Join();
  }
  const std::string& path() const { return path_; }
  // The first line of the next connection that carried any byte, waiting for it (liveness
  // checks connect and send nothing).
  std::optional<std::string> Line() {
    for (;;) {
      std::optional<std::string> got = RawLine();
      if (!got || !got->empty()) return got;
    }
  }
  // The same for the next connection, whatever it carried.
  std::optional<std::string> RawLine() {
    std::optional<std::string> got;
    base::Select({base::OnRecv(lines_, got), base::OnTimeout(base::testwait::kPatience)});
    return got;
  }

 private:
  std::string path_;
  std::shared_ptr<base::net::Listener> listener_;
  std::shared_ptr<base::Chan<std::string>> lines_ = base::MakeChan<std::string>(16);
  base::TaskHandle task_;
};

class DoorDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Socket paths must fit a socket address: a short folder of its own.
    char tmpl[] = "/tmp/doors-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    d_ = DoorsTestAccess::Make();
    d_->Diag = diag::Recorder::New(dir_, [] { return std::string("dev-b"); }, false);
    table_ = std::make_shared<sessreg::Table>(
        [this](const std::string& address) -> std::optional<uid_t> {
          if (auto it = lying_.find(address); it != lying_.end()) return it->second;
          return sessreg::DialAlive(address);
        },
        [] { return std::optional<uid_t>(getuid()); });
    DoorsTestAccess::SetTable(*d_, table_);
    doors_ = DoorsTestAccess::Doors(*d_);
  }
  void TearDown() override {
    servers_.clear();
    fs::remove_all(dir_);
  }

  StandIn& Serve(const std::string& name) {
    servers_.push_back(std::make_unique<StandIn>(dir_ + "/" + name));
    return *servers_.back();
  }
  void Register(const std::string& door, const std::string& path) {
    ASSERT_FALSE(table_->Register({.door = door, .address = path, .user = "someone"},
                                  {.uid = getuid(), .pid = getpid()}));
  }
  base::Result<std::shared_ptr<base::net::Conn>> Dial(const std::string& door,
                                                      const std::string& scope) {
    return doors_->Dial(base::Context(), door, "dev-a", scope);
  }

  std::string dir_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<sessreg::Table> table_;
  std::shared_ptr<proxy::Doors> doors_;
  std::map<std::string, uid_t> lying_;  // liveness answers that hide who really listens
  std::vector<std::unique_ptr<StandIn>> servers_;
};

TEST_F(DoorDialTest, ScopesOffersAndRegistrationsDecideWhereAStreamGoes) {
  StandIn& files = Serve("files.sock");
  StandIn& sess = Serve("sess.sock");
  StandIn& guest = Serve("sess.sock.guest");
  StandIn& chan = Serve("chan.sock");
  StandIn& rd = Serve("rd.sock");
  Register("files", files.path());
  Register("sess", sess.path());
  Register("chan-test", chan.path());
  Register("rd", rd.path());

  const std::string roots = R"({"roots":[{"path":"/srv/share","ro":true}]})";
  struct Case {
    std::string name;
    bool sessions, files, rd;  // the offers
    std::string door, scope;
    base::Error want_err;  // or else the server that answers and the first line it reads
    StandIn* server;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"files offer off although registered", true, false, true, "files", "",
       proxy::ErrDoorNotOffered, nullptr, ""},
      {"files without scope: the stream's own bytes first", false, true, false, "files", "", {},
       &files, "hello"},
      {"files with a folder scope: that scope's line first", false, true, false, "files", roots,
       {}, &files, roots},
      {"mailbox with every offer off: the caller's id first", false, false, false, "chan-test", "",
       {}, &chan, R"({"from":"dev-a"})"},
      {"guest reaches the guest socket with nothing before", true, false, false, "sess", "guest",
       {}, &guest, "hello"},
      {"sess with another scope", true, false, false, "sess", "admin", proxy::ErrNotAdmitted,
       nullptr, ""},
      {"rd with a scope is refused before its offer counts", false, false, true, "rd", "guest",
       proxy::ErrNotAdmitted, nullptr, ""},
      {"rd offered", false, false, true, "rd", "", {}, &rd, "hello"},
      {"a mailbox with a scope", true, true, true, "chan-test", "x", proxy::ErrNotAdmitted,
       nullptr, ""},
      {"a mailbox nobody registered", true, true, true, "chan-other", "", proxy::ErrDoorNotUpYet,
       nullptr, ""},
      {"an unknown door", true, true, true, "web", "", proxy::ErrDoorNotOffered, nullptr, ""},
      {"not a mailbox name", true, true, true, "chan-UP", "", proxy::ErrDoorNotOffered, nullptr,
       ""},
      {"resolve while this device does not offer itself as an exit", true, true, true, "resolve", "",
       proxy::ErrDoorNotOffered, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoorsTestAccess::Offers(*d_, c.sessions, c.files, c.rd);
    auto conn = Dial(c.door, c.scope);
    if (c.want_err) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::Is(conn.error(), c.want_err)) << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    // The server ends the connection after its first line: a write after a preamble may fail.
    (void)(*conn)->Write("hello\n");
    EXPECT_EQ(c.server->Line(), c.first);
    (void)(*conn)->Close();
  }
}

TEST_F(DoorDialTest, ServersThatAreGoneOrNeverCameAreToldApart) {
  DoorsTestAccess::Offers(*d_, true, true, true);
  auto none = Dial("files", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), proxy::ErrDoorNotUpYet)) << none.error().Message();

  StandIn& files = Serve("files.sock");
  Register("files", files.path());
  files.Stop();
  auto lost = Dial("files", "");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), proxy::ErrDoorLost)) << lost.error().Message();
}

TEST_F(DoorDialTest, ASocketThatChangedHandsGetsNoByteOfTheStream) {
  if (getuid() != 0) GTEST_SKIP() << "handing a socket to another user needs root";
  // The mailbox registered by user 4242; its server died and root's process now listens at the
  // same path. The table's liveness check still saw 4242 (the socket changed hands after it), so
  // only the check on the dialled connection stands between the stream and the wrong process.
  StandIn& chan = Serve("chan.sock");
  ASSERT_EQ(chown(chan.path().c_str(), 4242, 4242), 0);
  Register("chan-test", chan.path());
  lying_[chan.path()] = 4242;

  auto conn = Dial("chan-test", "");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), proxy::ErrDoorLost)) << conn.error().Message();
  EXPECT_EQ(chan.RawLine(), "") << "the caller's id reached another user's process";
}

TEST_F(DoorDialTest, AGuestSocketPathTooLongForASocketAddressIsNamedNotCut) {
  // 107 bytes fit a socket address; the guest suffix takes this one past that.
  std::string name = "s";
  name.resize(103 - dir_.size() - 1, 's');
  StandIn& sess = Serve(name);
  ASSERT_EQ(sess.path().size(), 103u);
  StandIn& cut = Serve(name + ".gue");  // where a cut path would land, 107 bytes
  (void)cut;
  Register("sess", sess.path());
  DoorsTestAccess::Offers(*d_, true, false, false);

  auto conn = Dial("sess", "guest");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find(sess.path() + ".guest"), std::string::npos)
      << conn.error().Message();
}

TEST_F(DoorDialTest, DiagAndSpeedAnswerWithEveryServerDownAndEveryOfferOff) {
  DoorsTestAccess::Offers(*d_, false, false, false);
  for (const std::string door : {"files", "sess", "rd"}) {
    auto c = Dial(door, "");
    ASSERT_FALSE(c) << door;
  }

  auto diag_conn = Dial("diag", "");
  ASSERT_TRUE(diag_conn) << diag_conn.error().Message();
  auto stream = std::make_shared<proxy::DirectStream>(*diag_conn);
  auto [reply, err] = diag::Fetch(base::Context(), stream, diag::Ask{}, [](const diag::Line&) {
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(reply.self, "dev-b");
  (void)stream->Close();

  auto speed_conn = Dial("speed", "");
  ASSERT_TRUE(speed_conn) << speed_conn.error().Message();
  diag::ProbeAsk ask;
  ask.dir = "down";
  ask.max_ms = 500;
  auto [result, perr] =
      diag::Probe(base::Context(), std::make_shared<proxy::DirectStream>(*speed_conn), ask);
  EXPECT_FALSE(perr) << perr.Message();
  EXPECT_GT(result.bytes, 0);

  // Without a door-server table only the in-process doors answer.
  remoteDoors bare(d_->Diag, nullptr, nullptr);
  auto files = bare.Dial(base::Context(), "files", "dev-a", "");
  ASSERT_FALSE(files);
  EXPECT_TRUE(base::Is(files.error(), proxy::ErrDoorNotOffered));
  auto diag_only = bare.Dial(base::Context(), "diag", "dev-a", "");
  ASSERT_TRUE(diag_only);
  (void)(*diag_only)->Close();
}

TEST(DoorStreams, BeforeServeADoorStreamIsRefusedWithItsSentence) {
  auto d = DoorsTestAccess::Make();
  auto s = d->openDoorStream(base::Context(), "dev-b", "diag");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "this daemon is not carrying connections yet");
  auto via_socket = DoorsTestAccess::ControlOptions(*d).open_door(base::Context(), "dev-b", "diag");
  ASSERT_FALSE(via_socket);
  EXPECT_TRUE(base::Is(via_socket.error(), ErrNotCarrying));
}

TEST(DoorStreams, TheSessionsOfferIsAbsentWithoutTheSessionServerBesideTheProgram) {
  char tmpl[] = "/tmp/doors-exe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string exe = dir + "/vantrel";
  EXPECT_FALSE(sessServerInstalledAt(exe));
  std::ofstream(dir + "/vantrel-sess") << "#!/bin/sh\n";
  EXPECT_TRUE(sessServerInstalledAt(exe));
  fs::remove_all(dir);

  // The test program has no session server beside it: the status leaves the offer out, even
  // with sessions offered.
  auto d = DoorsTestAccess::Make();
  DoorsTestAccess::Offers(*d, true, true, true);
  EXPECT_EQ(d->sessionsOffer(), std::nullopt);
  EXPECT_EQ(DoorsTestAccess::ControlOptions(*d).offering_sessions(), std::nullopt);
}

}  // namespace
}  // namespace vantrel::app
