// vantrel mcp as the process an assistant starts: JSON-RPC on its pipes against the fake daemon,
// the parent check through a python3 parent whose own arguments carry (or lack) the channels
// flag, and mailboxes between two servers with the fake daemon splicing their doors.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/json.h"
#include "cmd/daemon/piped_program_test.h"
#include "internal/doorsock/doorsock.h"
#include "tests/fakedaemon/fixture.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using base::testwait::Eventually;

// Starts its argv as the child of a python3 process whose own command line holds `parent`.
constexpr char kParent[] =
    "import subprocess, sys\n"
    "a = sys.argv\n"
    "sys.exit(subprocess.call(a[a.index('--run') + 1:]))\n";

class Mcp : public pipedtest::PipedProgram {
 public:
  // env: extra NAME=value entries; dir: the working folder.
  Mcp(const Args& args, const std::vector<std::string>& env, const std::string& dir,
      pipedtest::Output output = pipedtest::Output::kRead)
      : PipedProgram(args, env, dir, output) {}
  // The input is closed and the program given 20 s to end on its own.
  ~Mcp() override {
    CloseInput();
    if (Running()) (void)Wait(std::chrono::seconds(20));
  }
  // It may have ended before reading everything.
  void Write(const std::string& text) { (void)TryWrite(text); }

  // The answer to the request with this id (a JSON text), waiting for it.
  base::json::Json Answer(const std::string& id) {
    base::json::Json found;
    Eventually([&] {
      for (const std::string& line : Lines()) {
        auto v = base::json::Parse(line);
        if (v && v->contains("id") && (*v)["id"].dump() == id) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string Call(const std::string& id, const std::string& tool, const std::string& args) {
    Write("{\"jsonrpc\":\"2.0\",\"id\":" + id +
          ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" +
          args + "}}\n");
    auto v = Answer(id);
    if (!v.contains("result")) return "no answer";
    std::string text = v["result"]["content"][0]["text"];
    return v["result"].contains("isError") ? "error: " + text : text;
  }
  std::vector<std::string> Lines() {
    const std::string out = Out();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    return lines;
  }
  bool ErrHas(const std::string& want) {
    return Eventually([&] { return Err().find(want) != std::string::npos; });
  }
};

class McpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.err) << fake_.err.Message();
    char tmpl[] = "/tmp/mcpst_XXXXXX";
    state_ = mkdtemp(tmpl);
    work_ = state_ + "/My Work";
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(state_); }

  std::unique_ptr<Mcp> Start(const Args& flags, const Args& parent = {},
                             pipedtest::Output output = pipedtest::Output::kRead) {
    Args argv{VANTREL_BIN, "mcp", "--config", fake_.dir};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!parent.empty()) {
      Args wrapped{"python3", "-c", kParent};
      wrapped.insert(wrapped.end(), parent.begin(), parent.end());
      wrapped.push_back("--run");
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = wrapped;
    }
    return std::make_unique<Mcp>(argv, Args{"XDG_STATE_HOME=" + state_}, work_, output);
  }
  static Args Channels() { return {"--dangerously-load-development-channels", "server:vantrel"}; }

  static fakedaemon::Options FromNas() {
    fakedaemon::Options o;
    o.from = "dev-nas";
    return o;
  }
  fakedaemon::Fixture fake_{fakedaemon::SampleSnapshot(), FromNas()};
  std::string state_, work_;
};

TEST_F(McpProgram, RawJsonRpcOverPipes) {
  auto m = Start({});
  m->Write("{\"jsonrpc\":\"2.0\",\"id\":1.50,\"method\":\"ping\"}\n\n"
           "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\"}\n"
           "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
           "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"vantrel_url\"}}\n"
           "not json\n"
           "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"Ping\"}");
  m->CloseInput();
  EXPECT_EQ(m->Wait(), 0);
  auto lines = m->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         R"({"jsonrpc":"2.0","id":"x","result":{}})",
                         R"({"jsonrpc":"2.0","id":1.50,"result":{}})",
                         R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: Ping"}})",
                         R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid character 'o' in literal null (expecting 'u')"}})j",
                         R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  EXPECT_EQ(m->Err(), "");
}

// A line over the 4 MiB limit is answered with a parse error and skipped; the lines after it are
// served and the command ends with its input.
TEST_F(McpProgram, AnOverlongLineIsAnsweredAndTheServerGoesOn) {
  auto m = Start({});
  m->Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  m->Write(std::string(4 << 20, ' ') + "\n");
  m->Write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  m->CloseInput();
  EXPECT_EQ(m->Wait(), 0);
  const auto lines = m->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: the line is over 4194304 bytes"}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(m->Err(), "");
}

