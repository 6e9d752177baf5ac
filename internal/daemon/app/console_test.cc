// The readers of logind's seat file and of a session leader's environment.
#include "internal/daemon/app/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::app {
namespace {

using namespace std::string_literals;

TEST(SeatFileTest, TheActiveSessionAndItsUser) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uid_t>> want;
  };
  const std::vector<Case> cases = {
      {"# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 c1\n",
       std::pair<std::string, uid_t>{"c2", 1000}},
      {"ACTIVE_UID=0\nACTIVE=7", std::pair<std::string, uid_t>{"7", 0}},
      {"SESSIONS=\nUIDS=\n", std::nullopt},
      {"ACTIVE=\nACTIVE_UID=1000\n", std::nullopt},
      {"ACTIVE=c1\n", std::nullopt},
      {"ACTIVE=c1\nACTIVE_UID=-1\n", std::nullopt},
      {"ACTIVE=c1\nACTIVE_UID=99999999999\n", std::nullopt},
      {"ACTIVE=c1\nACTIVE_UID=10 \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ConsoleSession> got = ParseSeatFile(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->id, c.want->first);
      EXPECT_EQ(got->uid, c.want->second);
    }
  }
}

TEST(SessionEnvironmentTest, TheFirstOfEachKeyInTheOrderAsked) {
  const std::string block =
      "HOME=/home/a\0DISPLAY=:0\0XAUTHORITY=/x\0DISPLAY=:1\0DISPLAYX=no\0WAYLAND\0"
      "WAYLAND_DISPLAY=wayland-0"s;
  EXPECT_THAT(PickEnvironment(block, {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "DBUS"}),
              ::testing::ElementsAre("WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0", "XAUTHORITY=/x"));
  EXPECT_TRUE(PickEnvironment("", {"DISPLAY"}).empty());
}

}  // namespace
}  // namespace vantrel::app
