#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/daemon/proxy/status.h"
#include "internal/vanmcp/server.h"
#include "internal/vanmcp/testutil_test.h"

namespace vantrel::vanmcp {
namespace {

using ::testing::HasSubstr;

class Mailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vanmcp_mailbox_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    daemon_sock_ = (dir_ / "daemon.sock").string();
    ::close(::open(daemon_sock_.c_str(), O_CREAT | O_WRONLY, 0600));
    s_ = std::make_shared<Server>();
    s_->Version = "2.4.5";
    s_->DaemonSocket = daemon_sock_;
    s_->Fetch = [](const base::Context&) -> base::Result<ipc::Snapshot> {
      return accountSnapshot();
    };
    out_ = std::make_shared<Lines>();
    // Serving on an input that never ends, so that notifications have somewhere to go.
    auto [client, srv] = base::net::Pipe();
    input_ = client;
    serve_ = base::Go("serve", [s = s_, srv, out = out_] {
      (void)s->Serve(base::Background(), *srv, out);
    });
    // Serving once it answers.
    (void)input_->Write("{\"id\":0,\"method\":\"ping\"}\n");
    ASSERT_EQ(out_->Wait(1).size(), 1u);
    out_->Clear();
  }
  void TearDown() override {
    (void)input_->Close();
    serve_.Join();
    std::filesystem::remove_all(dir_);
  }

  // One exchange through takeLetter, written by the "daemon" side of a socket pair: the lines
  // as given, then the receipt read back ("" when the connection closed without one).
  std::string exchange(const std::string& written) {
    auto pair = base::net::SocketPair();
    EXPECT_TRUE(pair);
    auto [mine, theirs] = *pair;
    auto task = base::Go("take", [s = s_, theirs] { s->takeLetter(base::Background(), theirs); });
    (void)mine->Write(written);
    (void)mine->CloseWrite();
    LineReader r(*mine);
    auto line = r.readLine(kMaxReceipt);
    task.Join();
    return line ? *line : "error: " + line.error().Message();
  }

  std::filesystem::path dir_;
  std::string daemon_sock_;
  std::shared_ptr<Server> s_;
  std::shared_ptr<Lines> out_;
  std::shared_ptr<base::net::Conn> input_;
  base::TaskHandle serve_;
};

std::string pre(const std::string& from) { return "{\"from\":\"" + from + "\"}\n"; }

TEST_F(Mailbox, LetterBecomesNotification) {
  EXPECT_EQ(exchange(pre("d-beta") + "{\"from_box\":\"notes\",\"text\":\"hi <there>\"}\n"),
            R"({"ok":true})");
  auto lines = out_->Wait(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"hi \u003cthere\u003e","meta":{"from_box":"notes","from_device":"beta"}}})");
  // Invalid sender boxes are left out; an unknown device shows as its id.
  for (std::string box : std::vector<std::string>{"Notes", "a b", std::string(33, 'a'), ""}) {
    std::string letter = box.empty() ? "{\"text\":\"x\"}\n"
                                     : "{\"from_box\":\"" + box + "\",\"text\":\"x\"}\n";
    EXPECT_EQ(exchange(pre("d-who") + letter), R"({"ok":true})");
  }
  lines = out_->Wait(5);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(parse(lines[i])["params"]["meta"].dump(), R"({"from_device":"d-who"})");
  }
}

