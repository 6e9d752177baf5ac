#include "internal/vanmcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/vanmcp/testutil_test.h"

namespace vantrel::vanmcp {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<Server> server(std::atomic<int>* fetches = nullptr) {
  auto s = std::make_shared<Server>();
  s->Version = "2.4.5";
  s->Fetch = [fetches](const base::Context&) -> base::Result<ipc::Snapshot> {
    if (fetches) ++*fetches;
    return accountSnapshot();
  };
  return s;
}

std::vector<std::string> serve(const std::shared_ptr<Server>& s, std::string input,
                               base::Error* err = nullptr) {
  Text in(std::move(input));
  auto out = std::make_shared<Lines>();
  base::Error e = s->Serve(base::Background(), in, out);
  if (err) *err = e;
  EXPECT_TRUE(out->WholeWrites());
  return out->All();
}

TEST(Serve, IdsComeBackAsSentAndNotificationsAreNotRun) {
  std::atomic<int> fetches = 0;
  auto s = server(&fetches);
  auto lines = serve(s,
                     "{\"jsonrpc\":\"2.0\",\"id\":1.50,\"method\":\"ping\"}\n"
                     "\n   \t \r\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\"}\r\n"
                     "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":"
                     "\"vantrel_whoami\"}}\n"
                     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                     "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}");
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ::testing::ElementsAre(R"({"jsonrpc":"2.0","id":"x","result":{}})",
                                            R"({"jsonrpc":"2.0","id":1.50,"result":{}})",
                                            R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  EXPECT_EQ(fetches, 0);
}

TEST(Serve, ErrorAnswers) {
  struct Case {
    std::string line;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"id\":1,\"method\":", -32700, "parse error: unexpected end of JSON input"},
      {"[1]", -32700,
       "parse error: json: cannot unmarshal array into Go value of type vanmcp.request"},
      {R"({"id":1,"method":"Ping"})", -32601, "method not found: Ping"},
      {R"({"id":1,"method":"resources/list"})", -32601, "method not found: resources/list"},
      {R"({"id":1,"method":"tools/call","params":{"name":"vantrel_nope"}})", -32602,
       "unknown tool: vantrel_nope"},
      {R"({"id":1,"method":"tools/call","params":{"name":7}})", -32602,
       "json: cannot unmarshal number into Go struct field .name of type string"},
      {R"({"id":1,"method":"tools/call","params":[]})", -32602, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto lines = serve(server(), c.line + "\n");
    ASSERT_EQ(lines.size(), 1u);
    auto v = parse(lines[0]);
    EXPECT_EQ(v["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(v["error"]["message"], c.message);
    }
    EXPECT_FALSE(v.contains("result"));
    if (c.code == -32700) {
      EXPECT_TRUE(v["id"].is_null());
    }
  }
}

TEST(Serve, Initialize) {
  struct Case {
    std::string params;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"("text")", "2025-06-18"},
  };
  for (const Case& c : cases) {
    auto lines = serve(server(), R"({"id":1,"method":"initialize","params":)" + c.params + "}\n");
    ASSERT_EQ(lines.size(), 1u);
    auto v = parse(lines[0]);
    EXPECT_EQ(v["result"]["protocolVersion"], c.chosen) << c.params;
    EXPECT_EQ(v["result"]["serverInfo"], (base::json::Json{{"name", "vantrel"}, {"version", "2.4.5"}}));
    EXPECT_EQ(v["result"]["capabilities"], (base::json::Json{{"tools", base::json::Json::object()}}));
    EXPECT_EQ(v["result"]["instructions"].get<std::string>().size(), 1665u);
  }
  // With a mailbox: the channel capability and the paragraph after a blank line.
  auto s = server();
  s->Box = "notes";
  auto lines = serve(s, "{\"id\":1,\"method\":\"initialize\"}\n");
  auto v = parse(lines.at(0));
  EXPECT_TRUE(v["result"]["capabilities"]["experimental"]["claude/channel"].is_object());
  const std::string text = v["result"]["instructions"];
  EXPECT_EQ(text.substr(0, 1667), instructions("") + "\n\n");
  EXPECT_THAT(text, HasSubstr("named notes. Other Claude"));
  EXPECT_THAT(lines[0], HasSubstr("\\u003cchannel source=\\\"vantrel\\\""));
  EXPECT_EQ(s->box(), "") << "Serve closes the mailbox on its way out";
}

TEST(Serve, ToolsListInOrderWithSchemas) {
  auto lines = serve(server(), "{\"id\":1,\"method\":\"tools/list\"}\n");
  auto v = parse(lines.at(0));
  std::vector<std::string> names;
  for (const auto& t : v["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("vantrel_whoami", "vantrel_devices", "vantrel_url",
                                            "vantrel_exec", "vantrel_watch", "vantrel_open",
                                            "vantrel_ls", "vantrel_send", "vantrel_fetch",
                                            "vantrel_message", "vantrel_screen", "vantrel_input"));
  const auto& tools = v["result"]["tools"];
  EXPECT_EQ(tools[0]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tools[9]["inputSchema"]["required"].dump(), R"(["device","to","text"])");
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["device"].dump(),
            R"({"description":"device name from vantrel_devices","type":"string"})");
  EXPECT_EQ(tools[10]["inputSchema"]["properties"]["crop"].dump(),
            R"({"description":"capture: [x, y, w, h] in full-size pixels","items":{"type":"integer"},"maxItems":4,"minItems":4,"type":"array"})");
  EXPECT_EQ(tools[11]["inputSchema"]["properties"]["op"]["enum"].size(), 8u);
  EXPECT_FALSE(tools[11]["inputSchema"]["properties"]["op"].contains("description"));
  for (const auto& t : tools) {
    EXPECT_EQ(t["description"].get<std::string>().find('\n'), std::string::npos);
  }
  // Keys in byte order, and '<' escaped, as the writer writes every map.
  EXPECT_THAT(lines[0], HasSubstr("(\\u003cdevice\\u003e.vantrel.internal)"));
  EXPECT_THAT(lines[0], HasSubstr(R"({"description":"This machine on the vantrel account)"));
}

TEST(Serve, ToolFailureIsAnIsErrorResult) {
  auto s = server();
  s->Fetch = [](const base::Context&) -> base::Result<ipc::Snapshot> {
    return base::Fail(base::NewError("no daemon is answering on this socket (/x)"));
  };
  auto lines = serve(s, R"({"id":7,"method":"tools/call","params":{"name":"vantrel_devices"}})"
                        "\n");
  EXPECT_EQ(lines.at(0),
            R"json({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"no daemon is answering on this socket (/x)","type":"text"}],"isError":true}})json");
  s->Fetch = nullptr;
  lines = serve(s, R"({"id":8,"method":"tools/call","params":{"name":"vantrel_whoami"}})");
  EXPECT_EQ(parse(lines.at(0))["result"]["content"][0]["text"], "no daemon to ask");
}

TEST(Serve, StaleNote) {
  struct Case {
    std::string mine, daemon;
    bool note;
  };
  const std::vector<Case> cases = {{"2.4.5", "2.5.0", true}, {"2.4.5", "2.4.5", false},
                                   {"dev", "2.5.0", false},  {"2.4.5", "dev", false},
                                   {"", "2.5.0", false},     {"2.4.5", "", false}};
  for (const Case& c : cases) {
    auto s = server();
    s->Version = c.mine;
    s->Fetch = [c](const base::Context&) -> base::Result<ipc::Snapshot> {
      ipc::Snapshot snap = accountSnapshot();
      snap.model.devices[2].version = c.daemon;
      return snap;
    };
    EXPECT_EQ(s->staleNote(), "") << "nothing before the first status read";
    auto lines = serve(s, R"({"id":1,"method":"tools/call","params":{"name":"vantrel_devices"}})"
                          "\n");
    std::string text = parse(lines.at(0))["result"]["content"][0]["text"];
    const std::string note = "\n⚠ this vantrel MCP server is version " + c.mine + " but vantrel " +
                             c.daemon +
                             " is installed now: tell the person to restart this Claude Code "
                             "session (/mcp reconnect is not enough) to get the new tools and "
                             "fixes.";
    EXPECT_EQ(text.ends_with(note), c.note) << c.mine << " " << c.daemon;
  }
}

TEST(Serve, LineLimits) {
  // The longest line passes; one byte more is answered with a parse error and skipped, and the
  // lines after it are served.
  std::string ok = R"({"id":1,"method":"ping","params":")";
  ok += std::string(kMaxLine - 1 - ok.size() - 2, 'a') + "\"}";
  base::Error err;
  auto lines = serve(server(), ok + "\n", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(lines.size(), 1u);
  std::string over = R"({"id":1,"method":"ping","params":")";
  over += std::string(kMaxLine - over.size() - 2, 'a') + "\"}";
  const std::string answered =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: the line is over 4194304 bytes"}})";
  for (const std::string& tail : {std::string("\n"), std::string(kMaxLine, 'b') + "\n"}) {
    lines = serve(server(), R"({"id":0,"method":"ping"})" "\n" + over + tail +
                                R"({"id":2,"method":"ping"})" "\n" + over,
                  &err);
    EXPECT_FALSE(err) << err.Message();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":0,"result":{}})");
    EXPECT_EQ(lines[1], answered);
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"result":{}})");
    EXPECT_EQ(lines[3], answered);  // the last line, cut off by the end of the input
  }
}

