// The text viewer: F3 on a text file of the focused pane shows its lines in place of the rows,
// wrapped to the pane's width, read from whichever device the pane shows.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

// Filled when the program starts.
const std::set<std::string, std::less<>> viewText = {".txt", ".md",  ".json", ".csv", ".log",
                                                     ".ini", ".yml", ".yaml", ".go",  ".js",
                                                     ".css", ".htm", ".html"};
const std::set<std::string, std::less<>> viewPicture = {".png",  ".jpg", ".jpeg", ".gif",
                                                        ".webp", ".bmp", ".svg"};

// Printable ASCII, which most text is, is one column without asking the cluster rules.
int runeWidth(char32_t r) {
  if (r >= 0x20 && r < 0x7f) return 1;
  return tui::Width(base::text::EncodeRune(r));
}

int lineWidth(std::string_view l) {
  if (std::all_of(l.begin(), l.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return static_cast<int>(l.size());
  }
  return tui::Width(l);
}

}  // namespace

std::string viewExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return base::text::ToLower(name.substr(i - 1));
  }
  return "";
}

bool viewIsText(std::string_view ext) { return viewText.contains(ext); }
bool viewIsPicture(std::string_view ext) { return viewPicture.contains(ext); }

std::vector<std::string> textLines(std::string_view bytes) {
  std::vector<std::string> out;
  std::string line;
  int col = 0;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      i += bytes[i] == '\r' ? 2 : 1;
      out.push_back(std::move(line));
      line.clear();
      col = 0;
      continue;
    }
    const base::text::DecodedRune d = base::text::DecodeRune(bytes.substr(i));
    i += std::max<size_t>(d.size, 1);
    const char32_t r = d.rune;
    if (r == U'\t') {
      const int n = 4 - col % 4;
      line.append(static_cast<size_t>(n), ' ');
      col += n;
    } else if (r < 32 || r == 127) {
      line += ' ';
      col += 1;
    } else {
      base::text::AppendRune(line, r);
      col += runeWidth(r);
    }
  }
  out.push_back(std::move(line));
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

const std::vector<std::string>& Viewing::wrap(int width) {
  if (wrapped && width == w) return *wrapped;
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (lineWidth(l) <= width) {
      out.push_back(l);
      continue;
    }
    std::string piece;
    int pw = 0;
    for (std::string_view rest = l; !rest.empty();) {
      const base::text::DecodedRune d = base::text::DecodeRune(rest);
      const size_t n = std::max<size_t>(d.size, 1);
      const int cw = runeWidth(d.rune);
      if (pw + cw > width && !piece.empty()) {
        out.push_back(std::move(piece));
        piece.clear();
        pw = 0;
      }
      piece.append(rest.substr(0, n));
      pw += cw;
      rest.remove_prefix(n);
    }
    out.push_back(std::move(piece));
  }
  wrapped = std::move(out);
  w = width;
  return *wrapped;
}

void App::viewStart() {
  if (focus != onFiles || !files || !canDrop()) return;
  const localfs::Entry* e = fp->entry();
  if (e == nullptr || e->dir) return;
  const std::string ext = viewExt(e->name);
  if (viewIsPicture(ext)) {
    strip = tx("vpn.view_picture", {{"name", e->name}});
    return;
  }
  if (!viewIsText(ext)) {
    strip = tx("vpn.view_unknown", {{"name", e->name}});
    return;
  }
  if (e->size > viewMax) {
    strip = tx("vpn.view_too_big", {{"name", e->name}, {"mb", std::to_string(viewMax / 1048576)}});
    return;
  }
  auto v = std::make_shared<Viewing>();
  v->dev = fp->dev;
  v->id = fp->id;
  v->path = across::JoinFar(fp->id, fp->list->path, e->name);
  v->name = e->name;
  v->loading = true;
  search.reset();
  view = v;
  App* ui = this;
  async([files = files, clock = clock, post = post, ui, v, id = v->id, path = v->path] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    auto got = files->Read(ctx, id, path, viewMax);
    cancel();
    // Decoded here, once, off the UI task; the record itself is touched only there.
    std::vector<std::string> lines;
    if (got) lines = textLines(*got);
    post([ui, v, got = std::move(got), lines = std::move(lines)]() mutable {
      v->loading = false;
      if (!got) {
        v->err = ui->filesWhy(got.error());
        return;
      }
      v->lines = std::move(lines);
    });
  });
}

void App::drawView(display::Screen& s, int x0, int w, int y0, int h) {
  if (!view) return;
  if (!view->err.empty()) return centred(s, view->err, x0, w, y0, h, st.Warn);
  if (view->loading) return centred(s, t("phone.files.loading"), x0, w, y0, h, st.Dim);
  const std::vector<std::string>& lines = view->wrap(std::max(w - 3, 1));
  const int n = static_cast<int>(lines.size());
  view->top = std::max(std::min(view->top, n - h), 0);
  for (int i = 0; i < h && view->top + i < n; ++i) {
    s.PutString(x0 + 3, y0 + i, lines[static_cast<size_t>(view->top + i)], st.Text);
  }
}

std::string App::viewHead() const {
  if (!view || view->loading || !view->err.empty() || !view->wrapped) return "";
  const int n = static_cast<int>(view->wrapped->size());
  const int last = std::min(view->top + (filesRowsH < 2 ? 1 : filesRowsH), n);
  return base::Sprintf("%d/%d ", last, n) + " ";
}

void App::viewKey(const display::KeyEvent& ev) {
  const int page = std::max(filesRowsH - 1, 1);
  switch (ev.key) {
    case display::kKeyEscape:
      view.reset();
      return;
    case display::kKeyUp:
      view->top -= 1;
      return;
    case display::kKeyDown:
      view->top += 1;
      return;
    case display::kKeyPgUp:
      view->top -= page;
      return;
    case display::kKeyPgDn:
      view->top += page;
      return;
    case display::kKeyHome:
      view->top = 0;
      return;
    case display::kKeyEnd:
      view->top = viewEnd;
      return;
    default:
      if (ev.key == display::KeyF(3)) view.reset();
      return;
  }
}

}  // namespace vantrel::vpntui
