// The file pages with a real browser: headless Chromium lists a shared folder (its rows read
// through the DOM, a link to /etc shown as not shared), follows the redirects and refusals, sends
// a file through the plain form, downloads a ticked file, and sends two more through the page's
// script: one paused and resumed with its button, one whose connection the test cuts mid-send.
// Every file lands whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/http/server.h"
#include "base/http/test_peer.h"
#include "base/json.h"
#include "base/random.h"
#include "base/task.h"
#include "internal/fileshost/pages.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::fileshost {
namespace {

namespace http = base::http;
using Json = base::json::Json;
using localfs::testing::MakeDir;
using localfs::testing::MakeLink;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

constexpr uint64_t kHoldAt = 1 << 20;

// Holds the body of one PATCH once kHoldAt of its bytes have gone through, until released.
struct PatchGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;    // the next PATCH is held
  bool reached = false;  // a held PATCH is waiting
  bool open = false;

  void Arm() {
    std::lock_guard lk(mu);
    armed = true;
    reached = false;
    open = false;
  }
  bool Claim() {
    std::lock_guard lk(mu);
    return std::exchange(armed, false);
  }
  bool WaitReached() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(90), [&] { return reached; });
  }
  void Release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class HeldBody final : public base::Reader {
 public:
  HeldBody(std::shared_ptr<base::Reader> inner, PatchGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (passed_ >= kHoldAt) {
      std::unique_lock lk(gate_.mu);
      gate_.reached = true;
      gate_.cv.notify_all();
      gate_.cv.wait(lk, [&] { return gate_.open; });
    }
    p = p.subspan(0, std::min<size_t>(p.size(), kHoldAt > passed_ ? kHoldAt - passed_ : p.size()));
    base::Result<size_t> n = inner_->Read(p);
    if (n) passed_ += *n;
    return n;
  }

 private:
  std::shared_ptr<base::Reader> inner_;
  PatchGate& gate_;
  uint64_t passed_ = 0;
};

// The server's own writer, less its deferred bodies: a held PATCH's body is then read through
// the request's reader (HeldBody) on the handler's task, where the gate can stop it.
class UndeferredWriter final : public http::ResponseWriter {
 public:
  explicit UndeferredWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Error Write(std::string_view data) override { return w_.Write(data); }
  base::Error Flush() override { return w_.Flush(); }
  base::Result<std::shared_ptr<http::BufferedConn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  bool WroteHeader() const override { return w_.WroteHeader(); }

 private:
  http::ResponseWriter& w_;
};

// A loopback listener whose accepted connections the test can cut all at once.
class CutListener final : public base::net::Listener {
 public:
  explicit CutListener(std::shared_ptr<base::net::Listener> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    auto c = inner_->Accept();
    if (c) {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
    }
    return c;
  }
  base::Error Close() override { return inner_->Close(); }
  base::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  void Cut() {
    std::vector<std::weak_ptr<base::net::Conn>> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) (void)c->Close();
    }
  }

 private:
  std::shared_ptr<base::net::Listener> inner_;
  std::mutex mu_;
  std::vector<std::weak_ptr<base::net::Conn>> conns_;
};

std::string Random(size_t n) {
  std::vector<uint8_t> b = base::CryptoRandomBytes(n);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& j : list) out.push_back(j.get<std::string>());
  return out;
}

