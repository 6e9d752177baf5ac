// tray-icons --out DIR: writes every look of the tray icon as PNG files, 16 and 32 pixels, named
// STATE[-exit][-fFRAME]-PX.png (spinner frames for the connecting state only), and the tray's
// ICO file of each look beside them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/daemon/tray/icon.h"

namespace {

bool write(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "tray-icons: cannot write %s\n", p.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::tray;
  if (argc != 3 || std::string(argv[1]) != "--out") {
    std::fprintf(stderr, "usage: tray-icons --out DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "tray-icons: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const char* names[] = {"brand", "offline", "idle", "direct", "relay", "connecting"};
  for (int s = Brand; s <= Connecting; ++s) {
    for (bool exit : {false, true}) {
      Look look{static_cast<State>(s), exit};
      int frames = Spins(look.state) ? SpinFrames : 1;
      for (int f = 0; f < frames; ++f) {
        std::string base = names[s];
        if (exit) base += "-exit";
        if (Spins(look.state)) base += "-f" + std::to_string(f);
        for (int px : {16, 32}) {
          if (!write(dir / (base + "-" + std::to_string(px) + ".png"), PNGAt(look, px, f))) return 1;
        }
        if (!write(dir / (base + ".ico"), Icon(look, f))) return 1;
      }
    }
  }
  return 0;
}
