#include "internal/daemon/filepage/filepage.h"

#include <vector>

#include "gtest/gtest.h"

namespace vantrel::filepage {
namespace {

TEST(PageURL, HostEscapedAndBracketed) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"nas", "http://nas.vantrel.internal:4321/"},
      {"nas.home", "http://nas.home.vantrel.internal:4321/"},
      {"Work-PC_2~", "http://Work-PC_2~.vantrel.internal:4321/"},
      {"fe80::1", "http://[fe80::1.vantrel.internal]:4321/"},
      {"my box", "http://my%20box.vantrel.internal:4321/"},
      {"a/b?c#d@e%f", "http://a%2Fb%3Fc%23d%40e%25f.vantrel.internal:4321/"},
      {"it's(1)+!$&*,;=<>\"", "http://it's(1)+!$&*,;=<>\".vantrel.internal:4321/"},
      {"노트북", "http://%EB%85%B8%ED%8A%B8%EB%B6%81.vantrel.internal:4321/"},
      {"", "http://.vantrel.internal:4321/"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PageURL(name), want) << name;
}

}  // namespace
}  // namespace vantrel::filepage
