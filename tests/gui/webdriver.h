// A WebDriver client for the app window's tests: WebKitWebDriver on a loopback port of its own,
// which starts vantrel-gui (automation allowed by VANTREL_GUI_AUTOMATION=1) and drives its web
// views over the standard protocol: JSON over HTTP.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "base/text.h"

namespace vantrel::gui::testing {

using Json = base::json::Json;

// The sanitizers' verdicts on the toolkit's and WebKit's own code (kept beside this file), and
// the leak check off: GTK keeps memory to the end on purpose. ThreadSanitizer's interceptors
// (memcpy, free, ...) check memory only when our own, instrumented, code calls them; locks are
// followed from everywhere. Called from WebKit's and GLib's threads they found the same race
// again on each access and searched the races seen before, only to drop a report the
// suppressions drop anyway: nine tenths of the window's CPU, page loads three times slower, and
// on a loaded machine a start's page held back past the tests' waits.
inline std::vector<std::string> SanitizerEnv() {
  const std::string dir = VANTREL_GUI_TESTS;
  return {
      "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" + dir + "/ubsan.supp",
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:"
      "suppressions=" + dir + "/tsan.supp"};
}

// What a driver is started under so that it and the program it starts see run_dir (the
// daemon's socket folder) as /run/vantrel: a mount namespace of their own (root). The mount
// point is made there too: /run is empty after a boot, and a driver that starts before anything
// has made it would end at once.
inline std::vector<std::string> MountOverRun(const std::string& run_dir) {
  return {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
          "mkdir -p /run/vantrel && mount --bind \"$0\" /run/vantrel && exec \"$@\"", run_dir};
}

class WebDriver {
 public:
  // Starts the driver with exactly this environment; why() is non-empty when it cannot run.
  // `wrap` goes in front of the driver's command line (a namespace of its own, say).
  explicit WebDriver(std::vector<std::string> env, std::vector<std::string> wrap = {}) {
    auto exe = base::proc::LookPath("WebKitWebDriver");
    if (!exe) {
      why_ = "WebKitWebDriver is not installed (scripts/setup installs webkit2gtk-driver)";
      return;
    }
    // What the driver (and the wrap in front of it) says goes to a file of ours, so that a
    // driver that does not answer can be told apart: one that ended (and how, and why, in its
    // own words) from one still starting.
    log_ = base::Fd(memfd_create("webkitwebdriver-log", MFD_CLOEXEC));
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    if (!l) {
      why_ = "no loopback port";
      return;
    }
    port_ = (*l)->LocalAddr().IPPort()->Port();
    (void)(*l)->Close();
    base::proc::DetachedOptions o;
    o.env = std::move(env);
    o.stdout_fd = log_.get();
    o.stderr_fd = log_.get();
    std::vector<std::string> argv = std::move(wrap);
    for (std::string a : {*exe, std::string("--host=127.0.0.1"), "--port=" + std::to_string(port_)}) {
      argv.push_back(std::move(a));
    }
    const auto start = std::chrono::steady_clock::now();
    auto d = base::proc::SpawnDetached(argv, o);
    if (!d) {
      why_ = "WebKitWebDriver does not start: " + d.error().Message();
      return;
    }
    driver_.emplace(std::move(*d));
    for (int i = 0; i < 200; ++i) {
      if (Call("GET", "/status")) return;
      if (auto st = driver_->Poll(); st && *st) {
        driver_.reset();
        why_ = base::Sprintf("WebKitWebDriver on port %d ended before it answered (%s): %s", port_,
                             (*st)->String(), LogTail());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    why_ = base::Sprintf("WebKitWebDriver does not answer on port %d, still running after %d ms: %s",
                         port_, static_cast<int>(waited.count()), LogTail());
  }
  ~WebDriver() {
    EndSession();
    if (driver_) {
      (void)driver_->Kill(SIGTERM);
      if (auto st = driver_->WaitFor(std::chrono::seconds(10)); !st || !*st) {
        (void)driver_->Kill(SIGKILL);
        (void)driver_->Wait();
      }
    }
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  const std::string& why() const { return why_; }

  // One command; its "value", or the driver's error and message.
  base::Result<Json> Call(const std::string& method, const std::string& path,
                          const Json& body = nullptr) {
    base::http::Request req;
    req.method = method;
    auto url = base::http::URL::Parse(base::Sprintf("http://127.0.0.1:%d%s", port_, path));
    if (!url) return base::Fail(url.error());
    req.url = *url;
    if (method == "POST") {
      req.body = body.is_null() ? "{}" : body.dump();
      req.content_length = static_cast<int64_t>(req.body.size());
      req.header.Set("Content-Type", "application/json");
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    req.ctx = ctx;
    base::Result<base::http::Response> resp = client_.Do(std::move(req));
    if (!resp) {
      cancel();
      return base::Fail(resp.error());
    }
    base::Result<std::string> text = base::http::ReadBody(*resp, 64 << 20);
    cancel();
    if (!text) return base::Fail(text.error());
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) {
      return base::Fail(base::Errorf("webdriver %s %s: %s", method, path, *text));
    }
    if (resp->status != 200) {
      const Json& v = j["value"];
      return base::Fail(base::Errorf("webdriver %s %s: %s: %s", method, path,
                                     v.value("error", std::string()),
                                     v.value("message", std::string())));
    }
    return j["value"];
  }

  // A session on a new vantrel-gui started with these arguments.
  base::Error NewSession(const std::string& binary, const std::vector<std::string>& args) {
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
                     {"timeouts", {{"pageLoad", 60000}, {"script", 30000}}}}}}}};
    base::Result<Json> v = Call("POST", "/session", caps);
    if (!v) return v.error();
    session_ = (*v)["sessionId"].get<std::string>();
    return {};
  }
  // Forgets the session without asking the driver to close its windows (the program was told
  // to end another way).
  void Forget() { session_.clear(); }
  void EndSession() {
    if (session_.empty()) return;
    (void)Call("DELETE", "/session/" + session_);
    session_.clear();
  }

  base::Result<Json> Session(const std::string& method, const std::string& sub,
                             const Json& body = nullptr) {
    return Call(method, "/session/" + session_ + sub, body);
  }
  base::Result<Json> Exec(const std::string& script, Json args = Json::array()) {
    return Session("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  // The script's last argument is the callback that settles it.
  base::Result<Json> ExecAsync(const std::string& script, Json args = Json::array()) {
    return Session("POST", "/execute/async", {{"script", script}, {"args", args}});
  }
  // The current view as a PNG file.
  base::Result<std::string> Screenshot() {
    base::Result<Json> v = Session("GET", "/screenshot");
    if (!v) return base::Fail(v.error());
    return base::text::Base64Decode(v->get<std::string>());
  }

 private:
  // The last lines the driver wrote, or "(nothing written)".
  std::string LogTail() const {
    std::string all;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(log_.get(), buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
    size_t from = all.size();
    for (int lines = 0; lines < 10 && from != 0 && from != std::string::npos; ++lines) {
      from = all.rfind('\n', from - 1);
    }
    if (from != std::string::npos && from != 0) all.erase(0, from + 1);
    return all.empty() ? "(nothing written)" : all;
  }

  base::Fd log_;
  uint16_t port_ = 0;
  std::optional<base::proc::Detached> driver_;
  base::http::Client client_;
  std::string session_;
  std::string why_;
};

}  // namespace vantrel::gui::testing
