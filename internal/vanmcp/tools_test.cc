#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/conn.h"
#include "internal/vanmcp/server.h"
#include "internal/vanmcp/testutil_test.h"

namespace vantrel::vanmcp {
namespace {

using ::testing::HasSubstr;

std::shared_ptr<Server> server(ipc::Snapshot snap = accountSnapshot()) {
  auto s = std::make_shared<Server>();
  s->Version = "2.4.5";
  s->Fetch = [snap](const base::Context&) -> base::Result<ipc::Snapshot> { return snap; };
  return s;
}

TEST(BoxName, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\work\\My Project_2", "my-project-2"},
      {"D:\\", "claude"},
      {"/", "claude"},
      {"", "claude"},
      {"/home/me/프로젝트", "claude"},
      {"/home/me/" + std::string(40, 'a'), std::string(32, 'a')},
      {"/home/me/vantrel/", "vantrel"},
      {"/srv/--Über  Café--", "ber-caf"},
      {"\\\\server\\share", "claude"},
      {"\\\\server\\share\\Docs", "docs"},
      {"/tmp/" + std::string(31, 'b') + "-x", std::string(31, 'b')},
      {"relative/dir.name", "dir-name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BoxName(in), want) << in;
}

TEST(LocalTools, OfferAndPathWords) {
  EXPECT_EQ(offerWords({"SESS", "RD", "EXIT"}), "exit,remote-desktop,sessions");
  EXPECT_EQ(offerWords({}), "-");
  EXPECT_EQ(offerWords({"NOPE", "sess"}), "-");
  EXPECT_EQ(offerWords({"FILES"}), "files");
  EXPECT_EQ(pathWord(""), "none yet (opens on first use)");
  EXPECT_EQ(pathWord("hairpin"), "lan (same router)");
  EXPECT_EQ(pathWord("vpn"), "blocked: another VPN on this machine has the way out");
  EXPECT_EQ(pathWord("relay"), "relay");
  EXPECT_EQ(Host("beta"), "beta.vantrel.internal");
}

TEST(LocalTools, Devices) {
  auto s = server();
  auto text = runDevices(base::Background(), *s, "");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "laptop\n  address: laptop.vantrel.internal\n  state: this machine\n  path: -\n"
            "  offers: files\n  version: 2.4.5\n"
            "Alpha\n  address: Alpha.vantrel.internal\n  state: online\n"
            "  path: lan (same router)\n  offers: -\n  version: 2.4.5\n"
            "beta\n  address: beta.vantrel.internal\n  state: online\n  path: p2p\n"
            "  offers: exit,remote-desktop,sessions\n  version: 2.4.5\n"
            "Aardvark\n  address: Aardvark.vantrel.internal\n  state: offline\n  path: -\n"
            "  offers: -\n  version: ?\n");
  ipc::Snapshot empty;
  empty.language = "en";
  text = runDevices(base::Background(), *server(empty), "");
  EXPECT_EQ(*text, "no devices: this machine is not on an account yet");
}

TEST(LocalTools, Whoami) {
  auto snap = accountSnapshot();
  auto text = runWhoami(base::Background(), *server(snap), "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "device: laptop\n"
            "address: laptop.vantrel.internal  (other devices on the account reach this machine "
            "by this name)\n"
            "proxy for programs: http://127.0.0.1:3128  (use it when vantrel.internal names do not "
            "resolve here)\n"
            "version: 2.4.5\n"
            "mailbox: none (start this MCP server with --channel to receive messages from other "
            "Claude sessions)\n");
  // Without proxy and version: three lines, four when networking is off (the warning last).
  snap.proxy_address.clear();
  snap.model.devices[2].version.clear();
  snap.engine_off = true;
  auto s = server(snap);
  s->NoBoxWhy = "this Claude Code was started without it";
  text = runWhoami(base::Background(), *s, "");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4);
  EXPECT_THAT(*text, HasSubstr("mailbox: none (this Claude Code was started without it)\n⚠ "
                               "networking is switched off"));
  s->Box = "notes";
  EXPECT_THAT(s->mailboxLine(), HasSubstr("mailbox: notes  (other Claude sessions on the account "
                                          "write here with vantrel_message device=<this device> "
                                          "to=notes)\n"));
  snap.model.devices.erase(snap.model.devices.begin() + 2);
  text = runWhoami(base::Background(), *server(snap), "");
  EXPECT_EQ(text.error().Message(),
            "the vantrel daemon here answered, but this machine is not on an account yet (log in "
            "with: vantrel login)");
}

TEST(LocalTools, URL) {
  struct Case {
    std::string args;
    std::string want;  // the first line, or the error
  };
  const std::vector<Case> cases = {
      {R"({"port":8080})", "http://laptop.vantrel.internal:8080/"},
      {R"({"port":"443","scheme":"HTTPS","path":"index.html"})",
       "https://laptop.vantrel.internal:443/index.html"},
      {R"({"port":1,"path":"/a?b=1"})", "http://laptop.vantrel.internal:1/a?b=1"},
      {R"({"port":0})", "port must be a number from 1 to 65535, got \"0\""},
      {R"({"port":65536})", "port must be a number from 1 to 65535, got \"65536\""},
      {R"({"port":"80a"})", "port must be a number from 1 to 65535, got \"80a\""},
      {R"({"port":8.5})", "port must be a number from 1 to 65535, got \"8.5\""},
      {R"({"path":"/"})", "port must be a number from 1 to 65535, got \"\""},
      {R"({"port":80,"scheme":"ftp"})", "scheme must be http or https, got \"ftp\""},
      {R"({"port":true})",
       "arguments: json: cannot unmarshal bool into Go struct field .port of type json.Number"},
      {"", "arguments: unexpected end of JSON input"},
  };
  auto s = server();
  for (const Case& c : cases) {
    auto text = runURL(base::Background(), *s, c.args);
    std::string got = text ? text->substr(0, text->find('\n')) : text.error().Message();
    EXPECT_EQ(got, c.want) << c.args;
  }
  // The listening check adds its warning but never stops the URL.
  s->Listening = [](const base::Context&, int) { return false; };
  auto text = runURL(base::Background(), *s, R"({"port":9})");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "http://laptop.vantrel.internal:9/\n"
            "The account's other devices open this; it arrives at this machine's localhost:9.\n"
            "⚠ nothing answers on localhost:9 here right now. Start the server first, or check "
            "the port.\n");
  // A name holding a colon is put in brackets.
  auto snap = accountSnapshot();
  snap.model.devices[2].name = "fe80::1";
  text = runURL(base::Background(), *server(snap), R"({"port":9})");
  EXPECT_EQ(text->substr(0, text->find('\n')), "http://[fe80::1.vantrel.internal]:9/");
}