// The assistant stopped reading: an answer that cannot be written cancels its request and the
// server reads on to the end of its input; a parse error's answer that cannot be written ends the
// command with the write's error.
TEST_F(McpProgram, AClosedOutputEndsThroughTheWriteErrors) {
  {
    auto m = Start({}, {}, pipedtest::Output::kClosed);
    m->Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    m->CloseInput();
    EXPECT_EQ(m->Wait(), 0) << "-1 is a death by signal";
    EXPECT_EQ(m->Err(), "");
  }
  auto m = Start({}, {}, pipedtest::Output::kClosed);
  m->Write("not json\n");
  EXPECT_EQ(m->Wait(), 1) << "-1 is a death by signal";
  EXPECT_EQ(m->Err(), "vantrel: write: broken pipe\n");
}

TEST_F(McpProgram, UsageErrors) {
  for (const Args& flags : {Args{"--box"}, Args{"--config"}, Args{"--nope"}, Args{"x"}}) {
    Args argv{VANTREL_BIN, "mcp"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    Mcp m(argv, {"XDG_STATE_HOME=" + state_}, work_);
    EXPECT_EQ(m.Wait(), 1);
    EXPECT_EQ(m.Err(), "vantrel: usage: vantrel mcp [--config <dir>] [--channel [--box <name>]]\n");
    EXPECT_EQ(m.Out(), "");
  }
}

TEST_F(McpProgram, LocalToolsOverTheFakeDaemon) {
  auto m = Start({});
  EXPECT_EQ(m->Call("1", "vantrel_whoami", "{}"),
            "device: laptop\n"
            "address: laptop.vantrel.internal  (other devices on the account reach this machine by "
            "this name)\n"
            "mailbox: none (start this MCP server with --channel to receive messages from other "
            "Claude sessions)\n");
  EXPECT_THAT(m->Call("2", "vantrel_devices", "{}"),
              ::testing::StartsWith("laptop\n  address: laptop.vantrel.internal\n  state: this "
                                    "machine\n  path: -\n  offers: -\n  version: ?\nnas\n"));
  EXPECT_EQ(m->Call("3", "vantrel_url", R"({"port":"1"})"),
            "http://laptop.vantrel.internal:1/\nThe account's other devices open this; it arrives "
            "at this machine's localhost:1.\n⚠ nothing answers on localhost:1 here right now. "
            "Start the server first, or check the port.\n");
  // A newer program installed under this server: the note from then on.
  auto snap = fakedaemon::SampleSnapshot();
  snap.model.devices[0].version = "9.9.9";
  fake_.Snapshot(snap);
  EXPECT_THAT(m->Call("4", "vantrel_whoami", "{}"),
              HasSubstr("\n⚠ this vantrel MCP server is version 2.4.5 but vantrel 9.9.9 is "
                        "installed now"));
  // No daemon: the sentence of the command line.
  (void)fake_.daemon->Stop();
  EXPECT_EQ(m->Call("5", "vantrel_devices", "{}"),
            "error: no daemon is answering on this socket (" + fake_.dir + "/run/daemon.sock)" +
                "\n⚠ this vantrel MCP server is version 2.4.5 but vantrel 9.9.9 is installed "
                "now: tell the person to restart this Claude Code session (/mcp reconnect is not "
                "enough) to get the new tools and fixes.");
}

TEST_F(McpProgram, ParentCheck) {
  struct Case {
    Args parent;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"--dangerously-load-development-channels", "plugin:x", "server:anything"}, true},
      {{"--dangerously-load-development-channels=plugin:x  server:vantrel"}, true},
      {{"--dangerously-load-development-channels", "", "server:"}, true},
      {{"--dangerously-load-development-channels", "--other", "server:vantrel"}, false},
      {{"--dangerously-load-development-channels=plugin:x"}, false},
      {{"--other"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent[0] + (c.parent.size() > 1 ? " " + c.parent[1] : ""));
    auto m = Start({"--channel"}, c.parent);
    std::string who = m->Call("1", "vantrel_whoami", "{}");
    if (c.allowed) {
      EXPECT_THAT(who, HasSubstr("mailbox: my-work  ("));
      EXPECT_EQ(m->Err(), "");
    } else {
      const std::string why =
          "this Claude Code was started without --dangerously-load-development-channels "
          "server:vantrel, so it would drop letters silently";
      EXPECT_THAT(who, HasSubstr("mailbox: none (" + why + ")\n"));
      // The line goes to stderr before the answer goes to stdout, but each pipe has a reader
      // thread of its own here, so the answer can be read first.
      Eventually([&] { return m->Err().find('\n') != std::string::npos; });
      EXPECT_EQ(m->Err(), "vantrel mcp: no mailbox: " + why + "\n");
    }
  }
}

