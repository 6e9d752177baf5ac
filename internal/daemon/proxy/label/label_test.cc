#include "internal/daemon/proxy/label/label.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vantrel::proxy {
namespace {

TEST(Label, TargetTextForm) {
  EXPECT_EQ((Target{"127.0.0.1", 8080}).String(), "127.0.0.1:8080");
  EXPECT_EQ((Target{"::1", 22}).String(), "[::1]:22");
  EXPECT_EQ((Target{"nas", 80}).Label(), "tcp1:nas:80");
  EXPECT_EQ(DoorLabel("files"), "door1:files");
  EXPECT_EQ(DoorLabel("sess/0123456789abcdef0123456789abcdef"),
            "door1:sess/0123456789abcdef0123456789abcdef");
}

TEST(Label, ParseAcceptsTheForwardRequests) {
  const std::string lane = "0123456789abcdef0123456789abcdef";
  const std::string door40(40, 'a');
  const std::string long_host(255 - 5 - 3, 'h');  // "tcp1:" + host + ":22" is 255 bytes
  struct Case {
    std::string label;
    Ask want;
  };
  const std::vector<Case> cases = {
      {"tcp1:[::1]:22", Ask{.target = {"::1", 22}}},
      {"tcp1:127.0.0.1:8080", Ask{.target = {"127.0.0.1", 8080}}},
      {"tcp1:nas:65535", Ask{.target = {"nas", 65535}}},
      {"tcp1:nas:1", Ask{.target = {"nas", 1}}},
      {"tcp1:" + long_host + ":22", Ask{.target = {long_host, 22}}},
      {"door1:files", Ask{.door = "files"}},
      {"door1:chan-my-box-2", Ask{.door = "chan-my-box-2"}},
      {"door1:" + door40, Ask{.door = door40}},
      {"door1:sess/" + lane, Ask{.door = "sess", .lane = lane}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseLabel(c.label);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    if (c.label.starts_with("tcp1:")) {
      EXPECT_EQ(got->target.Label(), c.label);
    }
  }
}

TEST(Label, ParseRefusesWithTheExactText) {
  const std::string lane = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string label;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tcp1:" + std::string(248, 'h') + ":22",
       "channel label is 256 bytes; refusing anything over 255"},
      {"door1:" + std::string(250, 'A'), "channel label is 256 bytes; refusing anything over 255"},
      {"door1:", "channel label asks for a door with no name"},
      {"door1:/" + lane, "channel label asks for a door with no name"},
      {"door1:" + std::string(41, 'a'), "door name is 41 bytes; refusing anything over 40"},
      {"door1:Files", R"(door name "Files" has a character that no door of ours has)"},
      {"door1:my.door", R"(door name "my.door" has a character that no door of ours has)"},
      {"door1:my door", R"(door name "my door" has a character that no door of ours has)"},
      {"door1:sess/", R"(door "sess" carries a lane token that cannot be one of ours)"},
      {"door1:sess/" + lane.substr(1), R"(door "sess" carries a lane token that cannot be one of ours)"},
      {"door1:sess/" + lane + "0", R"(door "sess" carries a lane token that cannot be one of ours)"},
      {"door1:sess/0123456789ABCDEF0123456789abcdef",
       R"(door "sess" carries a lane token that cannot be one of ours)"},
      {"door1:sess/" + lane + "/x", R"(door "sess" carries a lane token that cannot be one of ours)"},
      {"tcp1:::1:22", R"("::1:22" is not host:port: address ::1:22: too many colons in address)"},
      {"tcp1:nas", R"("nas" is not host:port: address nas: missing port in address)"},
      {"tcp1::22", R"(":22" has no host)"},
      {"tcp1:[]:22", R"("[]:22" has no host)"},
      {"tcp1:nas:0", R"("nas:0": port 0 is outside 1-65535)"},
      {"tcp1:nas:65536", R"("nas:65536": port 65536 is outside 1-65535)"},
      {"tcp1:nas:-1", R"("nas:-1": port -1 is outside 1-65535)"},
      {"tcp1:nas:http", R"("nas:http": port "http" is not a number)"},
      {"tcp1:nas:", R"("nas:": port "" is not a number)"},
      {"udp1:", R"(channel label "udp1:" names neither an address nor a door)"},
      {"TCP1:nas:22", R"(channel label "TCP1:nas:22" names neither an address nor a door)"},
      {"vantrel", R"(channel label "vantrel" names neither an address nor a door)"},
      {"", R"(channel label "" names neither an address nor a door)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseLabel(c.label);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Label, ForwardLabelsAndLaneTokens) {
  for (std::string_view l : {"tcp1:", "tcp1:x:1", "door1:", "door1:files", "udp1:"}) {
    EXPECT_TRUE(IsForwardLabel(l)) << l;
  }
  for (std::string_view l : {"vantrel", "udp1:x", "udp1", "TCP1:x:1", "", "door1"}) {
    EXPECT_FALSE(IsForwardLabel(l)) << l;
  }
  EXPECT_TRUE(ValidLaneToken("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(ValidLaneToken("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(ValidLaneToken("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(ValidLaneToken("0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(ValidLaneToken("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(ValidLaneToken(""));
}

}  // namespace
}  // namespace vantrel::proxy
