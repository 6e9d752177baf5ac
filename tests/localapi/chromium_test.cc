// The loopback web API with a real browser: headless Chromium runs a page whose EventSource
// follows the event stream. Served from the API's own origin the page receives every change;
// served from another origin its stream is refused with 403.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/test_peer.h"
#include "base/json.h"
#include "internal/daemon/localapi/localapi.h"
#include "tests/localapi/event_page.h"

namespace vantrel::localapi {
namespace {

using browsertest::Directory;
using browsertest::OtherName;

const std::string kDriver = browsertest::Driver(VANTREL_SOURCE_DIR);

TEST(LocalAPIChromiumTest, PageFollowsTheEventStreamAndOtherOriginsAreRefused) {
  if (!std::filesystem::exists(browsertest::PlaywrightDir(VANTREL_SOURCE_DIR))) {
    GTEST_SKIP() << "playwright-core is not installed in tests/node (run scripts/setup)";
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (run scripts/setup)";
  }
  auto made = Server::New(base::Logger(), nullptr);
  ASSERT_TRUE(made);
  std::shared_ptr<Server> server = *made;
  Directory dir;
  server->Attach(dir.Joiner());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = server->Serve(ctx, 0);
  ASSERT_TRUE(served);
  struct Stop {
    base::CancelFunc cancel;
    std::function<void()> close;
    ~Stop() {
      cancel();
      close();
    }
  } stop{cancel, served->second};
  const std::string addr = served->first;
  const std::string url = server->URL();
  const std::string token = url.substr(url.find("token=") + 6);

  base::http::testing::Peer node;
  ASSERT_TRUE(node.Start({"node", kDriver, addr, token, "follow"}));
  auto next = [&]() -> std::optional<base::json::Json> {
    while (auto line = node.ReadLine(std::chrono::seconds(60))) {
      if (auto doc = base::json::Parse(*line)) return *doc;
    }
    return std::nullopt;
  };
  auto first = next();
  ASSERT_TRUE(first) << "the browser driver said nothing";
  if ((*first)["kind"] == "skip") GTEST_SKIP() << (*first)["why"].get<std::string>();
  ASSERT_EQ((*first)["kind"], "ready") << first->dump();

  // The page's first event is the model as it stands, then one per change.
  auto ev = next();
  ASSERT_TRUE(ev);
  ASSERT_EQ((*ev)["kind"], "state") << ev->dump();
  EXPECT_EQ(OtherName((*ev)["data"].get<std::string>()), "start");
  for (int i = 0; i < 3; ++i) {
    const std::string name = "change-" + std::to_string(i);
    dir.Rename(name);
    server->Changed();
    ev = next();
    ASSERT_TRUE(ev);
    ASSERT_EQ((*ev)["kind"], "state") << ev->dump();
    EXPECT_EQ(OtherName((*ev)["data"].get<std::string>()), name);
  }
  node.CloseStdin();
  EXPECT_EQ(node.Wait(), 0);

  // The same page from another origin: the stream is refused before the token is looked at.
  base::http::testing::Peer other;
  ASSERT_TRUE(other.Start({"node", kDriver, addr, token, "other"}));
  std::optional<base::json::Json> said;
  std::string heard;  // what the driver printed, for the failure message
  while (auto line = other.ReadLine(std::chrono::seconds(60))) {
    heard += *line + "\n";
    auto doc = base::json::Parse(*line);
    ASSERT_TRUE(doc) << *line;
    ASSERT_NE((*doc)["kind"], "state") << *line;
    ASSERT_NE((*doc)["kind"], "fail") << *line;
    if ((*doc)["kind"] == "other") {
      said = *doc;
      break;
    }
  }
  ASSERT_TRUE(said) << "the driver printed:\n" << heard;
  EXPECT_EQ((*said)["status"], 403) << said->dump();
  EXPECT_EQ(other.Wait(), 0);
}

}  // namespace
}  // namespace vantrel::localapi
