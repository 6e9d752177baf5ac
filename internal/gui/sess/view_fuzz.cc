// Random output, terminal sizes, window sizes and pans through a view's twin and its fold: every
// frame has exactly its rows, no row wider than its columns, a drawn cursor only inside it, and
// every scroll-back line fits the window.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "internal/gui/sess/fold.h"
#include "internal/gui/sess/keys.h"

namespace {

using namespace vantrel;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "view fold: %s\n", what);
    std::abort();
  }
}

void CheckLine(const sess::Line& line, int vc) {
  int w = 0;
  for (const sess::Span& s : line.s) {
    Check(s.w > 0 && !s.t.empty(), "an empty span");
    w += s.w;
  }
  // A double-width character in a window of one column is the one row that cannot fit.
  const bool lone_wide = vc == 1 && line.s.size() == 1 && line.s[0].w == 2 && line.s[0].d;
  Check(w <= vc || lone_wide, "a row wider than the frame");
}

void CheckFrame(const sess::Frame& f, const sess::Crop& crop, int vc, int vr) {
  Check(f.cols == vc && f.rows == vr, "the frame's size is not the window's");
  Check(f.l.size() == static_cast<size_t>(vr), "not exactly r lines");
  for (size_t i = 0; i < f.l.size(); ++i) {
    CheckLine(f.l[i], vc);
    // Only a row continued by the next may end short of the frame's width.
    const bool continued = i + 1 < f.l.size() && f.l[i + 1].w;
    if (!continued) {
      int w = 0;
      for (const sess::Span& s : f.l[i].s) w += s.w;
      Check(w >= vc, "a row short of the frame's width");
    }
  }
  if (f.cur_v) {
    Check(f.cur_x >= 0 && f.cur_x < vc && f.cur_y >= 0 && f.cur_y < vr, "cursor outside");
  }
  if (f.alt) {
    Check(f.base == 0, "a base on the alternate screen");
    Check(crop.rows.size() == static_cast<size_t>(vr), "crop rows differ from the frame's");
  } else {
    Check(crop.rows.empty(), "crop rows on the main screen");
  }
}

// Reads the input a byte at a time; zeros once it is used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string_view Bytes(size_t want) {
    const size_t k = want < n ? want : n;
    std::string_view s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  int pc = 1 + in.Byte() % 120;
  int pr = 1 + in.Byte() % 40;
  int vc = 1 + in.Byte() % 150;
  int vr = 1 + in.Byte() % 60;
  auto em = sess::NewEmulator("view", pc, pr);
  // The twin's answers are drained and dropped, as a view does.
  std::thread drain([&em] {
    std::array<uint8_t, 256> buf;
    while (em->Read(buf)) {
    }
  });
  sess::Crop crop;
  bool visible = true;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    switch (op % 8) {
      case 5:
        vc = 1 + in.Byte() % 150;
        vr = 1 + in.Byte() % 60;
        break;
      case 6:
        crop.y += static_cast<int8_t>(in.Byte());
        break;
      case 7:
        pc = 1 + in.Byte() % 120;
        pr = 1 + in.Byte() % 40;
        em->Resize(pc, pr);
        break;
      default:
        (void)em->WriteString(in.Bytes(1 + in.Byte()));
        visible = !em->CursorHidden();
        break;
    }
    const sess::Frame f = sess::Reflow(*em, vc, vr, visible, crop);
    CheckFrame(f, crop, vc, vr);
  }
  for (const sess::Line& l : sess::FoldScrollback(em->GetScrollback(), em->Width(), vc)) {
    CheckLine(l, vc);
  }
  em->Close();
  drain.join();
  return 0;
}