TEST(FilePageChromiumTest, ListsRedirectsAndReceivesFiles) {
  const std::string node_dir = std::string(VANTREL_SOURCE_DIR) + "/tests/node";
  if (!std::filesystem::exists(node_dir + "/node_modules/playwright-core")) {
    GTEST_SKIP() << "playwright-core is not installed in tests/node (run scripts/setup)";
  }
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium is not installed (run scripts/setup)";
  }
  TempDir tmp(0755);
  const std::string share = tmp / "share";
  MakeDir(share);
  MakeDir(share + "/A");
  WriteFile(share + "/b.txt", "bee");
  WriteFile(share + "/a.txt", std::string(1500, 'a'));
  WriteFile(share + "/.hidden", "h");
  MakeLink("/etc", share + "/etc");
  MakeDir(tmp / "out");
  const std::string form = Random(300'000), first = Random(4 << 20), second = Random(5 << 20);
  WriteFile(tmp / "out/form.bin", form);
  WriteFile(tmp / "out/first.bin", first);
  WriteFile(tmp / "out/second.bin", second);

  auto pages = std::make_shared<Pages>(
      std::vector<Root>{{.name = "Downloads", .path = share, .inbox = "."}},
      [] { return std::string("desk"); }, [] { return std::string("en"); });
  PatchGate gate;
  // The offsets PATCH requests start from: a resumed send goes on where the held one stopped.
  std::mutex offsets_mu;
  std::vector<int64_t> offsets;
  // The requests that send files, shown when a send starts over.
  std::vector<std::string> sends;
  auto log = [&] {
    std::lock_guard lk(offsets_mu);
    std::string all;
    for (const std::string& s : sends) all += s;
    return all;
  };
  auto resumed = [&] {
    std::lock_guard lk(offsets_mu);
    bool from_middle = false;
    for (int64_t o : offsets) from_middle = from_middle || o >= static_cast<int64_t>(kHoldAt);
    offsets.clear();
    return from_middle;
  };
  auto listened = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listened);
  auto listener = std::make_shared<CutListener>(*listened);
  auto server = http::Server::New([&, pages](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "PATCH") {
      std::lock_guard lk(offsets_mu);
      offsets.push_back(std::atoll(r.header.Get("Upload-Offset").c_str()));
    }
    if (r.method == "PATCH" && r.body_reader && gate.Claim()) {
      r.body_reader = std::make_shared<HeldBody>(r.body_reader, gate);
      UndeferredWriter held(w);
      pages->Serve(held, r);
    } else {
      pages->Serve(w, r);
    }
    if (r.method != "GET") {
      std::lock_guard lk(offsets_mu);
      sends.push_back(base::Sprintf("%s %s %s -> %d %s\n", r.method, r.url.RequestURI(),
                                    r.header.Get("Upload-Offset"), w.status(),
                                    w.header().Get("Upload-Offset")));
    }
  });
  auto serving = base::Go("pages", [server, listener] { (void)server->Serve(listener); });
  struct Stop {
    std::shared_ptr<http::Server> server;
    PatchGate& gate;
    base::TaskHandle& serving;
    ~Stop() {
      gate.Release();
      (void)server->Close();
      serving.Join();
    }
  } stop{server, gate, serving};

  const std::string base_url = "http://" + listener->LocalAddr().text;
  base::http::testing::Peer node;
  ASSERT_TRUE(node.Start({"node", node_dir + "/file_page.js", base_url, tmp / "out/form.bin",
                          tmp / "out/first.bin", tmp / "out/second.bin", tmp / "out/page.png"}));
  auto next = [&]() -> Json {
    while (auto line = node.ReadLine(std::chrono::seconds(120))) {
      if (auto doc = base::json::Parse(*line)) return *doc;
    }
    return Json{{"kind", "silent"}};
  };

  Json said = next();
  if (said["kind"] == "skip") GTEST_SKIP() << said["why"].get<std::string>();
  ASSERT_EQ(said["kind"], "routes") << said.dump();
  struct Route {
    std::string path;
    std::vector<int> chain;
    std::string url;
  } routes[] = {
      {"/", {302, 200}, "/Downloads/"},
      {"/Downloads", {301, 200}, "/Downloads/"},
      {"/downloads/", {404}, "/downloads/"},
      {"/Downloads/etc/", {404}, "/Downloads/etc/"},
      {"/Downloads/nothing", {404}, "/Downloads/nothing"},
  };
  ASSERT_EQ(said["routes"].size(), std::size(routes));
  for (size_t i = 0; i < std::size(routes); ++i) {
    const Json& got = said["routes"][i];
    EXPECT_EQ(got["path"], routes[i].path);
    EXPECT_EQ(got["chain"].get<std::vector<int>>(), routes[i].chain) << routes[i].path;
    EXPECT_EQ(got["url"], routes[i].url) << routes[i].path;
  }

  said = next();
  ASSERT_EQ(said["kind"], "rows") << said.dump();
  EXPECT_EQ(Strings(said["rows"]),
            (std::vector<std::string>{"A/|folder", "a.txt|1.5 kB", "b.txt|3 B", "etc|not shared"}));
  EXPECT_EQ(said["title"], "desk — Downloads · Vantrel");
  struct stat st {};
  ASSERT_EQ(stat((tmp / "out/page.png").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 1000);

  said = next();
  ASSERT_EQ(said["kind"], "form") << said.dump();
  EXPECT_EQ(said["status"], 303);
  EXPECT_EQ(said["url"], "/Downloads/");
  EXPECT_EQ(base::ReadFile(share + "/form.bin").value_or(""), form);

  // Paused with the button while the server holds the send, then resumed.
  gate.Arm();
  said = next();
  ASSERT_EQ(said["kind"], "picked") << said.dump();
  EXPECT_EQ(said["count"], "1 selected");
  EXPECT_EQ(said["file"], "b.txt");
  EXPECT_EQ(said["content"], "bee");
  EXPECT_EQ(said["after"], "Select Files…");
  said = next();
  ASSERT_EQ(said["kind"], "sending") << said.dump();
  EXPECT_EQ(said["bar"], "busy");
  ASSERT_TRUE(gate.WaitReached()) << "the send never reached the server";
  ASSERT_TRUE(node.WriteLine("pause"));
  said = next();
  ASSERT_EQ(said["kind"], "paused") << said.dump();
  EXPECT_EQ(said["label"], "Resume");
  gate.Release();
  ASSERT_TRUE(node.WriteLine("resume"));
  said = next();
  ASSERT_EQ(said["kind"], "landed") << said.dump();
  EXPECT_EQ(base::ReadFile(share + "/first.bin").value_or(""), first) << "the first file differs";
  // The pause may come after the browser's last byte went out: the server then lands the file
  // while the page never sees the answer, and on resume must learn that it landed rather than
  // send it again.
  EXPECT_TRUE(resumed()) << "the paused send started over:\n" << log();
  EXPECT_FALSE(std::filesystem::exists(share + "/first (2).bin")) << "landed twice:\n" << log();

  // The network cut under a running send.
  gate.Arm();
  ASSERT_TRUE(node.WriteLine("next"));
  said = next();
  ASSERT_EQ(said["kind"], "sending") << said.dump();
  ASSERT_TRUE(gate.WaitReached()) << "the second send never reached the server";
  listener->Cut();
  gate.Release();
  said = next();
  ASSERT_EQ(said["kind"], "landed") << said.dump();
  EXPECT_EQ(base::ReadFile(share + "/second.bin").value_or(""), second)
      << "the second file differs";
  EXPECT_TRUE(resumed()) << "the second send started over:\n" << log();
  EXPECT_FALSE(std::filesystem::exists(share + "/second (2).bin")) << "landed twice:\n" << log();
  auto rows = Strings(said["rows"]);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "second.bin|5.2 MB"), rows.end()) << said.dump();
  // Nothing is left half-sent in the spool: only the records of where the sends landed.
  for (const auto& e : std::filesystem::directory_iterator(share + "/.vlupload")) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".landed")) << e.path();
  }
  node.CloseStdin();
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace vantrel::fileshost
