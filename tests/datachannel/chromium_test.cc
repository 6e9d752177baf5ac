// Our data channels against a real browser: headless Chromium runs a page (peer_page.html) whose
// answer and candidates travel through an HTTP endpoint of this test, which also serves the page and takes its reports. Each side opens an
// ordered and an unordered channel; on each, both sides send text, binary, empty and multi-packet
// messages and check what they receive; each side closes one channel and the other sees it
// close. Skips where Chromium is missing or cannot start.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/http/server.h"
#include "base/io.h"
#include "base/json.h"
#include "rtc/webrtc/peer_testutil.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using testutil::Peer;

constexpr const char* kChromium = "/usr/bin/chromium";

std::string Page() {
  std::ifstream f(VANTREL_DATACHANNEL_PAGE);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What the page posts, in order, and its answer.
class Reports {
 public:
  void Answer(std::string sdp) {
    std::lock_guard lk(mu_);
    answer_ = std::move(sdp);
    cv_.notify_all();
  }
  void Add(base::json::Json doc) {
    std::lock_guard lk(mu_);
    docs_.push_back(std::move(doc));
    cv_.notify_all();
  }
  std::optional<std::string> WaitAnswer(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return answer_.has_value() || Failed(); })) return {};
    return answer_;
  }
  // Waits for a report of the kind (and label, when given); an "error" report ends the wait.
  std::optional<base::json::Json> Wait(const std::string& kind, const std::string& label,
                                       std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    std::optional<base::json::Json> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& d : docs_) {
        if (d["kind"] == kind && (label.empty() || d["label"] == label)) {
          found = d;
          return true;
        }
      }
      return Failed();
    });
    return found;
  }
  std::string Errors() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& d : docs_) {
      if (d["kind"] == "error") out += d.dump() + "\n";
    }
    return out;
  }

 private:
  bool Failed() const {
    return std::any_of(docs_.begin(), docs_.end(), [](const auto& d) { return d["kind"] == "error"; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
  std::deque<base::json::Json> docs_;
};

// The browser as a process group of its own, on a throw-away profile; killed and reaped on
// destruction, with the profile removed.
class Browser {
 public:
  Browser(const std::string& url, const std::vector<std::string>& extra) {
    char dir[] = "/tmp/vantrel-chromium-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    profile_ = dir;
    std::vector<std::string> args = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kChromium, argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Browser() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    if (!profile_.empty()) std::filesystem::remove_all(profile_, ignored);
  }
  bool started() const { return pid_ > 0; }
  // Whether the browser's main process has ended (it could not start).
  bool Exited() {
    int status = 0;
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

struct Msg {
  bool text;
  std::vector<uint8_t> data;
  auto operator<=>(const Msg&) const = default;
};

// The page's messages(seed).
std::vector<Msg> Messages(uint8_t seed) {
  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + seed);
  std::string hello = "hello from " + std::to_string(seed);
  return {{true, {hello.begin(), hello.end()}},
          {false, {seed, 0, 1, 2}},
          {true, {}},
          {false, {}},
          {false, big},
          {true, std::vector<uint8_t>(3000, 'x')}};
}

const std::map<std::string, uint8_t> kSeeds = {
    {"ours-ordered", 1}, {"ours-unordered", 2}, {"page-ordered", 3}, {"page-unordered", 4}};

using Stream = std::shared_ptr<datachannel::ReadWriteCloserDeadliner>;

// Sends our messages on the channel and reads the page's, checked in order or as a set.
void Exchange(const std::string& label, const Stream& s, bool ordered) {
  const uint8_t seed = kSeeds.at(label);
  auto reading = std::async(std::launch::async, [&] {
    std::vector<Msg> got;
    std::vector<uint8_t> buf(200000);
    (void)s->SetReadDeadline(base::RealClock().Now() + 60s);
    for (size_t i = 0; i < Messages(0).size(); ++i) {
      auto n = s->ReadDataChannel(buf);
      if (!n) {
        ADD_FAILURE() << label << ": " << n.error().Message();
        break;
      }
      got.push_back({n->isString, {buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n->n)}});
    }
    return got;
  });
  for (const Msg& m : Messages(seed)) ASSERT_TRUE(s->WriteDataChannel(m.data, m.text)) << label;
  std::vector<Msg> got = reading.get();
  std::vector<Msg> want = Messages(seed + 10);
  if (!ordered) {
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_TRUE(got == want) << label << ": the page's messages differ";
}

// Channels the page opens, by label, detached once open.
class Arrivals {
 public:
  explicit Arrivals(Peer& p) {
    p.OnDataChannel([this](std::shared_ptr<DataChannel> dc) {
      dc->OnOpen([this, weak = std::weak_ptr<DataChannel>(dc)] {
        auto dc = weak.lock();
        if (!dc) return;
        auto s = dc->DetachWithDeadline();
        std::lock_guard lk(mu_);
        got_[dc->Label()].set_value({dc, s ? *s : nullptr});
      });
    });
  }
  std::optional<std::pair<std::shared_ptr<DataChannel>, Stream>> Wait(const std::string& label) {
    std::future<Entry> f;
    {
      std::lock_guard lk(mu_);
      f = got_[label].get_future();
    }
    if (f.wait_for(60s) != std::future_status::ready) return {};
    return f.get();
  }

 private:
  using Entry = std::pair<std::shared_ptr<DataChannel>, Stream>;
  std::mutex mu_;
  std::map<std::string, std::promise<Entry>> got_;
};

Stream OpenDetached(Peer& p, DataChannelParameters params) {
  auto dc = p.CreateDataChannel(params);
  if (!dc) return nullptr;
  auto got = std::make_shared<std::promise<Stream>>();
  (*dc)->OnOpen([got, weak = std::weak_ptr<DataChannel>(*dc)] {
    auto dc = weak.lock();
    auto s = dc ? dc->DetachWithDeadline() : base::Result<Stream>(nullptr);
    got->set_value(s ? *s : nullptr);
  });
  auto f = got->get_future();
  if (f.wait_for(60s) != std::future_status::ready) return nullptr;
  return f.get();
}

// Runs the page against our side; the browser's host candidates are ".local" names when
// named_candidates, addresses otherwise.
void RunAgainstChromium(SettingEngine settings, const std::vector<std::string>& flags,
                        bool named_candidates) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (run scripts/setup)";
  settings.DetachDataChannels();
  Peer ours(std::move(settings));
  Arrivals arrivals(ours);
  auto offer = ours.Describe(true);
  ASSERT_TRUE(offer) << offer.error().Message();

  Reports reports;
  const std::string page = Page();
  ASSERT_FALSE(page.empty());
  auto server = base::http::Server::New([&](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string body;
    if (r.method == "POST" && r.body_reader) (void)base::ReadAll(*r.body_reader, &body, 1 << 20);
    if (r.method == "GET" && r.url.path == "/") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(page);
    } else if (r.method == "GET" && r.url.path == "/offer") {
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(*offer);
    } else if (r.method == "POST" && r.url.path == "/answer") {
      reports.Answer(body);
    } else if (r.method == "POST" && r.url.path == "/report") {
      auto doc = base::json::Parse(body);
      reports.Add(doc ? *doc : base::json::Json{{"kind", "error"}, {"why", "bad report " + body}});
    } else {
      base::http::NotFound(w, r);
    }
  });
  auto listener = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string url = "http://" + (*listener)->LocalAddr().text + "/";
  std::thread serving([&] { (void)server->Serve(*listener); });
  struct StopServer {
    std::shared_ptr<base::http::Server> s;
    std::thread& t;
    ~StopServer() {
      (void)s->Close();
      t.join();
    }
  } stop_server{server, serving};

  {
    Browser browser(url, flags);
    ASSERT_TRUE(browser.started());
    std::optional<std::string> answer;
    for (int i = 0; i < 60 && !answer; ++i) {
      answer = reports.WaitAnswer(1s);
      if (!answer && browser.Exited()) GTEST_SKIP() << "chromium could not start here";
    }
    ASSERT_TRUE(answer) << "the page gave no answer. " << reports.Errors();
    EXPECT_EQ(answer->find(".local ") != std::string::npos, named_candidates) << *answer;

    ASSERT_FALSE(ours.Connect(*answer)) << "our side could not connect to the browser";
    // The offerer is ICE-controlling and, the browser answering "active", the DTLS server; it
    // opens odd streams.
    EXPECT_EQ(ours.dtls()->role(), DTLSRole::kServer);

    Stream ord = OpenDetached(ours, {.Label = "ours-ordered", .Ordered = true});
    Stream unord = OpenDetached(ours, {.Label = "ours-unordered", .Ordered = false});
    ASSERT_TRUE(ord && unord);
    auto page_ord = arrivals.Wait("page-ordered");
    auto page_unord = arrivals.Wait("page-unordered");
    ASSERT_TRUE(page_ord && page_unord && page_ord->second && page_unord->second)
        << reports.Errors();
    EXPECT_TRUE(page_ord->first->Ordered());
    EXPECT_FALSE(page_unord->first->Ordered());
    EXPECT_EQ(page_ord->first->ID().value_or(1) % 2, 0);

    Exchange("ours-ordered", ord, true);
    Exchange("ours-unordered", unord, false);
    Exchange("page-ordered", page_ord->second, true);
    Exchange("page-unordered", page_unord->second, false);
    for (const auto& [label, seed] : kSeeds) {
      auto checked = reports.Wait("checked", label, 60s);
      ASSERT_TRUE(checked) << label << ": the page did not check it. " << reports.Errors();
      EXPECT_EQ((*checked)["ok"], true) << checked->dump();
    }

    // The page closed "page-unordered" once checked: our reader sees its end.
    std::vector<uint8_t> buf(16);
    (void)page_unord->second->SetReadDeadline(base::RealClock().Now() + 60s);
    auto end = page_unord->second->Read(buf);
    EXPECT_TRUE(!end && base::Is(end.error(), base::kEOF))
        << (end ? "a message after the close" : end.error().Message());
    // We close "ours-ordered": the page's channel closes.
    ASSERT_FALSE(ord->Close());
    EXPECT_TRUE(reports.Wait("closed", "ours-ordered", 60s)) << reports.Errors();
    // The channels left still carry: the page closes nothing else.
    EXPECT_FALSE(reports.Wait("closed", "page-ordered", 0s));
    EXPECT_EQ(reports.Errors(), "");
    ours.Close();
  }
}

// Host candidates as addresses, on loopback.
TEST(ChromiumTest, ChannelsBothWaysWithABrowser) {
  RunAgainstChromium(testutil::LoopbackSettings(),
                     {"--allow-loopback-in-peer-connection",
                      "--disable-features=WebRtcHideLocalIpsWithMdns"},
                     false);
}

}  // namespace
}  // namespace vantrel::webrtc

namespace vantrel::webrtc {
namespace {

// The browser's own host candidates, named under ".local" as it gives them by default; our side
// asks for them with multicast DNS (query-only). Runs in a network-lab host, whose one link
// carries the questions (tests/lab/chromium_mdns_test.sh sets VANTREL_LAB_HOST).
TEST(ChromiumTest, BrowserCandidatesUnderMulticastDNSNames) {
  if (std::getenv("VANTREL_LAB_HOST") == nullptr) {
    GTEST_SKIP() << "runs in a network-lab host (tests/lab/chromium_mdns_test.sh)";
  }
  SettingEngine s = testutil::LoopbackSettings();
  s.candidates.IncludeLoopbackCandidate = false;
  s.candidates.InterfaceFilter = [](const std::string& name) { return name != "lo"; };
  s.candidates.MulticastDNSMode = ice::MulticastDNSMode::kQueryOnly;
  RunAgainstChromium(std::move(s), {}, true);
}

}  // namespace
}  // namespace vantrel::webrtc
