// What other programs and other devices put on the clipboard, as this machine reads it: whatever
// the bytes, a file-drop list, a uri list, the desktop's copied-files list and a bitmap decode or
// give nothing without harm. Paths taken from a uri list are absolute and hold no NUL; a file-drop
// list read back from what it wrote is the same list; a bitmap that decodes has a size and exactly
// four bytes a pixel.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gui/clip.h"

namespace gui = vantrel::gui;

namespace {

void CheckPaths(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> dropped = gui::hdropPaths(text);
  if (auto again = gui::hdropBytes(dropped); again && gui::hdropPaths(*again) != dropped) std::abort();

  CheckPaths(gui::pathsOfURIList(text));
  if (auto copied = gui::filesOfGnomeCopied(text)) CheckPaths(copied->paths);

  for (std::string_view dib : {text, gui::dibOfBMP(text)}) {
    auto image = gui::dibToImage(dib);
    if (!image) continue;
    if (image->w <= 0 || image->h <= 0) std::abort();
    if (image->pix.size() != size_t(image->w) * size_t(image->h) * 4) std::abort();
  }
  return 0;
}
