// vtdump: replays a file of terminal output into an emulator of the given size and prints the
// text of the screen it leaves. Usage: vtdump COLS ROWS FILE
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/packet.h"
#include "term/vt/emulator.h"

namespace {

bool ParseSize(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out > 0 && *out <= 10000;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  int cols = 0, rows = 0;
  if (argc != 4 || !ParseSize(argv[1], &cols) || !ParseSize(argv[2], &rows)) {
    std::fprintf(stderr, "usage: vtdump COLS ROWS FILE\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vtdump: cannot open %s\n", argv[3]);
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  vantrel::vt::Emulator e(cols, rows);
  // Answers to the program's queries have nobody to go to: read and drop them so that the
  // emulator never waits on its reply pipe.
  std::thread drain([&e] {
    uint8_t buf[256];
    while (e.Read(buf).has_value()) {
    }
  });
  (void)e.WriteString(bytes.str());
  const std::string text = e.String();
  e.Close();
  drain.join();
  std::cout << text << '\n';
  return 0;
}
