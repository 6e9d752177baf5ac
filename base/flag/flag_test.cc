#include "base/flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::flag {
namespace {

// A set with one flag of each kind, writing into a string.
struct Fixture {
  FlagSet fs{"prog", ErrorHandling::kContinueOnError};
  std::string out;
  std::string* name = fs.String("name", "dflt", "a name");
  bool* on = fs.Bool("on", false, "a switch");
  int* port = fs.Int("port", 7, "a port");
  Fixture() {
    fs.SetOutput([this](std::string_view t) { out += t; });
  }
};

struct Case {
  std::vector<std::string> args;
  std::string err;  // empty: parses
  std::string name = "dflt";
  bool on = false;
  int port = 7;
  std::vector<std::string> rest = {};
};

TEST(FlagSetTest, ReadsTheArgumentsAsTheRulesSay) {
  const std::vector<Case> cases = {
      // One dash or two, "=" or the next argument.
      {{"-name", "a"}, "", "a"},
      {{"--name", "a"}, "", "a"},
      {{"-name=a"}, "", "a"},
      {{"--name=a=b"}, "", "a=b"},
      {{"--name="}, "", ""},
      {{"--name", "-on"}, "", "-on"},  // a value may look like a flag
      {{"-port", "-3"}, "", "dflt", false, -3},
      {{"--port=+42"}, "", "dflt", false, 42},
      // A switch takes a value only after "=".
      {{"-on"}, "", "dflt", true},
      {{"--on=false"}, "", "dflt", false},
      {{"--on=T"}, "", "dflt", true},
      {{"-on", "false"}, "", "dflt", true, 7, {"false"}},
      // Flags end at the first positional, at "-" and after "--".
      {{"a", "-on"}, "", "dflt", false, 7, {"a", "-on"}},
      {{"-on", "-", "x"}, "", "dflt", true, 7, {"-", "x"}},
      {{"-on", "--", "-port", "1"}, "", "dflt", true, 7, {"-port", "1"}},
      {{"--"}, "", "dflt", false, 7, {}},
      // The last of a repeated flag wins.
      {{"-name", "a", "--name", "b"}, "", "b"},
      // Errors.
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on="}, "invalid boolean value \"\" for -on: parse error"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"-port", "+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"-port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-on", "--help=x"}, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Fixture f;
    base::Error err = f.fs.Parse(c.args);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err);
      // The message first (none for help), then the usage.
      const std::string usage = "Usage of prog:\n" + f.fs.Defaults();
      EXPECT_EQ(f.out, c.err == "flag: help requested" ? usage : c.err + "\n" + usage);
      EXPECT_EQ(base::Is(err, ErrHelp), c.err == "flag: help requested");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.on, c.on);
    EXPECT_EQ(*f.port, c.port);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, ParsingAgainResumesOnTheRest) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"-on", "word", "-port", "9", "more"}));
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"word", "-port", "9", "more"}));
  EXPECT_TRUE(f.fs.Set("on"));
  EXPECT_FALSE(f.fs.Set("port"));
  ASSERT_FALSE(f.fs.Parse({"-port", "9", "more"}));
  EXPECT_EQ(*f.port, 9);
  EXPECT_TRUE(f.fs.Set("port"));
  EXPECT_EQ(f.fs.Args(), std::vector<std::string>{"more"});
}

TEST(FlagSetTest, ListsEachFlagWithItsDefaultAndHelp) {
  FlagSet fs("prog", ErrorHandling::kContinueOnError);
  (void)fs.String("config", "", "where state goes");
  (void)fs.String("kind", "LINUX", "the kind");
  (void)fs.Bool("v", false, "talk more");
  (void)fs.Bool("x", true, "on by default");
  (void)fs.Int("port", 0, "a port\nover two lines");
  (void)fs.Int("tries", 3, "how often");
  EXPECT_EQ(fs.Defaults(),
            "  --config string\n"
            "    \twhere state goes\n"
            "  --kind string\n"
            "    \tthe kind (default \"LINUX\")\n"
            "  --v\ttalk more\n"
            "  --x\ton by default (default true)\n"
            "  --port int\n"
            "    \ta port\n"
            "    \tover two lines\n"
            "  --tries int\n"
            "    \thow often (default 3)\n");
  EXPECT_EQ(fs.Lookup("kind")->def_value, "LINUX");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
  ASSERT_EQ(fs.Flags().size(), 6u);
  EXPECT_EQ(fs.Flags()[4]->kind, Kind::kInt);
}

TEST(FlagSetTest, AUsageFunctionOfItsOwnReplacesTheListing) {
  FlagSet fs("", ErrorHandling::kContinueOnError);
  std::string out;
  fs.SetOutput([&](std::string_view t) { out += t; });
  (void)fs.Bool("b", false, "b");
  ASSERT_TRUE(fs.Parse({"-c"}));
  EXPECT_EQ(out, "flag provided but not defined: -c\nUsage:\n  --b\tb\n");
  out.clear();
  fs.Usage = [&] { fs.Write("mine\n"); };
  EXPECT_TRUE(base::Is(fs.Parse({"-help"}), ErrHelp));
  EXPECT_EQ(out, "mine\n");
}

TEST(FlagSetDeathTest, AnExitingSetEndsTheProcess) {
  auto parse = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::kExitOnError);
    (void)fs.Bool("b", false, "a switch");
    (void)fs.Parse(args);
    std::exit(5);  // reached only when the set did not end the process
  };
  EXPECT_EXIT(parse({"-nope"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -nope\nUsage of prog:\n  --b\ta switch\n");
  EXPECT_EXIT(parse({"-b", "--help"}), testing::ExitedWithCode(0), "Usage of prog:");
  EXPECT_EXIT(parse({"-b", "x"}), testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace vantrel::flag