TEST(LocalTools, DialLocal) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->LocalAddr().IPPort()->Port();
  EXPECT_TRUE(DialLocal(base::Background(), port));
  (void)(*l)->Close();
  EXPECT_FALSE(DialLocal(base::Background(), port));
}

TEST(FarDevice, Lookup) {
  struct Case {
    std::string name;
    std::string capability;
    std::string want;  // the id, or the error
  };
  const std::vector<Case> cases = {
      {"beta", "", "d-beta"},
      {" BETA.vantrel.internal. ", "", "d-beta"},
      {"alpha", "", "d-alpha"},
      {"d-alpha", "", "d-alpha"},
      {"beta.VANTREL.internal", "", "no device named \"beta.VANTREL.internal\" on this account "
                                    "(vantrel_devices lists them)"},
      {"  ", "", "device is required: a name from vantrel_devices"},
      {".vantrel.internal", "", "device is required: a name from vantrel_devices"},
      {"laptop", "", "laptop is this machine: use your own shell and file tools here"},
      {"aardvark", "", "Aardvark is offline"},
      {"beta", "SESS", "d-beta"},
      {"beta", "FILES",
       "beta does not offer files (offers: exit,remote-desktop,sessions): it is switched off "
       "there, or its version is older"},
  };
  auto s = server();
  for (const Case& c : cases) {
    auto d = s->farDevice(base::Background(), c.name, c.capability);
    EXPECT_EQ(d ? d->device_id : d.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::vanmcp
