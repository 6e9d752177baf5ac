#include "cmd/daemon/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/golden_test.h"
#include "cmd/daemon/flags.h"

namespace vantrel::daemoncmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

std::string Help() {
  std::string out;
  printHelp([&](std::string_view t) { out += t; });
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandTableTest, HelpListsTheTwentyRowsInOneColumn) {
  const std::string help = Help();
  base::ExpectGoldenFile(VANTREL_DAEMON_TESTDATA, "help.txt", help);

  const std::vector<command> rows = commands();
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().name, "login");
  EXPECT_EQ(rows.front().blurb, "log this machine in to an account (needs root)");
  EXPECT_EQ(rows.back().name, "help");
  // Every blurb starts 2 + 37 + 2 characters from the left; "door" and its synopsis set the
  // width.
  const std::vector<std::string> lines = Lines(help);
  ASSERT_EQ(lines.size(), 2u + 1u + 20u + 1u + 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& line = lines[3 + i];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.substr(41), rows[i].blurb);
    EXPECT_EQ(line.substr(0, 2 + rows[i].name.size()), "  " + rows[i].name);
  }
  EXPECT_EQ(lines[3 + 17], "  door [--config <dir>] <device> <door>  " + rows[17].blurb);
  for (const command& hidden : hiddenCommands()) {
    EXPECT_THAT(help, ::testing::Not(HasSubstr("\n  " + hidden.name + " "))) << hidden.name;
  }
}

