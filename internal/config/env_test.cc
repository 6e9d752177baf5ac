#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "base/error.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/config/config.h"
#include "internal/config/scoped_env_testing.h"

namespace vantrel::config {
namespace {

using ::testing::ElementsAre;
using Table = std::map<std::string, std::string>;

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("envfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vantrel.env").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteFile(const std::string& content) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(EnvFileTest, Parsing) {
  struct Case {
    const char* name;
    std::string content;
    Table want;
  };
  const Case cases[] = {
      {"plain", "A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"bom and crlf",
       "\xEF\xBB\xBF"
       "A=1\r\nB=2\r\n",
       {{"A", "1"}, {"B", "2"}}},
      {"bom only on the first line",
       "A=1\n\xEF\xBB\xBF"
       "B=2\n",
       {{"A", "1"},
        {"\xEF\xBB\xBF"
         "B",
         "2"}}},
      {"comments and blanks", "# note\n\n   # indented note\nA=1\n   \n", {{"A", "1"}}},
      {"no equals sign", "JUSTAWORD\nA=1\n", {{"A", "1"}}},
      {"split at the first equals", "A=b=c\n", {{"A", "b=c"}}},
      {"double quotes keep inner spaces", "A=\"  x y  \"\n", {{"A", "  x y  "}}},
      {"single quotes", "A='v'\n", {{"A", "v"}}},
      {"lone double quote", "A=\"\n", {{"A", "\""}}},
      {"mismatched quotes stay", "A=\"v'\n", {{"A", "\"v'"}}},
      {"empty quotes", "A=\"\"\n", {{"A", ""}}},
      {"hash after a value is kept", "A=v # note\n", {{"A", "v # note"}}},
      {"no export word handling", "export A=1\n", {{"export A", "1"}}},
      {"leading equals gives the empty key", "=v\n", {{"", "v"}}},
      {"later key wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"key case kept", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
      {"last line without line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    EXPECT_EQ(ReadEnvFile(path_), c.want) << c.name;
  }
}

TEST_F(EnvFileTest, OverlongLineEndsTheReading) {
  // A line of 65535 bytes fits with its line feed in 64 KiB; one more byte does not.
  const std::string fits = "A=" + std::string(65535 - 2, 'x');
  WriteFile("B=1\n" + fits + "\nC=3\n");
  Table got = ReadEnvFile(path_);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got["A"].size(), 65533u);

  WriteFile("B=1\n" + fits + "x\nC=3\n");
  EXPECT_EQ(ReadEnvFile(path_), (Table{{"B", "1"}}));

  // The same bound holds for a last line without a line feed.
  WriteFile("B=1\n" + fits);
  EXPECT_EQ(ReadEnvFile(path_).size(), 2u);
  WriteFile("B=1\n" + fits + "x");
  EXPECT_EQ(ReadEnvFile(path_), (Table{{"B", "1"}}));
}

// A FIFO, a device or an endless file must neither block the daemon's start nor keep it reading:
// what is not a regular file is not read at all, and reading ends after 1 MiB of short lines.
TEST_F(EnvFileTest, OnlyARegularFileIsReadAndOnlySoMuchOfIt) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  auto fifo = std::async(std::launch::async, [this] { return ReadEnvFile(path_); });
  if (fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let a reader stuck in open go, so that the test fails instead of hanging.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "reading a FIFO with no writer blocked";
  }
  EXPECT_TRUE(fifo.get().empty());
  EXPECT_TRUE(ReadEnvFile("/dev/zero").empty());
  EXPECT_TRUE(ReadEnvFile("/dev/urandom").empty());
  std::filesystem::remove(path_);

  // 1 MiB in lines of 8 bytes, then one more line past the bound.
  std::string content;
  while (content.size() < (1 << 20) - 8) content += "KEY=abc\n";
  WriteFile("FIRST=1\n" + content + "LAST=1\n");
  Table got = ReadEnvFile(path_);
  EXPECT_EQ(got["FIRST"], "1");
  EXPECT_FALSE(got.contains("LAST"));
}

TEST_F(EnvFileTest, MissingOrUnreadableFileIsEmpty) {
  EXPECT_TRUE(ReadEnvFile((dir_ / "absent.env").string()).empty());
  EXPECT_TRUE(ReadEnvFile(dir_.string()).empty());  // a directory
}

TEST_F(EnvFileTest, ProcessEnvironmentFirstThenFile) {
  WriteFile("VANTREL_SERVER_URL=https://from-file.example\nVANTREL_STUN_URL=stun:file:3478\n");
  ScopedEnv stun("VANTREL_STUN_URL", "stun:process:3478");
  {
    // Set but empty counts as unset and falls through to the file.
    ScopedEnv server("VANTREL_SERVER_URL", "");
    Getenv get = GetenvWithFile(path_, true);
    EXPECT_EQ(get("VANTREL_SERVER_URL"), "https://from-file.example");
    EXPECT_EQ(get("VANTREL_STUN_URL"), "stun:process:3478");
    EXPECT_EQ(get("VANTREL_UNKNOWN"), "");
  }
  {
    ScopedEnv server("VANTREL_SERVER_URL", nullptr);
    // Not found: the file is not read at all.
    Getenv get = GetenvWithFile(path_, false);
    EXPECT_EQ(get("VANTREL_SERVER_URL"), "");
    EXPECT_EQ(get("VANTREL_STUN_URL"), "stun:process:3478");
  }
}

TEST_F(EnvFileTest, LookupReadsTheFileOnce) {
  WriteFile("VANTREL_X_ONCE=first\n");
  ScopedEnv x("VANTREL_X_ONCE", nullptr);
  Getenv get = GetenvWithFile(path_, true);
  WriteFile("VANTREL_X_ONCE=second\n");
  EXPECT_EQ(get("VANTREL_X_ONCE"), "first");
  EXPECT_EQ(GetenvWithFile(path_, true)("VANTREL_X_ONCE"), "second");
}

TEST_F(EnvFileTest, DaemonGetenvReadsTheMachineEnvFile) {
  SetMachineRootForTesting(dir_.string());
  std::filesystem::create_directories(dir_ / "etc/vantrel");
  path_ = (dir_ / "etc/vantrel/vantrel.env").string();
  WriteFile("VANTREL_X_DAEMON=from-machine\n");
  ScopedEnv x("VANTREL_X_DAEMON", nullptr);
  EXPECT_EQ(DaemonGetenv()("VANTREL_X_DAEMON"), "from-machine");
  SetMachineRootForTesting("");
}

Getenv FromMap(Table vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

Table WithAddresses(Table extra) {
  extra.emplace("VANTREL_SERVER_URL", "https://ctl.example");
  extra.emplace("VANTREL_STUN_URL", "stun:stun.example:3478");
  return extra;
}

TEST(LoadDaemonEnvTest, Defaults) {
  auto env = LoadDaemonEnv(FromMap(WithAddresses({})));
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->server_url, "https://ctl.example");
  EXPECT_EQ(env->stun_url, "stun:stun.example:3478");
  EXPECT_TRUE(env->exclude_interfaces.empty());
  EXPECT_FALSE(env->ask_peer_to_dial);
  EXPECT_FALSE(env->renominate);
  EXPECT_TRUE(env->narrow_ice);
  EXPECT_EQ(env->relay_wait, base::Duration(0));
  EXPECT_EQ(env->max_binding_requests, 0);
}

TEST(LoadDaemonEnvTest, Variables) {
  auto env = LoadDaemonEnv(FromMap(WithAddresses({
      {"VANTREL_SERVER_URL", "  https://trimmed.example \t"},
      {"VANTREL_ICE_EXCLUDE_INTERFACES", " docker0, ,veth1 ,,lo"},
      {"VANTREL_ASK_PEER_TO_DIAL", " True "},
      {"VANTREL_ICE_RENOMINATION", "T"},
      {"VANTREL_ICE_NARROW", " OFF "},
      {"VANTREL_RELAY_WAIT", "1m30s"},
      {"VANTREL_ICE_MAX_BINDING_REQUESTS", "+1000"},
  })));
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(env->server_url, "https://trimmed.example");
  EXPECT_THAT(env->exclude_interfaces, ElementsAre("docker0", "veth1", "lo"));
  EXPECT_TRUE(env->ask_peer_to_dial);
  EXPECT_TRUE(env->renominate);
  EXPECT_FALSE(env->narrow_ice);
  EXPECT_EQ(env->relay_wait, std::chrono::seconds(90));
  EXPECT_EQ(env->max_binding_requests, 1000);
}

TEST(LoadDaemonEnvTest, ValueRules) {
  auto load = [](const char* var, const char* value) {
    auto env = LoadDaemonEnv(FromMap(WithAddresses({{var, value}})));
    EXPECT_TRUE(env.has_value()) << var << "=" << value;
    return env.value_or(DaemonEnv{});
  };
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(load("VANTREL_ASK_PEER_TO_DIAL", v).ask_peer_to_dial) << v;
  }
  for (const char* v : {"yes", "on", "tRUE", "2", "", "0"}) {
    EXPECT_FALSE(load("VANTREL_ICE_RENOMINATION", v).renominate) << v;
  }
  for (const char* v : {"0", "no", "No", "off", "FALSE"}) {
    EXPECT_FALSE(load("VANTREL_ICE_NARROW", v).narrow_ice) << v;
  }
  for (const char* v : {"", "1", "yes", "nope"}) {
    EXPECT_TRUE(load("VANTREL_ICE_NARROW", v).narrow_ice) << v;
  }

