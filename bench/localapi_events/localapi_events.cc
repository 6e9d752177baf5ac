// The time from a change in the daemon to its event in the app window's page: a headless
// Chromium page follows the loopback web API's event stream while the daemon's picture changes,
// and a plain HTTP client on the same stream is the reference. Both figures include the publish
// task's settle time (kSettle), which is what a change waits for by design.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/http/client.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "internal/daemon/localapi/localapi.h"
#include "tests/localapi/event_page.h"

using namespace vantrel;
using localapi::browsertest::OtherName;

namespace {

constexpr int kChanges = 50;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Summary(std::vector<int64_t> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  return std::to_string(ms.size()) + " events: median " + std::to_string(at(0.5)) + " ms, p90 " +
         std::to_string(at(0.9)) + " ms, min " + std::to_string(ms.front()) + " ms, max " +
         std::to_string(ms.back()) + " ms";
}

}  // namespace

int main() {
  const std::string source = VANTREL_SOURCE_DIR;
  if (!std::filesystem::exists(localapi::browsertest::PlaywrightDir(source))) {
    std::printf("skipped: playwright-core is not installed in tests/node (run scripts/setup)\n");
    return 0;
  }
  auto made = localapi::Server::New(base::Logger(), nullptr);
  if (!made) return 1;
  std::shared_ptr<localapi::Server> server = *made;
  localapi::browsertest::Directory dir;
  server->Attach(dir.Joiner());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto served = server->Serve(ctx, 0);
  if (!served) return 1;
  const std::string addr = served->first;
  const std::string url = server->URL();
  const std::string token = url.substr(url.find("token=") + 6);

  base::http::testing::Peer node;
  if (!node.Start({"node", localapi::browsertest::Driver(source), addr, token, "follow"})) return 1;
  auto next = [&]() -> std::optional<base::json::Json> {
    while (auto line = node.ReadLine(std::chrono::seconds(60))) {
      if (auto doc = base::json::Parse(*line)) return *doc;
    }
    return std::nullopt;
  };
  auto first = next();
  if (!first || (*first)["kind"] != "ready") {
    std::printf("skipped: %s\n", first ? first->dump().c_str() : "the driver said nothing");
    return 0;
  }
  if (auto ev = next(); !ev || (*ev)["kind"] != "state") return 1;

  // The reference client, stamping each event as it reads it.
  std::mutex mu;
  std::map<std::string, int64_t> plain_at;
  base::http::Request req;
  req.url = *base::http::URL::Parse("http://" + addr + "/v1/events");
  req.header.Set("Authorization", "Bearer " + token);
  req.ctx = ctx;
  base::http::Client client;
  auto resp = client.Do(std::move(req));
  if (!resp || resp->status != 200) return 1;
  std::thread reader([&, body = resp->body] {
    std::string buf;
    char chunk[4096];
    while (auto n = body->Read(chunk, sizeof chunk)) {
      const int64_t at = NowMs();
      buf.append(chunk, *n);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        const size_t data = buf.find("data: ");
        if (data > end) continue;
        std::lock_guard lk(mu);
        plain_at.emplace(OtherName(buf.substr(data + 6, end - data - 6)), at);
      }
    }
  });

  std::vector<int64_t> browser, plain;
  for (int i = 0; i < kChanges; ++i) {
    const std::string name = "change-" + std::to_string(i);
    dir.Rename(name);
    const int64_t changed = NowMs();
    server->Changed();
    std::optional<base::json::Json> ev;
    while ((ev = next()) &&
           !((*ev)["kind"] == "state" && OtherName((*ev)["data"].get<std::string>()) == name)) {
    }
    if (!ev) break;
    browser.push_back((*ev)["t"].get<int64_t>() - changed);
    // The plain client has it by now or within moments; wait for it so each round starts clean.
    for (int tries = 0; tries < 1000; ++tries) {
      {
        std::lock_guard lk(mu);
        if (auto it = plain_at.find(name); it != plain_at.end()) {
          plain.push_back(it->second - changed);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  node.CloseStdin();
  node.Wait();
  cancel();
  served->second();
  reader.join();

  std::printf(
      "change to event (settle time %lld ms included)\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(localapi::kSettle).count()));
  std::printf("  Chromium page (EventSource): %s\n", Summary(browser).c_str());
  std::printf("  plain HTTP client:           %s\n", Summary(plain).c_str());
  return 0;
}
