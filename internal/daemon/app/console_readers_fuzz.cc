// The readers of the console's session: logind's seat file (or its stand-in) and a session
// leader's environment block.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/daemon/app/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::optional<app::ConsoleSession> s = app::ParseSeatFile(rest);
    // A session read from the file has an id that is a line's own text.
    if (s && (s->id.empty() || s->id.find('\n') != std::string::npos)) abort();
  } else {
    const std::vector<std::string_view> keys = {"XAUTHORITY", "WAYLAND_DISPLAY",
                                                "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    std::vector<std::string> got = app::PickEnvironment(rest, keys);
    if (got.size() > keys.size()) abort();
    // Every entry is one of the keys, whole, in the order of the keys, each at most once.
    size_t next = 0;
    for (const std::string& e : got) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos || e.find('\0') != std::string::npos) abort();
      while (next < keys.size() && keys[next] != std::string_view(e).substr(0, eq)) ++next;
      if (next == keys.size()) abort();
      ++next;
    }
  }
  return 0;
}
