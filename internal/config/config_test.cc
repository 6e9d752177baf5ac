#include "internal/config/config.h"

#include <string>

#include "gtest/gtest.h"
#include "internal/config/scoped_env_testing.h"

namespace vantrel::config {
namespace {

TEST(NamesTest, DeriveFromTheProductWord) {
  EXPECT_EQ(BinaryName("daemon"), "vantrel");
  EXPECT_EQ(BinaryName("files"), "vantrel-files");
  EXPECT_EQ(BinaryName("gui"), "vantrel-gui");
  EXPECT_EQ(ServiceName("daemon"), "vantrel");
  EXPECT_EQ(LogPrefix("daemon"), "vantrel: ");
  EXPECT_EQ(LogPrefix("rd"), "vantrel-rd: ");
  EXPECT_EQ(EnvVar("SERVER_URL"), "VANTREL_SERVER_URL");
}

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMachineRootForTesting("/tmp/machine-root/"); }
  void TearDown() override { SetMachineRootForTesting(""); }
};

TEST_F(DirsTest, MachineDirectoriesLiveUnderTheRoot) {
  EXPECT_EQ(StateDir("").value(), "/tmp/machine-root/var/lib/vantrel");
  EXPECT_EQ(RuntimeDir().value(), "/tmp/machine-root/run/vantrel");
  EXPECT_EQ(SocketDir("").value(), "/tmp/machine-root/run/vantrel");
  EXPECT_EQ(RunDir("").value(), "/tmp/machine-root/run/vantrel");
  EnvFileLocation env = EnvFile();
  EXPECT_TRUE(env.found);
  EXPECT_EQ(env.path, "/tmp/machine-root/etc/vantrel/vantrel.env");
}

TEST_F(DirsTest, ConfigOverrideMovesStateAndRunButNotTheEnvFile) {
  EXPECT_EQ(StateDir("/x/cfg").value(), "/x/cfg");
  EXPECT_EQ(RunDir("/x/cfg").value(), "/x/cfg/run");
  // The daemon and every client find the control socket in the run directory.
  EXPECT_EQ(SocketDir("/x/cfg").value(), "/x/cfg/run");
  EXPECT_EQ(SocketPath("/x/cfg").value(), "/x/cfg/run/daemon.sock");
  EXPECT_EQ(SocketPath("").value(), "/tmp/machine-root/run/vantrel/daemon.sock");
  auto too_long = SocketPath("/" + std::string(100, 'd'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().Message().find("at most 107 fit"), std::string::npos);
  EXPECT_EQ(UserDir("/x/user").value(), "/x/user");
  // The env file has no override: it stays with the machine.
  EXPECT_EQ(EnvFile().path, "/tmp/machine-root/etc/vantrel/vantrel.env");
}

TEST_F(DirsTest, UserDirFollowsXdgStateHomeThenHome) {
  {
    ScopedEnv xdg("XDG_STATE_HOME", "/tmp/xdg-state");
    ScopedEnv home("HOME", "/tmp/some-home");
    EXPECT_EQ(UserDir("").value(), "/tmp/xdg-state/vantrel");
    EXPECT_EQ(UserLogDir("").value(), "/tmp/xdg-state/vantrel");
  }
  {
    // A relative XDG_STATE_HOME is not a valid setting and is passed over.
    ScopedEnv xdg("XDG_STATE_HOME", "relative/state");
    ScopedEnv home("HOME", "/tmp/some-home");
    EXPECT_EQ(UserDir("").value(), "/tmp/some-home/.local/state/vantrel");
  }
  {
    ScopedEnv xdg("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", "/tmp/some-home/");
    EXPECT_EQ(UserDir("").value(), "/tmp/some-home/.local/state/vantrel");
  }
}

TEST(BuildTest, Description) {
  EXPECT_EQ(DescribeBuild({"abcdef0123456789", true, "g++ 12.2.0", "linux/amd64"}),
            "vantrel 2.4.5 (abcdef0-dirty, g++ 12.2.0, linux/amd64)");
  EXPECT_EQ(DescribeBuild({"abcdef0123456789", false, "g++ 12.2.0", "linux/amd64"}),
            "vantrel 2.4.5 (abcdef0, g++ 12.2.0, linux/amd64)");
  EXPECT_EQ(DescribeBuild({"", true, "g++ 12.2.0", "linux/amd64"}),
            "vantrel 2.4.5 (g++ 12.2.0, linux/amd64)");

  const std::string build = Build();
  EXPECT_EQ(build.rfind("vantrel 2.4.5 (", 0), 0u) << build;
  EXPECT_TRUE(build.ends_with(", linux/amd64)")) << build;
}

}  // namespace
}  // namespace vantrel::config
