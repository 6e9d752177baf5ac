// A keystroke's round trip to a session server and back as a frame, for the lab test's figures
// and the session link bench: the session runs a loop that redraws its line as "[k]" for each
// key k read, so every key sent has one frame that shows it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/gui/rpc.h"
#include "internal/gui/sesslink.h"

namespace vantrel::gui::probe {

// Typed into the session's shell: one redraw per key, nothing else on the screen changing.
inline constexpr std::string_view kEchoLoop =
    "clear; stty raw -echo; while IFS= read -rn1 c; do printf '\\r\\033[K[%s]' \"$c\"; done\r";

// The texts of frames as they arrive (page scripts or raw payloads).
class Frames {
 public:
  void add(std::string text) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(text));
      if (q_.size() > 256) q_.pop_front();
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lk(mu_);
    q_.clear();
  }
  // Waits for a text holding token, dropping those before it; false when none comes in time.
  bool waitFor(std::string_view token, std::chrono::milliseconds limit) {
    return !waitText(token, limit).empty();
  }
  // The same, giving the text (empty when none came).
  std::string waitText(std::string_view token, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!q_.empty()) {
        std::string text = std::move(q_.front());
        q_.pop_front();
        if (text.find(token) != std::string::npos) return text;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && q_.empty()) return "";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;  // guarded by mu_
};

// Sends n keys through send and times each until its frame is seen: microseconds per key, or an
// empty list when a frame never came.
inline std::vector<double> rounds(int n, const std::function<bool(char)>& send, Frames& frames) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    // Two keys in turn never repeat the token on screen before it.
    const char k = static_cast<char>('a' + i % 26);
    frames.clear();
    const auto t0 = std::chrono::steady_clock::now();
    if (!send(k)) return {};
    if (!frames.waitFor(std::string("[") + k + "]", std::chrono::seconds(10))) return {};
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count());
  }
  return out;
}

// Times n calls of fn (each gives whether it succeeded): microseconds per call, or an empty list
// when one failed.
inline std::vector<double> timed(int n, const std::function<bool(char)>& fn) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!fn(static_cast<char>('a' + i % 26))) return {};
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count());
  }
  return out;
}

// "median / p99 / worst (n)" in milliseconds.
inline std::string summary(std::vector<double> us) {
  if (us.empty()) return "no figure";
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return base::Sprintf("%.3f / %.3f / %.3f ms (%d keys)", at(0.5) / 1000, at(0.99) / 1000,
                       us.back() / 1000, us.size());
}

// One app window as far as its session links go: its links started as its events start, calls
// made as the bridge makes them, typed input through its ordered lane, and its page events
// turned into the scripts the page would run.
class Window {
 public:
  explicit Window(uint64_t handle) : handle_(handle) {
    (void)mergeAreas(tables_, {sessMethods()});
    for (auto& [name, fn] : sessOrderedMethods()) tables_.rpcOrdered.emplace(name, fn);
    startSessionLink(
        handle_,
        [this](const std::string& name, const std::string& payload, const std::string& dev) {
          if (name == "sessLink") {
            std::lock_guard lk(mu_);
            links_.push_back(dev + " " + payload);
          } else {
            frames.add(eventJS(name, payload, dev));
          }
        },
        done_);
  }
  ~Window() {
    done_->Raise();
    for (int i = 0; i < 500 && linkTasksForTesting() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  rpcWin win() const {
    rpcWin w;
    w.Handle = handle_;
    w.Done = done_;
    return w;
  }
  // A plain call as the page makes it: the device first.
  rpcAnswer call(std::string_view method, const std::string& dev, std::vector<std::string> params) {
    params.insert(params.begin(), base::json::Quote(dev));
    auto it = tables_.rpcMethods.find(method);
    if (it == tables_.rpcMethods.end()) return base::Fail(base::NewError("no such method"));
    return it->second(win(), params);
  }
  // A key as the page sends it: a sess.key message onto the window's lane, its answer dropped.
  bool key(const std::string& dev, const std::string& sid, std::string_view text) {
    const std::string msg = base::Sprintf(R"({"id":%d,"method":"sess.key","params":[%s,%s,%s]})",
                                          ++id_, base::json::Quote(dev), base::json::Quote(sid),
                                          base::json::Quote(text));
    return dispatchOrdered(msg, lane_, [](std::string) {}, win(), tables_);
  }
  // The same, waiting for its answer to reach the page: whether it resolved.
  bool keyAnswered(const std::string& dev, const std::string& sid, std::string_view text) {
    const std::string msg = base::Sprintf(R"({"id":%d,"method":"sess.key","params":[%s,%s,%s]})",
                                          ++id_, base::json::Quote(dev), base::json::Quote(sid),
                                          base::json::Quote(text));
    auto answer = std::make_shared<std::pair<base::Signal, std::string>>();
    if (!dispatchOrdered(
            msg, lane_,
            [answer](std::string script) {
              answer->second = std::move(script);
              answer->first.Raise();
            },
            win(), tables_)) {
      return false;
    }
    return answer->first.WaitFor(std::chrono::seconds(10)) &&
           answer->second.starts_with("window.__vlResolve");
  }
  // The sessLink events so far, as "DEVICE PAYLOAD".
  std::vector<std::string> links() {
    std::lock_guard lk(mu_);
    return links_;
  }
  Frames frames;

 private:
  const uint64_t handle_;
  const std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  methodTables tables_;
  const std::shared_ptr<inputLane> lane_ = std::make_shared<inputLane>();
  int64_t id_ = 0;
  std::mutex mu_;
  std::vector<std::string> links_;  // guarded by mu_
};

}  // namespace vantrel::gui::probe