TEST(CommandTableTest, DispatchRunsTheFirstRowWithAHandler) {
  std::vector<std::string> ran;
  auto handler = [&](std::string tag) -> Handler {
    return [&ran, tag](const base::Context&, const Args& args) {
      std::string line = tag;
      for (const std::string& a : args) line += " " + a;
      ran.push_back(line);
      return tag == "bad" ? base::NewError("it failed") : base::Error();
    };
  };
  // "status" twice: the first row has no handler and is passed over. "tray" is hidden and comes
  // after the table.
  const std::vector<command> table = {{"status", "", "", nullptr},
                                      {"status", "", "", handler("status")},
                                      {"fail", "", "", handler("bad")},
                                      {"proxy-connect", "", "", nullptr}};
  const std::vector<command> hidden = {{"tray", "", "", handler("tray")},
                                       {"status", "", "", handler("hidden status")}};
  struct Case {
    Args args;
    bool handled;
    std::string ran;  // empty: nothing ran
    bool err = false;
    bool help = false;
  };
  const std::vector<Case> cases = {
      {{}, false, ""},
      {{"help"}, true, "", false, true},
      {{"--help", "status"}, true, "", false, true},
      {{"-h"}, true, "", false, true},
      {{"-help"}, false, ""},  // for the daemon's own flags
      {{"status", "-x", "y"}, true, "status -x y"},
      {{"Status"}, false, ""},
      {{"fail"}, true, "bad", true},
      {{"tray"}, true, "tray"},
      {{"proxy-connect"}, false, ""},
      {{"--config", "d", "status"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ran.clear();
    std::string help;
    Dispatched d = dispatchIn(table, hidden, c.args, [&](std::string_view t) { help += t; });
    EXPECT_EQ(d.handled, c.handled);
    EXPECT_EQ(static_cast<bool>(d.err), c.err);
    EXPECT_EQ(ran, c.ran.empty() ? Args{} : Args{c.ran});
    EXPECT_EQ(help, c.help ? Help() : "");
  }
}

TEST(CommandFlagsTest, UsageGivesSynopsisDescriptionAndListing) {
  CommandFlags cf = flagsFor("offer-files");
  std::string out;
  cf.fs->SetOutput([&](std::string_view t) { out += t; });
  base::Error err = cf.fs->Parse({"--help"});
  EXPECT_EQ(err.Message(), "flag: help requested");
  EXPECT_EQ(out,
            "usage: vantrel offer-files on|off [--yes] [--config <dir>]\n"
            "\n"
            "Let other devices on this account open files on this machine (offer_files, on by "
            "default). Turning it off ends the file pages they already have open here. This "
            "machine's own file mode is unaffected.\n"
            "\n"
            "  --config string\n"
            "    \tstate directory of the daemon to ask (default: per-user config directory)\n"
            "  --yes\n"
            "    \tturn off without asking\n");

  out.clear();
  CommandFlags plain = commandFlags("status", "", "Ask.");
  plain.fs->SetOutput([&](std::string_view t) { out += t; });
  err = plain.fs->Parse({"--nope"});
  EXPECT_EQ(err.Message(), "flag provided but not defined: -nope");
  EXPECT_THAT(out, ::testing::StartsWith("flag provided but not defined: -nope\n"
                                         "usage: vantrel status [--config <dir>]\n\nAsk.\n\n"));
  EXPECT_TRUE(plain.switches.empty());
  EXPECT_EQ(flagsFor("exit-to").switches.count("off"), 1u);
  // Every command with a handler slot that reads flags has its usage.
  std::set<std::string> named;
  for (const CommandUsage& u : commandUsages()) named.insert(u.name);
  EXPECT_EQ(named.size(), 15u);
}

TEST(CommandFlagsTest, ParseFlagsTakesPositionalsBetweenFlags) {
  struct Case {
    Args args;
    Args positional;
    std::string config;
    bool yes;
    std::string err = "";
  };
  const std::vector<Case> cases = {
      {{"off", "--yes"}, {"off"}, "", true},
      {{"--yes", "off"}, {"off"}, "", true},
      {{"a", "--config", "d", "b", "-yes=false", "c"}, {"a", "b", "c"}, "d", false},
      {{"--config=d", "--", "--yes", "x"}, {"--yes", "x"}, "d", false},
      {{"a", "--", "--", "--yes"}, {"a", "--"}, "", true},
      {{"-", "-yes"}, {"-"}, "", true},
      {{"a", "--nope"}, {}, "", false, "flag provided but not defined: -nope"},
      {{"a", "--config"}, {}, "", false, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandFlags cf = flagsFor("offer-sessions");
    cf.fs->SetOutput([](std::string_view) {});
    base::Result<Args> got = parseFlags(*cf.fs, c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(*cf.config, c.config);
    EXPECT_EQ(*cf.switches.at("yes"), c.yes);
  }
}

TEST(DaemonFlagsTest, TheFourteenFlagsInOrderWithKindsDefaultsAndHelp) {
  flag::FlagSet fs("vantrel", flag::ErrorHandling::kContinueOnError);
  DaemonFlags f;
  defineDaemonFlags(fs, &f, "this-host");
  std::vector<std::string> names;
  for (const flag::Flag* fl : fs.Flags()) names.push_back(fl->name);
  EXPECT_THAT(names, ElementsAre("config", "device-type", "name", "logout", "local-api",
                                 "local-api-port", "listen", "connect", "peer", "fake-fingerprint",
                                 "no-private-candidates", "force-relay", "proxy", "tun"));
  base::ExpectGoldenFile(VANTREL_DAEMON_TESTDATA, "daemon_flags.txt", fs.Defaults());
  EXPECT_EQ(f.device_type, "LINUX");
  EXPECT_EQ(f.name, "this-host");

  ASSERT_FALSE(fs.Parse({"-config", "d", "--name=n", "--logout", "-local-api-port", "9", "--listen",
                         "--connect", "--peer", "p", "--fake-fingerprint=fp",
                         "--no-private-candidates", "--force-relay", "--proxy", "8080:box",
                         "--tun=vantrel0", "--local-api", "--device-type", "X"}));
  EXPECT_EQ(f.config, "d");
  EXPECT_EQ(f.name, "n");
  EXPECT_TRUE(f.logout && f.listen && f.connect && f.no_private_candidates && f.force_relay &&
              f.local_api);
  EXPECT_EQ(f.local_api_port, 9);
  EXPECT_EQ(f.peer, "p");
  EXPECT_EQ(f.fake_fingerprint, "fp");
  EXPECT_EQ(f.proxy, "8080:box");
  EXPECT_EQ(f.tun, "vantrel0");
  EXPECT_EQ(f.device_type, "X");
  EXPECT_FALSE(hostname().empty());
}

TEST(DaemonFlagsTest, ConfigDirArgFindsTheFirstConfigBeforeAnyParsing) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, ""},
      {{"-config", "d"}, "d"},
      {{"--config", "d"}, "d"},
      {{"-config=d"}, "d"},
      {{"--config=d=e"}, "d=e"},
      {{"--config="}, ""},
      {{"--config"}, ""},
      {{"--name", "x", "--config", "a", "--config", "b"}, "a"},
      {{"status", "--config", "d"}, "d"},
      {{"--", "--config", "d"}, "d"},
      {{"---config", "d", "config", "e"}, ""},
      {{"--configs", "d", "-config", "e"}, "e"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(configDirArg(args), want) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace vantrel::daemoncmd