TEST_F(McpProgram, LettersBetweenTwoSessions) {
  auto a = Start({"--box", "alpha"}, Channels());
  auto b = Start({"--channel"}, Channels());
  a->Write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
  EXPECT_TRUE(a->Answer("0")["result"]["capabilities"]["experimental"].contains("claude/channel"));
  EXPECT_THAT(b->Call("0", "vantrel_whoami", "{}"), HasSubstr("mailbox: my-work  ("));
  // The fake daemon stamps the letter as coming from nas, as the real one stamps the tunnel's
  // device.
  EXPECT_EQ(a->Call("1", "vantrel_message", R"({"device":"nas","to":"my-work","text":"hello <b>"})"),
            "delivered to nas/my-work\n");
  ASSERT_TRUE(Eventually([&] { return b->Out().find("notifications/claude/channel") !=
                                      std::string::npos; }));
  EXPECT_THAT(b->Out(), HasSubstr(R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"hello \u003cb\u003e","meta":{"from_box":"alpha","from_device":"nas"}}})"
                                  "\n"));
  EXPECT_EQ(a->Call("2", "vantrel_message", R"({"device":"nas","to":"nobody","text":"x"})"),
            "error: no Claude session on nas has the mailbox \"nobody\" open (it was started "
            "without --channel, under another name, or it has ended)");
  // A second session in the same folder takes the next name.
  auto c = Start({"--channel"}, Channels());
  EXPECT_THAT(c->Call("0", "vantrel_whoami", "{}"), HasSubstr("mailbox: my-work-2  ("));
  // Calls recorded: the three registrations.
  int registrations = 0;
  for (const auto& call : fake_.daemon->Calls()) registrations += call.route == "/session-server";
  EXPECT_EQ(registrations, 3);
}

TEST_F(McpProgram, MailboxNames) {
  // With base..base-9 held by other sessions the tenth fails; a 31-byte base's second name is
  // cut to 30 bytes first.
  const std::string base31(31, 'q');
  std::vector<std::shared_ptr<base::net::Listener>> held;
  for (const std::string& name : {std::string("my-work"), base31}) {
    for (int n = 1; n <= (name == base31 ? 1 : 9); ++n) {
      std::string box = n == 1 ? name : name + "-" + std::to_string(n);
      auto path = doorsock::Path(state_ + "/vantrel", "chan-" + box + ".sock");
      ASSERT_TRUE(path);
      auto l = doorsock::Claim(*path);
      ASSERT_TRUE(l) << l.error().Message();
      held.push_back(*l);
    }
  }
  auto full = Start({"--channel"}, Channels());
  EXPECT_THAT(full->Call("0", "vantrel_whoami", "{}"),
              HasSubstr("mailbox: none (start this MCP server with --channel"));
  EXPECT_EQ(full->Err(), "vantrel mcp: no mailbox: mailboxes my-work to my-work-9 are all open "
                         "in other sessions\n");
  auto cut = Start({"--box", base31}, Channels());
  EXPECT_THAT(cut->Call("0", "vantrel_whoami", "{}"),
              HasSubstr("mailbox: " + std::string(30, 'q') + "-2  ("));
  auto bad = Start({"--box", "Bad"}, Channels());
  EXPECT_TRUE(bad->ErrHas(
      "vantrel mcp: no mailbox: \"Bad\" cannot be a mailbox name (lowercase letters, digits, -; "
      "at most 32)\n"));
  for (auto& l : held) (void)l->Close();
}

TEST_F(McpProgram, MailboxComesBackWithTheDaemon) {
  auto m = Start({"--box", "back"}, Channels());
  EXPECT_THAT(m->Call("0", "vantrel_whoami", "{}"), HasSubstr("mailbox: back  ("));
  ASSERT_TRUE(Eventually([&] { return fake_.daemon->Watchers() == 1; }));
  (void)fake_.daemon->Stop();
  ASSERT_TRUE(m->ErrHas("vantrel mcp: lost the daemon ("));
  EXPECT_THAT(m->Err(), HasSubstr("); the mailbox comes back when it does\n"));
  m->Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
  EXPECT_FALSE(m->Answer("1")["result"]["capabilities"].contains("experimental"));
  ASSERT_TRUE(m->ErrHas("vantrel mcp: mailbox not back yet: "));
  fakedaemon::Options o = FromNas();
  o.config_dir = fake_.dir;
  o.snapshot_file = fake_.snapshot_file;
  auto again = fakedaemon::Daemon::Start(o);
  ASSERT_TRUE(again);
  fake_.daemon = *again;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->ErrHas("vantrel mcp: mailbox back is open again\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  m->Write(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})" "\n");
  EXPECT_TRUE(m->Answer("2")["result"]["capabilities"].contains("experimental"));
  // The same failure twice is written once.
  const std::string err = m->Err();
  size_t first = err.find("mailbox not back yet");
  EXPECT_EQ(err.find("mailbox not back yet", first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace vantrel
