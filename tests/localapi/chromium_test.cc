// The loopback web API with a real browser: headless Chromium runs a page whose EventSource
// follows the event stream. Served from the API's own origin the page receives every change;
// served from another origin its stream is refused with 403. Alongside, the time from a change
// to its event in the page is printed next to the same time for a plain HTTP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/localapi/localapi.h"

namespace vantrel::localapi {
namespace {

const std::string kDriver = std::string(VANTREL_SOURCE_DIR) + "/tests/node/event_page.js";
constexpr int kRounds = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A directory with one other device whose name the test changes.
struct Directory {
  std::mutex mu;
  std::string name = "start";

  std::shared_ptr<const screen::Joiner> Joiner() {
    auto j = std::make_shared<screen::Joiner>();
    j->self_id = [] { return std::string("self"); };
    j->dir = [this](const base::Context&)
        -> base::Result<std::shared_ptr<const std::vector<client::Device>>> {
      auto list = std::make_shared<std::vector<client::Device>>(2);
      (*list)[0].device_id = "self";
      (*list)[0].name = "here";
      (*list)[1].device_id = "other";
      std::lock_guard lk(mu);
      (*list)[1].name = name;
      return list;
    };
    return j;
  }
};

// The name of the other device in a model's JSON, or "".
std::string OtherName(const std::string& blob) {
  auto doc = base::json::Parse(blob);
  if (!doc) return "";
  for (const auto& d : (*doc)["devices"]) {
    if (d["device_id"] == "other") return d["name"].get<std::string>();
  }
  return "";
}

struct Figures {
  std::vector<int64_t> ms;
  std::string Text() {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    return "median " + std::to_string(ms[ms.size() / 2]) + " ms, min " +
           std::to_string(ms.front()) + " ms, max " + std::to_string(ms.back()) + " ms";
  }
};

TEST(LocalAPIChromiumTest, PageFollowsTheEventStreamAndOtherOriginsAreRefused) {
  if (!std::filesystem::exists(std::string(VANTREL_SOURCE_DIR) +
                               "/tests/node/node_modules/playwright-core")) {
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
  const std::string addr = served->first;
  const std::string url = server->URL();
  const std::string token = url.substr(url.find("token=") + 6);

  base::http::testing::Peer node;
  ASSERT_TRUE(node.Start({"node", kDriver, addr, token, "follow"}));
  auto next = [&]() -> std::optional<base::json::Json> {
    while (auto line = node.ReadLine(std::chrono::seconds(60))) {
      auto doc = base::json::Parse(*line);
      if (doc) return *doc;
    }
    return std::nullopt;
  };
  auto first = next();
  ASSERT_TRUE(first) << "the browser driver said nothing";
  if ((*first)["kind"] == "skip") {
    cancel();
    served->second();
    GTEST_SKIP() << (*first)["why"].get<std::string>();
  }
  ASSERT_EQ((*first)["kind"], "ready") << first->dump();

  // The reference: a plain client on the same stream, stamping what it reads.
  std::mutex ref_mu;
  std::map<std::string, int64_t> ref_seen;
  base::http::Request req;
  req.url = *base::http::URL::Parse("http://" + addr + "/v1/events");
  req.header.Set("Authorization", "Bearer " + token);
  req.ctx = ctx;
  base::http::Client client;
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200);
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } reader;
  // Ends the stream (and the reader) on every way out.
  struct Stop {
    base::CancelFunc cancel;
    std::function<void()> close;
    ~Stop() {
      cancel();
      close();
    }
  } stop{cancel, served->second};
  reader.t = std::thread([&, body = resp->body] {
    std::string buf;
    char chunk[4096];
    while (auto n = body->Read(chunk, sizeof chunk)) {
      const int64_t at = NowMs();
      buf.append(chunk, *n);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        const size_t data = buf.find("data: ");
        if (data > end) continue;
        std::lock_guard lk(ref_mu);
        ref_seen.emplace(OtherName(buf.substr(data + 6, end - data - 6)), at);
      }
    }
  });

  // The page's first event is the model as it stands.
  auto ev = next();
  ASSERT_TRUE(ev);
  ASSERT_EQ((*ev)["kind"], "state") << ev->dump();
  EXPECT_EQ(OtherName((*ev)["data"].get<std::string>()), "start");

  Figures browser, plain;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "round-" + std::to_string(i);
    {
      std::lock_guard lk(dir.mu);
      dir.name = name;
    }
    const int64_t changed = NowMs();
    server->Changed();
    std::optional<base::json::Json> got;
    while ((got = next()) &&
           !((*got)["kind"] == "state" && OtherName((*got)["data"].get<std::string>()) == name)) {
      ASSERT_NE((*got)["kind"], "error") << got->dump();
    }
    ASSERT_TRUE(got) << "the page never saw " << name;
    browser.ms.push_back((*got)["t"].get<int64_t>() - changed);
    std::lock_guard lk(ref_mu);
    if (auto it = ref_seen.find(name); it != ref_seen.end())
      plain.ms.push_back(it->second - changed);
  }
  std::printf(
      "change to event, %d changes, settle time %lld ms included:\n  browser page: %s\n"
      "  plain client: %s\n",
      kRounds, static_cast<long long>(kSettle.count() / 1000000), browser.Text().c_str(),
      plain.Text().c_str());

  node.CloseStdin();
  EXPECT_EQ(node.Wait(), 0);

  // The same page from another origin: the stream is refused before the token is looked at.
  base::http::testing::Peer other;
  ASSERT_TRUE(other.Start({"node", kDriver, addr, token, "other"}));
  std::optional<base::json::Json> said;
  bool page_saw_error = false;
  while (auto line = other.ReadLine(std::chrono::seconds(60))) {
    auto doc = base::json::Parse(*line);
    ASSERT_TRUE(doc) << *line;
    ASSERT_NE((*doc)["kind"], "state") << *line;
    if ((*doc)["kind"] == "error") page_saw_error = true;
    if ((*doc)["kind"] == "other") {
      said = *doc;
      break;
    }
  }
  ASSERT_TRUE(said);
  EXPECT_EQ((*said)["status"], 403) << said->dump();
  EXPECT_EQ(other.Wait(), 0);
  (void)page_saw_error;  // the page's error event may come before or after the answer
}

}  // namespace
}  // namespace vantrel::localapi
