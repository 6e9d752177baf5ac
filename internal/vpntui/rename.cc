// The one-line field editor (the rename field and the copy destination box), and renaming the
// row under the cursor in place.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

bool isBackspace(const display::KeyEvent& ev) {
  return ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2;
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const base::text::DecodedRune d = base::text::DecodeRune(s);
    out += d.rune;
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

}  // namespace

field field::Of(std::string_view text, int pos, int sel, bool fresh) {
  field f;
  f.val = runes(text);
  f.pos = pos;
  f.sel = sel;
  f.fresh = fresh;
  return f;
}

std::string field::text() const {
  std::string out;
  for (char32_t r : val) base::text::AppendRune(out, r);
  return out;
}

void field::key(const display::KeyEvent& ev) {
  const int n = static_cast<int>(val.size());
  auto dropSel = [this] {
    val.erase(0, static_cast<size_t>(std::clamp(sel, 0, static_cast<int>(val.size()))));
    pos = 0;
  };
  pos = std::clamp(pos, 0, n);
  if (isBackspace(ev)) {
    if (fresh) {
      dropSel();
    } else if (pos > 0) {
      val.erase(static_cast<size_t>(pos - 1), 1);
      --pos;
    }
  } else if (ev.key == display::kKeyDelete) {
    if (fresh) {
      dropSel();
    } else if (pos < n) {
      val.erase(static_cast<size_t>(pos), 1);
    }
  } else if (ev.key == display::kKeyRune) {
    if (fresh) dropSel();
    val.insert(static_cast<size_t>(pos), 1, ev.rune);
    ++pos;
  } else if (ev.key == display::kKeyRight) {
    pos = std::min(pos + 1, n);
  } else if (ev.key == display::kKeyLeft) {
    pos = std::max(pos - 1, 0);
  } else if (ev.key == display::kKeyHome) {
    pos = 0;
  } else if (ev.key == display::kKeyEnd) {
    pos = n;
  } else {
    return;
  }
  fresh = false;
}

void field::draw(display::Screen& s, int x, int y, int w, const display::Style& base) const {
  const int n = static_cast<int>(val.size());
  const int caret = pos < 0 ? n : std::min(pos, n);
  auto width = [this](int i) { return tui::Width(base::text::EncodeRune(val[static_cast<size_t>(i)])); };
  // The first character shown: the smallest start whose run up to the caret, plus the caret's own
  // cell, fits.
  int start = caret;
  {
    int run = 1;
    for (int i = caret - 1; i >= 0; --i) {
      run += width(i);
      if (run > w) break;
      start = i;
    }
  }
  display::Style rev = base;
  rev.attrs ^= ansi::kReverse;
  s.PutString(x, y, std::string(static_cast<size_t>(std::max(w, 0)), ' '), base);
  int col = x;
  for (int i = start; i <= n; ++i) {
    const std::string cell = i < n ? base::text::EncodeRune(val[static_cast<size_t>(i)]) : " ";
    const int cw = tui::Width(cell);
    if (col + cw > x + w) break;
    const bool lit = fresh ? i < sel : i == pos;
    s.PutString(col, y, cell, lit ? rev : base);
    col += cw;
  }
}

void App::renameStart() {
  if (focus != onFiles || !files || !canDrop()) return;
  const localfs::Entry* e = fp->entry();
  if (e == nullptr) return;
  const std::string& name = e->name;
  int sel = static_cast<int>(base::text::RuneCount(name));
  if (const size_t dot = name.rfind('.'); !e->dir && dot != std::string::npos && dot > 0) {
    sel = static_cast<int>(base::text::RuneCount(std::string_view(name).substr(0, dot)));
  }
  search.reset();
  auto r = std::make_shared<Renaming>();
  static_cast<field&>(*r) = field::Of(name, sel, sel, true);
  r->dev = fp->dev;
  r->id = fp->id;
  r->dir = fp->list->path;
  r->name = name;
  ren = std::move(r);
}

void App::renameKey(const display::KeyEvent& ev) {
  if (ev.key == display::kKeyEnter) return renameCommit();
  if (ev.key == display::kKeyEscape) {
    ren.reset();
    return;
  }
  ren->key(ev);
}

void App::renameCommit() {
  std::shared_ptr<Renaming> r = ren;
  const std::string name(base::text::TrimSpace(r->text()));
  if (name.empty() || name == r->name) {
    ren.reset();
    return;
  }
  App* ui = this;
  const std::string path = across::JoinFar(r->id, r->dir, r->name);
  async([files = files, clock = clock, post = post, ui, r, id = r->id, path, name] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    auto got = files->Rename(ctx, id, path, name);
    cancel();
    post([ui, r, got = std::move(got)] {
      if (!got) {
        ui->strip = ui->tx("vpn.failed", {{"detail", ui->filesWhy(got.error())}});
        return;
      }
      if (ui->ren == r) ui->ren.reset();
      ui->relistAt(r->dev, r->dir, *got);
    });
  });
}

}  // namespace vantrel::vpntui
