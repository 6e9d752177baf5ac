// A program that runs a screen on its own terminal, for the tests that kill it, crash it or run
// it without a terminal.
//   display_probe wait    draws "ready", shows the name of each key on row 1, ends on q
//   display_probe crash   draws "ready", then writes where it may not
//   display_probe notty   leaves its terminal (setsid) and prints what opening the screen says
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <variant>

#include "term/display/screen.h"

using vantrel::display::KeyEvent;
using vantrel::display::Screen;
using vantrel::display::Style;

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "notty") {
    setsid();
    auto s = Screen::NewTerminal();
    if (!s) {
      std::printf("%s\n", s.error().Message().c_str());
      return 3;
    }
    return 0;
  }
  auto s = Screen::NewTerminal();
  if (!s) return 2;
  Screen& screen = **s;
  if (screen.Init()) return 2;
  screen.PutString(0, 0, "ready", Style{});
  screen.Show();
  if (mode == "crash") {
    // A write to a page that allows none: a fault the kernel raises (a null pointer would be
    // caught earlier by the undefined-behaviour checks of the sanitizer builds).
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  while (auto ev = screen.PollEvent()) {
    if (auto* k = std::get_if<KeyEvent>(&*ev)) {
      if (k->key == vantrel::display::kKeyRune && k->rune == 'q') break;
      screen.Clear();
      screen.PutString(0, 0, "ready", Style{});
      screen.PutString(0, 1, "key " + k->Name() + ".", Style{});
      screen.Show();
    }
  }
  screen.Fini();
  return 0;
}