TEST(Serve, WriteBeforeServeIsRefused) {
  Server s;
  EXPECT_EQ(s.writeLine("{}").Message(), "the MCP client is not connected yet");
}

// A slow tool holds back neither ping nor the end: input ending while it runs still gets its
// answer before Serve returns.
TEST(Serve, SlowToolHoldsBackNothing) {
  auto s = server();
  auto release = std::make_shared<base::Signal>();
  s->Fetch = [release](const base::Context&) -> base::Result<ipc::Snapshot> {
    release->Wait();
    return accountSnapshot();
  };
  auto [client, srv] = base::net::Pipe();
  auto out = std::make_shared<Lines>();
  base::Error served;
  auto task = base::Go("serve", [&] { served = s->Serve(base::Background(), *srv, out); });
  ASSERT_FALSE(client->Write(R"({"id":1,"method":"tools/call","params":{"name":"vantrel_whoami"}})"
                             "\n"
                             R"({"id":2,"method":"ping"})"
                             "\n"));
  auto lines = out->Wait(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  (void)client->Close();
  EXPECT_FALSE(task.JoinFor(std::chrono::milliseconds(100)));
  release->Raise();
  task.Join();
  EXPECT_FALSE(served);
  lines = out->All();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("device: laptop"));
}

// A client that sends calls without end gets a bounded number running and waiting; the rest are
// answered busy at once, pings are answered meanwhile, and every call let in is answered.
TEST(Serve, CallsInFlightAreBounded) {
  auto s = server();
  auto release = std::make_shared<base::Signal>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  s->Fetch = [release, inside, most](const base::Context&) -> base::Result<ipc::Snapshot> {
    int now = ++*inside;
    for (int m = most->load(); now > m && !most->compare_exchange_weak(m, now);) {
    }
    release->Wait();
    --*inside;
    return accountSnapshot();
  };
  constexpr int kCalls = 2000;
  auto [client, srv] = base::net::Pipe();
  auto out = std::make_shared<Lines>();
  base::Error served;
  auto task = base::Go("serve", [&, srv = srv] { served = s->Serve(base::Background(), *srv, out); });
  std::string input;
  for (int i = 1; i <= kCalls; i++) {
    input += base::Sprintf(
        R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"vantrel_whoami"}})"
        "\n",
        i);
  }
  input += R"({"id":"last","method":"ping"})" "\n";
  auto writer = base::Go("client", [&, client = client] { (void)client->Write(input); });
  const size_t refused = kCalls - kMaxCallsRunning - kMaxCallsWaiting;
  auto lines = out->Wait(refused + 1, 20000);
  EXPECT_EQ(most->load(), kMaxCallsRunning);
  ASSERT_EQ(lines.size(), refused + 1);
  int busy = 0;
  for (const std::string& l : lines) {
    if (l.find(R"("error":{"code":-32000,"message":"the server is busy: )") != std::string::npos) {
      busy++;
    }
  }
  EXPECT_EQ(busy, static_cast<int>(refused));
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":"last","result":{}})");
  writer.Join();
  (void)client->Close();
  release->Raise();
  task.Join();
  EXPECT_FALSE(served);
  lines = out->All();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCalls + 1));
  int answered = 0;
  for (const std::string& l : lines) answered += l.find("device: laptop") != std::string::npos;
  EXPECT_EQ(answered, kMaxCallsRunning + static_cast<int>(kMaxCallsWaiting));
  EXPECT_LE(most->load(), kMaxCallsRunning);
}

// Text that is not UTF-8 (a device's name) goes out with U+FFFD in place of each bad byte.
TEST(Serve, InvalidUTF8IsReplacedNotLost) {
  auto s = server();
  s->Fetch = [](const base::Context&) -> base::Result<ipc::Snapshot> {
    ipc::Snapshot snap = accountSnapshot();
    snap.model.devices[2].name = "lap\xfftop";
    return snap;
  };
  auto lines = serve(s, R"({"id":1,"method":"tools/call","params":{"name":"vantrel_whoami"}})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("device: lap\\ufffdtop"));
}

}  // namespace
}  // namespace vantrel::vanmcp
