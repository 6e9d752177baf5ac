// Test helpers: an App on the recording fake daemon with a fixed clock, drawn on an in-memory
// screen, and keys as the screen reports them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/settingstui/app.h"
#include "internal/tui/doors/doors_testing.h"
#include "internal/tui/tui_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::settingstui::testing {

inline display::KeyEvent K(display::Key k) { return display::KeyEvent{k, 0, display::kModNone, {}}; }
inline display::KeyEvent R(char32_t r) {
  return display::KeyEvent{display::kKeyRune, r, display::kModNone, {}};
}
inline display::KeyEvent F(int n) { return K(display::KeyF(n)); }

// 2026-03-10 12:00:00 UTC.
inline base::Time Noon() { return *base::ParseRFC3339("2026-03-10T12:00:00Z"); }

struct Fixture {
  doors::doors_testing::Recorder d;
  std::unique_ptr<App> a;
  std::unique_ptr<display::Screen> scr;

  explicit Fixture(const ipc::Snapshot& s = fakedaemon::SampleSnapshot(), int w = 80, int h = 24)
      : scr(tui::tui_testing::MemoryScreen(w, h)) {
    d.Answer("Fetch", s);
    a = App::New(d);
    a->now = [] { return Noon(); };
    a->Refresh(base::Background());
    d.Take();
  }

  // Changes what the daemon answers and takes it in.
  void Serve(const ipc::Snapshot& s) {
    d.Answer("Fetch", s);
    a->Refresh(base::Background());
  }
  void Key(const display::KeyEvent& ev) { a->Key(ev); }
  void Keys(const std::vector<display::KeyEvent>& evs) {
    for (const auto& ev : evs) a->Key(ev);
  }
  // Draws and returns the screen's rows.
  std::vector<std::string> Draw() {
    a->Draw(*scr);
    std::vector<std::string> rows;
    for (int y = 0; y < scr->Height(); ++y) rows.push_back(tui::tui_testing::Text(*scr, y));
    return rows;
  }
  std::string Text() {
    std::string out;
    for (const std::string& r : Draw()) out += r + "\n";
    return out;
  }
  // The first row drawn that holds text, or -1.
  int RowOf(const std::string& text) {
    const std::vector<std::string> rows = Draw();
    for (size_t y = 0; y < rows.size(); ++y) {
      if (rows[y].find(text) != std::string::npos) return static_cast<int>(y);
    }
    return -1;
  }
  // The style of the cell where text begins in the drawing.
  display::Style StyleOf(const std::string& text) {
    const int y = RowOf(text);
    if (y < 0) return {};
    for (int x = 0; x < scr->Width(); ++x) {
      if (tui::tui_testing::Text(*scr, y, x).starts_with(text)) return scr->GetContent(x, y).style;
    }
    return {};
  }
  // The lines inside the page's box, each without its trailing blanks; with rules, a rule across
  // the box reads "---" and the box goes on below it.
  std::vector<std::string> Body(bool rules = false) {
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& r : Draw()) {
      if (r.find("┌") != std::string::npos) {
        in = true;
        continue;
      }
      if (!in) continue;
      if (rules && r.find("├") != std::string::npos) {
        out.push_back("---");
        continue;
      }
      const size_t open = r.find("│ ");
      if (open == std::string::npos) break;
      std::string line = r.substr(open + std::string_view("│ ").size());
      line = line.substr(0, line.rfind("│"));
      while (line.ends_with(" ")) line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  const Page& Top() const { return a->stack.back(); }
};

}  // namespace vantrel::settingstui::testing