  struct Wait {
    const char* text;
    int64_t want_ns;
  };
  for (const Wait& w : std::initializer_list<Wait>{{"OFF", -1},
                                                   {"none", -1},
                                                   {"-3s", 0},
                                                   {"0", 0},
                                                   {"0s", 0},
                                                   {"soon", 0},
                                                   {"5", 0},
                                                   {"1500ms", 1'500'000'000},
                                                   {"1.5S", 1'500'000'000},
                                                   {"250us", 250'000},
                                                   {"250\xC2\xB5s", 250'000}}) {
    EXPECT_EQ(load("VANTREL_RELAY_WAIT", w.text).relay_wait.count(), w.want_ns) << w.text;
  }

  struct Max {
    const char* text;
    uint16_t want;
  };
  for (const Max& m : std::initializer_list<Max>{{"1000", 1000},
                                                 {"1001", 0},
                                                 {"0", 0},
                                                 {"1", 1},
                                                 {" 7 ", 7},
                                                 {"+7", 7},
                                                 {"-7", 0},
                                                 {"+-7", 0},
                                                 {"7x", 0},
                                                 {"99999999999999999999", 0}}) {
    EXPECT_EQ(load("VANTREL_ICE_MAX_BINDING_REQUESTS", m.text).max_binding_requests, m.want)
        << m.text;
  }
}

TEST(LoadDaemonEnvTest, Failures) {
  struct Case {
    Table vars;
    std::string want;
  };
  const Case cases[] = {
      {{}, "VANTREL_SERVER_URL is required"},
      {{{"VANTREL_SERVER_URL", "  "}, {"VANTREL_STUN_URL", "stun:x:1"}},
       "VANTREL_SERVER_URL is required"},
      {{{"VANTREL_SERVER_URL", "https://ctl.example"}}, "VANTREL_STUN_URL is required"},
      {{{"VANTREL_SERVER_URL", "ftp://ctl.example"}, {"VANTREL_STUN_URL", "stun:x:1"}},
       "VANTREL_SERVER_URL: url \"ftp://ctl.example\" uses unsupported scheme \"ftp\"; "
       "expected https or wss"},
      {{{"VANTREL_SERVER_URL", "https://ctl.example"}, {"VANTREL_STUN_URL", "turn:x:1"}},
       "VANTREL_STUN_URL: stun url \"turn:x:1\" must use the stun: or stuns: scheme"},
  };
  for (const Case& c : cases) {
    auto env = LoadDaemonEnv(FromMap(c.vars));
    ASSERT_FALSE(env.has_value()) << c.want;
    EXPECT_EQ(env.error().Message(), c.want);
  }

  // The server check's own error stays reachable under the variable's name.
  auto env = LoadDaemonEnv(
      FromMap({{"VANTREL_SERVER_URL", "http://10.0.0.5"}, {"VANTREL_STUN_URL", "stun:x:1"}}));
  ASSERT_FALSE(env.has_value());
  const ErrInsecureURL* insecure = base::As<ErrInsecureURL>(env.error());
  ASSERT_NE(insecure, nullptr);
  EXPECT_EQ(insecure->host, "10.0.0.5");
}

}  // namespace
}  // namespace vantrel::config
