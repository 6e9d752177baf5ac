// tuidemo: the terminal UI kit at work on the cell screen. A frame with rows of several scripts
// and emoji, the key bar, an overlay on F2, a QR code on F5 (with --qr TEXT), the last key's
// name in the strip and a counter that another task posts. F10 or Ctrl+C ends it.
//
// usage: tuidemo [--title TEXT] [--qr TEXT] [--empty]
//   --empty   only the box, without rows (the bare frame of the given title)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/packet.h"
#include "internal/tui/frame.h"
#include "internal/tui/overlay.h"
#include "internal/tui/styles.h"
#include "term/display/screen.h"

namespace {

using vantrel::display::KeyEvent;
using vantrel::display::Screen;
namespace display = vantrel::display;
namespace tui = vantrel::tui;

struct Options {
  std::string title = "tuidemo";
  std::optional<std::string> qr;
  bool empty = false;
};

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--empty") {
      o.empty = true;
    } else if ((a == "--title" || a == "--qr") && i + 1 < argc) {
      (a == "--title" ? o.title : o.qr.emplace()) = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// Posts a counter step to the screen every 250 ms until stopped.
class Ticker {
 public:
  explicit Ticker(std::function<void()> tick)
      : thread_([this, tick = std::move(tick)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
            tick();
          }
        }) {}
  ~Ticker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

class Demo {
 public:
  Demo(Screen& screen, Options o) : s_(screen), o_(std::move(o)), st_(tui::AppStyles()) {}

  void Run() {
    Ticker ticker([this] { s_.PostInterrupt(std::function<void()>([this] { ++count_; })); });
    while (!quit_) {
      Draw();
      s_.Show();
      std::optional<display::Event> ev = s_.PollEvent();
      if (!ev) return;
      if (auto* k = std::get_if<KeyEvent>(&*ev)) {
        Key(*k);
      } else if (std::holds_alternative<display::ResizeEvent>(*ev)) {
        s_.Sync();
      } else if (auto* in = std::get_if<display::InterruptEvent>(&*ev)) {
        if (auto* fn = std::any_cast<std::function<void()>>(&in->data)) (*fn)();
      }
    }
  }

 private:
  void Draw() {
    s_.SetStyle(display::StyleOf(display::Color(), st_.Text.bg));
    tui::Frame f;
    f.Title = o_.title;
    if (!o_.empty) {
      f.Line("Cell screen and kit ▸");
      f.Line("中文：你好，世界");
      f.Line("日本語：こんにちは、世界");
      f.Line("한국어: 안녕하세요 세계");
      f.Line("Emoji: 😀 🎉 👍🏽 🇰🇷 ✨");
      f.Rule();
      f.Segs({tui::Seg{"Counter ", st_.Dim}, tui::Seg{std::to_string(count_), st_.Title}});
      f.Styled("A field of its own colour", st_.Field);
      f.Desc = "F2 opens an overlay, F5 the QR code, F10 quits";
    }
    f.Strip = last_.empty() ? "" : "Last key: " + last_;
    f.Keys = {
        tui::Key{"F2", "Open overlay", false, 0},
        tui::Key{"F5", "Show QR code", !o_.qr.has_value(), 2},
        tui::Key{"F8", "Delete", true, 1},
        tui::Key{"F10", "Quit", false, 0},
    };
    f.Draw(s_, st_);
    if (overlay_) {
      tui::Overlay(s_, st_, "Overlay",
                   {tui::Seg{"A box over the page", st_.Text},
                    tui::Seg{"Left and Right move the focus", st_.Dim}},
                   {"OK", "Cancel"}, focus_);
    }
    if (qr_) {
      std::vector<tui::Seg> lines;
      if (auto code = tui::QR(*o_.qr, 2)) {
        for (std::string& l : *code) lines.push_back(tui::Seg{std::move(l), tui::QRStyle});
      } else {
        lines.push_back(tui::Seg{code.error().Message(), st_.Warn});
      }
      tui::Overlay(s_, st_, "QR code", lines, {"Close"}, 0);
    }
  }

  void Key(const KeyEvent& k) {
    last_ = k.Name();
    if (k.Is(static_cast<display::Key>('C'), display::kModCtrl)) {
      quit_ = true;
      return;
    }
    if (overlay_) {
      if (k.Is(display::kKeyLeft)) focus_ = std::max(focus_ - 1, 0);
      if (k.Is(display::kKeyRight)) focus_ = std::min(focus_ + 1, 1);
      if (k.Is(display::kKeyEnter) || k.Is(display::kKeyEscape)) overlay_ = false;
      return;
    }
    if (qr_) {
      if (k.Is(display::kKeyEnter) || k.Is(display::kKeyEscape)) qr_ = false;
      return;
    }
    if (k.Is(display::KeyF(2))) {
      overlay_ = true;
      focus_ = 0;
    } else if (k.Is(display::KeyF(5)) && o_.qr) {
      qr_ = true;
    } else if (k.Is(display::KeyF(10))) {
      quit_ = true;
    }
  }

  Screen& s_;
  Options o_;
  tui::Styles st_;
  std::string last_;
  int count_ = 0;
  bool overlay_ = false;
  int focus_ = 0;
  bool qr_ = false;
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  std::optional<Options> o = ParseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "usage: tuidemo [--title TEXT] [--qr TEXT] [--empty]\n");
    return 2;
  }
  auto screen = Screen::NewTerminal();
  vantrel::base::Error err = screen ? (*screen)->Init() : screen.error();
  if (err) {
    std::fprintf(stderr, "tuidemo: this terminal cannot draw the screen: %s\n",
                 err.Message().c_str());
    return 1;
  }
  Demo(**screen, *std::move(o)).Run();
  (*screen)->Fini();
  return 0;
}
