// Random method names and parameter lists through a window's Call, against a host with live
// sessions (cat on real terminals): no call may crash or hang, whatever it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/gui/sess/manager.h"
#include "internal/sesshost/host.h"

namespace {

using namespace vantrel;

constexpr std::string_view kNames[] = {
    "sess.open",   "sess.watch",    "sess.pan",    "sess.scrollback", "sess.list",
    "sess.build",  "sess.raw",      "sess.key",    "sess.keypress",   "sess.mouse",
    "sess.paste",  "sess.clearbuf", "sess.rename", "sess.resize",     "sess.close",
    "sess.layout", "sess.share",    "sess.quit",   "sess.spawn",      "sess.exec",
};

struct World {
  std::shared_ptr<sess::Manager> m = sess::Manager::New();
  std::shared_ptr<sesshost::Host> h =
      sesshost::Host::NewWith(m, {.build = [] { return std::string("1-2"); },
                                  .hold_awake = [] { return std::function<void()>([] {}); }});
  std::shared_ptr<sessrpc::Handler> owner = h->NewHandler([](std::string_view, const auto&) {});
  std::shared_ptr<sessrpc::Handler> guest =
      h->NewGuestHandler([](std::string_view, const auto&) {});

  void Refill() {
    while (m->List().size() < 2) {
      if (!m->Open({.cmd = "cat", .cols = 20, .rows = 5})) return;
    }
  }
};

World& TheWorld() {
  static World* w = [] {
    // "sess.open" starts the login shell: in a home of its own, so that no start-up file of the
    // machine's user (one that stalls, say) is read. Set before any thread runs.
    static std::string home =
        (std::filesystem::temp_directory_path() / "sess-fuzz-XXXXXX").string();
    if (::mkdtemp(home.data()) != nullptr) ::setenv("HOME", home.c_str(), 1);
    ::setenv("HISTFILE", "/dev/null", 1);
    // "sess.input" and "sess.screen" reach no desktop of the machine's user.
    ::unsetenv("DISPLAY");
    return new World();
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  w.Refill();
  const bool guest = (data[0] & 0x80) != 0;
  std::string method;
  const size_t pick = data[0] & 0x7f;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick < std::size(kNames)) {
    method = kNames[pick];
  } else {
    const size_t nl = rest.find('\n');
    method = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Parameters, one a line: JSON values as they come, anything else as a text; "$N" names the
  // N-th live session so that calls reach real sessions.
  std::vector<std::string> params;
  const std::vector<sess::Info> live = w.m->List();
  while (!rest.empty() && params.size() < 6) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() == 2 && line[0] == '$' && !live.empty()) {
      line = base::json::Quote(live[static_cast<size_t>(line[1]) % live.size()].id);
    } else if (!base::json::Valid(line) || line.empty()) {
      line = base::json::Quote(line);
    }
    params.push_back(std::move(line));
  }
  if (method == "sess.open" && live.size() >= 4) return 0;
  // These run whatever program or command the bytes name, for up to minutes.
  if (method == "sess.exec" || method == "sess.spawn" || method == "sess.mcpset") return 0;
  (void)(guest ? w.guest : w.owner)->Call(method, params);
  return 0;
}
