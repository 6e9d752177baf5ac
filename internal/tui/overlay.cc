#include "internal/tui/overlay.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/tui/border.h"
#include "internal/tui/text.h"

namespace vantrel::tui {
namespace {

int InnerWidth(int wd, const std::string& title, const std::vector<Seg>& lines,
               const std::vector<std::string>& buttons) {
  int row = 0;
  for (const std::string& b : buttons) row += Width(b) + 4;
  if (!buttons.empty()) row += 2 * (static_cast<int>(buttons.size()) - 1);
  int need = std::max(Width(title) + 4, row + 2);
  for (const Seg& l : lines) need = std::max(need, Width(l.Text) + 2);
  return std::min(need, std::max(wd - 4, 4));
}

// Draws the clusters of text that fall wholly within columns lo to hi.
void PutInside(display::Screen& screen, int x, int y, std::string_view text,
               const display::Style& style, int lo, int hi) {
  while (!text.empty()) {
    display::Cluster c = display::FirstCluster(text);
    text.remove_prefix(c.source.size());
    if (c.width > 0 && x >= lo && x + c.width - 1 <= hi) screen.SetContent(x, y, c.text, style);
    x += c.width;
  }
}

}  // namespace

std::pair<int, int> OverlaySize(int wd, const std::string& title, const std::vector<Seg>& lines,
                                const std::vector<std::string>& buttons) {
  const int h = static_cast<int>(lines.size()) + 2 + (buttons.empty() ? 0 : 2);
  return {InnerWidth(wd, title, lines, buttons) + 2, h};
}

void Overlay(display::Screen& screen, const Styles& st, const std::string& title,
             const std::vector<Seg>& lines, const std::vector<std::string>& buttons, int focus) {
  auto [bw, bh] = OverlaySize(screen.Width(), title, lines, buttons);
  const int x0 = std::max((screen.Width() - bw) / 2, 0);
  const int c = (screen.Height() - bh) / 2;
  OverlayAt(screen, st, x0, c >= 2 ? c - 1 : 0, title, lines, buttons, focus);
}

void OverlayAt(display::Screen& screen, const Styles& st, int x0, int y0, const std::string& title,
               const std::vector<Seg>& lines, const std::vector<std::string>& buttons, int focus) {
  OverlayBox(screen, st, x0, y0, InnerWidth(screen.Width(), title, lines, buttons), title, lines,
             buttons, focus);
}

void OverlayBox(display::Screen& screen, const Styles& st, int x0, int y0, int iw,
                const std::string& title, const std::vector<Seg>& lines,
                const std::vector<std::string>& buttons, int focus) {
  border::Top(screen, st, x0, y0, iw, title);
  const std::string blanks(static_cast<size_t>(std::max(iw, 0)), ' ');
  int y = y0 + 1;
  auto empty_row = [&] {
    screen.PutString(x0, y, "│", st.Frame);
    screen.PutString(x0 + 1, y, blanks, st.Text);
    screen.PutString(x0 + iw + 1, y, "│", st.Frame);
  };
  for (const Seg& l : lines) {
    empty_row();
    // The line's style colours its one-cell margins too.
    screen.PutString(x0 + 1, y, " " + Pad(Cut(l.Text, iw - 2), iw - 2) + " ", l.Style);
    ++y;
  }
  if (!buttons.empty()) {
    empty_row();
    ++y;
    empty_row();
    std::vector<std::string> labels;
    int row = 0;
    for (const std::string& b : buttons) {
      labels.push_back("[ " + b + " ]");
      row += Width(labels.back());
    }
    row += 2 * (static_cast<int>(labels.size()) - 1);
    int x = x0 + 1 + (iw - row) / 2;
    for (size_t i = 0; i < labels.size(); ++i) {
      display::Style s = st.Text;
      if (static_cast<int>(i) == focus) {
        s = st.Sel;
        s.attrs |= ansi::kBold;
      }
      // A button row wider than the box (a narrow screen) is cut at the inner edges, so that it
      // neither covers the borders nor spills out of the box.
      PutInside(screen, x, y, labels[i], s, x0 + 1, x0 + iw);
      x += Width(labels[i]) + 2;
    }
    ++y;
  }
  screen.PutString(x0, y, "└" + border::Repeat("─", iw) + "┘", st.Frame);
}

base::Result<std::vector<std::string>> QR(const std::string& text, int quiet) {
  // Text mode picks the densest encoding for each run; a text holding a NUL byte goes as bytes.
  errno = 0;
  QRcode* raw = text.find('\0') == std::string::npos
                    ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
                    : QRcode_encodeData(static_cast<int>(text.size()),
                                        reinterpret_cast<const unsigned char*>(text.data()), 0,
                                        QR_ECLEVEL_L);
  if (raw == nullptr) {
    const int err = errno;
    if (err == ERANGE) return base::Fail(kErrQRTooLong);
    return base::Fail(base::Errorf("encode the QR code: %w", base::Errno(err ? err : EINVAL)));
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(raw, QRcode_free);
  const int size = code->width;
  quiet = std::max(quiet, 0);
  const int n = size + 2 * quiet;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= size || y >= size) return false;
    return (code->data[static_cast<size_t>(y) * static_cast<size_t>(size) +
                       static_cast<size_t>(x)] & 1) != 0;
  };
  std::vector<std::string> lines;
  for (int y = 0; y < n; y += 2) {
    std::string line;
    for (int x = 0; x < n; ++x) {
      const bool up = dark(x - quiet, y - quiet);
      const bool down = y + 1 < n && dark(x - quiet, y + 1 - quiet);
      line += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vantrel::tui
