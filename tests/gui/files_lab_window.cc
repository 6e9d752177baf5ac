// The lab's window of the file panels, run in host a: vantrel-gui on an Xvfb of its own, driven
// through WebKitWebDriver, with a's real daemon (its socket folder mounted over /run/vantrel).
// The right panel opens the shared folder of device b by its name; the lab script then takes b
// away and brings it back, in steps told through marker files in MARKS:
//   listed  (written here)   the folder is shown;
//   down    (the script's)   b is gone: the panel must show "Connection Lost";
//   lost    (written here)   it does;
//   up      (the script's)   b is back: Enter reconnects and the folder is read again;
//   back    (written here)   the overlay is gone and the folder shown.
// Usage: gui_files_lab_window A_RUN_DIR B_NAME SHARE MARKS. Exit 0 when every step held.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "tests/gui/lab_window.h"

namespace {

using namespace vantrel;
using Json = base::json::Json;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: gui_files_lab_window A_RUN_DIR B_NAME SHARE MARKS\n");
    return 2;
  }
  const std::string run = argv[1], bname = argv[2], share = argv[3], marks = argv[4];
  gui::testing::Checks check;
  auto mark = [&](const char* name) { std::ofstream(marks + "/" + name) << "1"; };
  auto until = [](auto f, std::chrono::seconds patience) { return gui::testing::Until(f, patience); };

  gui::testing::LabWindow win("gui_files_lab_window", run, {"?prod=f"}, 1280, 800);
  if (!win.Why().empty()) {
    std::fprintf(stderr, "%s\n", win.Why().c_str());
    return 1;
  }
  gui::testing::WebDriver& driver = win.Driver();
  auto script = [&](const std::string& js, Json args = Json::array()) { return win.Script(js, std::move(args)); };
  auto enter = [&] {
    Json actions = Json::array({{{"type", "keyDown"}, {"value", "\uE007"}}, {{"type", "keyUp"}, {"value", "\uE007"}}});
    return driver.Session("POST", "/actions",
                          {{"actions", Json::array({{{"type", "key"}, {"id", "kb"}, {"actions", actions}}})}})
        .has_value();
  };
  const std::string names =
      "return Array.from(document.querySelectorAll('.pane[data-side=\"R\"] .frow')).map(e => e.dataset.n).join('|')";
  const std::string lost =
      "const l = document.querySelector('.pane[data-side=\"R\"] .lost'); return l && !l.hidden ? l.textContent : ''";
  auto log = [&] { return win.Log(); };

  // The tree lists b once a's daemon has the account's devices and the tunnel can come up.
  if (!check(until([&] {
    return script("return Array.from(document.querySelectorAll('#tree .trow.dev')).some(e => e.textContent.includes(arguments[0]))",
                  Json::array({bname})) == "true";
  }, 90s), "the tree lists " + bname)) {
    std::fprintf(stderr, "%s\n", log().c_str());
    return 1;
  }
  script("document.querySelector('.pane[data-side=\"R\"] .rows').dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));"
         "const i = document.getElementById('cmdin'); i.focus(); i.value = arguments[0];"
         "i.dispatchEvent(new Event('input', {bubbles: true})); return 1",
         Json::array({"\\\\" + bname + share}));
  enter();
  // The first opening connects the tunnel, then lists.
  const bool listed = until([&] { return script(names).find("x.txt") != std::string::npos; }, 90s);
  if (!check(listed, "the right panel lists " + bname + "'s shared folder: " + script(names))) {
    std::fprintf(stderr, "%s\n", log().c_str());
    return 1;
  }
  mark("listed");
  if (!until([&] { return std::filesystem::exists(marks + "/down"); }, 120s)) return 1;
  const bool gone = until([&] { return script(lost).starts_with("Connection Lost"); }, 120s);
  check(gone, "the lost overlay: " + script(lost));
  if (base::Result<std::string> png = driver.Screenshot()) std::ofstream(marks + "/lost.png") << *png;
  mark("lost");
  if (!until([&] { return std::filesystem::exists(marks + "/up"); }, 180s)) return 1;
  // Once b is online again the overlay offers the reconnect; Enter asks for it, again while the
  // device is still connecting or the file server not yet registered.
  const bool offered = until([&] { return script(lost) == "Connection LostPress Enter to Reconnect..."; }, 120s);
  check(offered, "the overlay offers the reconnect: " + script(lost));
  const bool back = until([&] {
    if (!script(lost).empty() && script(lost) != "Connecting...") enter();
    std::this_thread::sleep_for(1s);
    return script(lost).empty() && script(names).find("x.txt") != std::string::npos;
  }, 150s);
  check(back, "the panel is back on the folder: " + script(names) + " / " + script(lost));
  if (base::Result<std::string> png = driver.Screenshot()) std::ofstream(marks + "/back.png") << *png;
  check(log().find("Sanitizer") == std::string::npos, "no sanitizer report in the window's log");
  if (check.failed) std::fprintf(stderr, "%s\n", log().c_str());
  mark("back");
  driver.EndSession();
  return check.failed;
}