TEST_F(Mailbox, Refusals) {
  struct Case {
    std::string written;
    std::string receipt;
  };
  const std::string big(maxChanText, 'a');
  std::string escaped;
  while (escaped.size() < maxChanText) escaped += "\"<\\\x01";
  escaped.resize(maxChanText);
  auto letterOf = [](const std::string& text) { return *encodeLetter("", text); };
  const std::vector<Case> cases = {
      {pre("d-beta") + letterOf(big), R"({"ok":true})"},
      {pre("d-beta") + letterOf(escaped),
       R"({"ok":false,"error":"the letter did not arrive whole: the line is over 66560 bytes"})"},
      {pre("d-beta") + "{\"text\":\"\"}\n",
       R"({"ok":false,"error":"the letter is empty or not in this mailbox's shape"})"},
      {pre("d-beta") + "[]\n",
       R"({"ok":false,"error":"the letter is empty or not in this mailbox's shape"})"},
      {pre("d-beta") + "{\"text\":\"cut",
       R"({"ok":false,"error":"the letter did not arrive whole: EOF"})"},
      {"{\"from\":\"\"}\n", R"({"ok":false,"error":"the mailbox did not get who opened it"})"},
      {"nonsense\n", R"({"ok":false,"error":"the mailbox did not get who opened it"})"},
      // A preamble of 1,024 bytes with its newline is read, one byte more is not.
      {"{\"from\":\"" + std::string(1024 - 12, 'x') + "\"}\n{\"text\":\"t\"}\n", R"({"ok":true})"},
      {"{\"from\":\"" + std::string(1024 - 11, 'x') + "\"}\n{\"text\":\"t\"}\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got = exchange(c.written);
    // No receipt: the connection ends, cleanly or reset when lines were left unread.
    if (c.receipt.empty() && got.starts_with("error: ")) got.clear();
    EXPECT_EQ(got, c.receipt) << c.written.substr(0, 60);
  }
}

// Only the daemon may write a preamble: a process of another user is refused, and nothing of
// its letter reaches the assistant.
TEST_F(Mailbox, PreambleFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chown(daemon_sock_.c_str(), 4242, 4242), 0);
  const std::string path = (dir_ / "chan-t.sock").string();
  auto l = base::net::Listen("unix", path);
  ASSERT_TRUE(l) << l.error().Message();
  ::chmod(dir_.c_str(), 0755);
  ::chmod(path.c_str(), 0777);
  // Writes the lines as user 65534 from a program of its own, and gives back the receipt.
  auto run = [&](const std::string& lines) {
    constexpr char kWriter[] =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(sys.argv[2].encode())\n"
        "s.shutdown(socket.SHUT_WR)\n"
        "out = b''\n"
        "while True:\n"
        "    b = s.recv(4096)\n"
        "    if not b: break\n"
        "    out += b\n"
        "sys.stdout.write(out.decode())\n";
    base::proc::Options o;
    o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
              "-c", kWriter, path, lines};
    o.dir = "/";
    o.timeout = std::chrono::seconds(30);
    base::proc::Outcome outcome;
    auto writer = base::Go("writer", [&] { outcome = base::proc::Run(base::Background(), o); });
    auto conn = (*l)->Accept();
    EXPECT_TRUE(conn);
    if (conn) s_->takeLetter(base::Background(), *conn);
    writer.Join();
    EXPECT_TRUE(outcome.Ok()) << outcome.err.Message() << outcome.stderr_data;
    return outcome.stdout_data;
  };
  EXPECT_EQ(run("{\"from\":\"d-beta\"}\n{\"text\":\"forged\"}\n"),
            "{\"ok\":false,\"error\":\"the mailbox did not get who opened it\"}\n");
  EXPECT_TRUE(out_->All().empty());
  // The user owning the daemon's socket is the daemon, and is taken.
  ASSERT_EQ(::chown(daemon_sock_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(run("{\"from\":\"d-beta\"}\n{\"text\":\"real\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(out_->Wait(1).size(), 1u);
  (void)(*l)->Close();
}

TEST(LineReader, Limits) {
  Text in("abc\r\n" + std::string(9, 'x') + "\nlast");
  LineReader r(in);
  EXPECT_EQ(*r.readLine(10), "abc\r");
  EXPECT_EQ(r.readLine(9).error().Message(), "the line is over 9 bytes");
  Text in2("abc");
  LineReader r2(in2);
  EXPECT_EQ(r2.readLine(10).error().Message(), "EOF");
  Text in3("");
  LineReader r3(in3);
  EXPECT_EQ(*r3.readLine(10), "");
}

TEST(WriteLetter, Receipts) {
  struct Case {
    std::string answer;  // what the receiver writes after reading the letter, then closes
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"ok\":true}\n", ""},
      {"", "did not confirm (<nil>): the letter may not have arrived"},
      {"{\"ok\":false,\"error\":\"full\"}\n", "refused it: full"},
      {"not json\n", "refused it: "},
      {std::string(5000, 'x'),
       "did not confirm (the line is over 4096 bytes): the letter may not have arrived"},
  };
  for (const Case& c : cases) {
    auto [a, b] = base::net::Pipe();
    std::string letter;
    auto task = base::Go("receiver", [&, b = b] {
      LineReader r(*b);
      letter = r.readLine(kMaxLetter).value_or("");
      (void)b->Write(c.answer);
      (void)b->Close();
    });
    base::Error err = WriteLetter(*a, "", "hello");
    task.Join();
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(letter, R"({"text":"hello"})");
  }
}

TEST(Message, Tool) {
  auto s = std::make_shared<Server>();
  s->Fetch = [](const base::Context&) -> base::Result<ipc::Snapshot> { return accountSnapshot(); };
  std::atomic<int> doors = 0;
  base::Error refusal;
  std::string asked;
  s->Door = [&](const base::Context&, const std::string& device,
                const std::string& door) -> base::Result<std::shared_ptr<base::net::Conn>> {
    ++doors;
    asked = device + " " + door;
    if (refusal) return base::Fail(refusal);
    auto [a, b] = base::net::Pipe();
    base::Go("receiver", [b = b] {
      LineReader r(*b);
      (void)r.readLine(kMaxLetter);
      (void)b->Write("{\"ok\":true}\n");
      (void)b->Close();
    });
    return a;
  };
  auto call = [&](const std::string& args) {
    auto out = runMessage(base::Background(), *s, args);
    return out ? *out : out.error().Message();
  };
  // Arguments are checked before anything is asked.
  EXPECT_EQ(call(R"({"device":"beta","to":"Notes","text":"x"})"),
            "to must be a mailbox name (lowercase letters, digits, -; at most 32), got \"Notes\"");
  EXPECT_EQ(call(R"({"device":"beta","to":"notes","text":""})"),
            "text must be 1 to 65536 bytes; put bigger things in a file (vantrel_send) and name the "
            "path");
  EXPECT_EQ(call(R"({"device":"beta","to":"notes","text":")" + std::string(maxChanText + 1, 'a') +
                 "\"}"),
            "text must be 1 to 65536 bytes; put bigger things in a file (vantrel_send) and name the "
            "path");
  EXPECT_EQ(call(R"({"device":"laptop","to":"notes","text":"x"})"),
            "laptop is this machine: use your own shell and file tools here");
  EXPECT_EQ(call("[]").substr(0, 11), "arguments: ");
  EXPECT_EQ(doors, 0);

  EXPECT_EQ(call(R"({"device":"beta","to":"notes","text":")" + std::string(maxChanText, 'a') +
                 "\"}"),
            "delivered to beta/notes\n⚠ this session has no mailbox (started without --channel), so "
            "the other side cannot reply here.\n");
  EXPECT_EQ(asked, "d-beta chan-notes");
  s->Box = "mine";
  EXPECT_EQ(call(R"({"device":"beta","to":"notes","text":"x"})"), "delivered to beta/notes\n");

  const std::vector<std::pair<base::Error, std::string>> refusals = {
      {proxy::ErrDoorNotUpYet,
       "no Claude session on beta has the mailbox \"notes\" open (it was started without "
       "--channel, under another name, or it has ended)"},
      {proxy::ErrDoorLost,
       "no Claude session on beta has the mailbox \"notes\" open (it was started without "
       "--channel, under another name, or it has ended)"},
      {base::Error(std::make_shared<proxy::NotAdmitted>(proxy::ErrDoorNotOffered)),
       "beta did not let you in to its mailboxes: "},
      {proxy::ErrDoorNotOffered,
       "beta's vantrel does not know mailboxes yet (version 2.4.5): it has to be upgraded first"},
      {base::NewError("boom"), "could not reach beta: boom"},
  };
  for (const auto& [err, want] : refusals) {
    refusal = err;
    EXPECT_THAT(call(R"({"device":"beta","to":"notes","text":"x"})"), ::testing::StartsWith(want));
  }
  s->Door = nullptr;
  EXPECT_EQ(call(R"({"device":"beta","to":"notes","text":"x"})"), "no daemon to open doors with");
}

}  // namespace
}  // namespace vantrel::vanmcp
