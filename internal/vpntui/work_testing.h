// The UI with file access for the tests of what the panes do to files: a table-driven fake for
// the screens, and background work on real tasks whose results the test drains, for transfers
// that run the real engine on temp folders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "internal/vpntui/vpntui_testing.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui::vpntui_testing {

inline localfs::Places PlacesAt(const std::string& home, bool trash = true) {
  localfs::Places p;
  p.home = home;
  p.trash = trash;
  return p;
}

// This device's home /home/me and the nas's /srv, from tables; work runs at once.
struct Work : UI {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();

  explicit Work(bool two = false, int w = 100, int h = 30) : UI(Sample(), w, h, two) {
    files->answers["local"] = PlacesAt("/home/me");
    files->answers["dev-nas"] = PlacesAt("/srv", false);
    files->Dir("local", "/home/me",
               {E("docs", true), E("music", true), E("a.txt", false, 10),
                E("report.txt", false, 20), E("README", false, 5), E("picture.PNG", false, 9)});
    files->Dir("local", "/home/me/docs", {E("x.txt", false, 5)});
    files->Dir("local", "/home/me/music", {});
    files->Dir("local", "/home", {E("me", true)});
    files->Dir("dev-nas", "/srv", {E("share", true), E("old.txt", false, 3)});
    a->files = files;
    Serve(Sample());
    a->focus = onFiles;
    a->Draw(*s);
  }
  // The focused pane's cursor on the row of that name.
  void At(const std::string& name) {
    pane& p = *a->fp;
    const int off = p.up() ? 1 : 0;
    for (size_t i = 0; i < p.rows.size(); ++i) {
      if (p.rows[i].name == name) p.cur = static_cast<int>(i) + off;
    }
    a->Draw(*s);
  }
  // Opens the focused pane on a device's folder.
  void Show(const std::string& device, const std::string& path) {
    auto [d, found] = a->device(device);
    a->showFilesAt(path, d);
    a->Draw(*s);
  }
  std::vector<std::string> FileCalls() const { return files->calls; }
};

// Background work on real tasks; what they post waits in a queue until Pump runs it on the
// test's own task, which stands for the UI task.
struct Live {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  std::vector<base::TaskHandle> tasks;

  void Install(App& a) {
    a.async = [this](std::function<void()> f) {
      std::lock_guard lk(mu);
      tasks.push_back(base::Go("vpntui test", std::move(f)));
    };
    a.post = [this](std::function<void()> f) {
      std::lock_guard lk(mu);
      q.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Runs posted work until done() holds; false when nothing brought it about in time.
  bool Pump(App& a, display::Screen& s, const std::function<bool()>& done,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu);
        if (!cv.wait_until(lk, until, [this] { return !q.empty(); })) return false;
        f = std::move(q.front());
        q.pop_front();
      }
      f();
      a.Draw(s);
    }
    return true;
  }
  ~Live() {
    std::vector<base::TaskHandle> all;
    {
      std::lock_guard lk(mu);
      all = tasks;
    }
    for (const base::TaskHandle& t : all) t.JoinFor(std::chrono::seconds(30));
  }
};

}  // namespace vantrel::vpntui::vpntui_testing
