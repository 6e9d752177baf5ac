#include "internal/gui/sess/view.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "base/text.h"
#include "internal/gui/sess/keys.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"

namespace vantrel::sess {

namespace {

// The most characters of a row that a drift line shows.
constexpr size_t kDriftRowChars = 100;
// How far a pan may move the crop: far beyond any fold, far from overflowing.
constexpr int64_t kPanBound = int64_t{1} << 40;

int64_t Pushed(const vt::Emulator& em) {
  const vt::Scrollback* sb = em.GetScrollback();
  return sb != nullptr ? sb->Pushed() : 0;
}

// a x b, held at the largest int64 instead of overflowing; both at least 0.
int64_t SaturatingMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > std::numeric_limits<int64_t>::max() / b) return std::numeric_limits<int64_t>::max();
  return a * b;
}

// A size a window asked for, held within the terminal's bound.
int Bound(int v) { return std::min(v, kMaxGrid); }

std::vector<std::string_view> SplitRows(std::string_view text) {
  std::vector<std::string_view> rows;
  while (true) {
    const size_t nl = text.find('\n');
    rows.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

// The first n characters of a row.
std::string Cut(std::string_view row, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < row.size(); ++i) {
    at += base::text::DecodeRune(row.substr(at)).size;
  }
  return std::string(row.substr(0, at));
}

}  // namespace

// --- Made by the session ------------------------------------------------------------------------

std::shared_ptr<View> Session::NewViewMargin(int cols, int rows, int margin) {
  return View::Make(shared_from_this(), cols, rows, margin, false);
}

base::Result<std::shared_ptr<View>> Session::NewGuestView(int cols, int rows) {
  if (!GuestOK()) return base::Fail(kErrNotShared);
  std::shared_ptr<View> v = View::Make(shared_from_this(), cols, rows, 0, true);
  // The offer may have ended while the view was being made.
  if (!GuestOK()) {
    v->Close();
    return base::Fail(kErrNotShared);
  }
  return v;
}

std::shared_ptr<View> View::Make(std::shared_ptr<sess::Session> s, int cols, int rows, int margin,
                                 bool guest) {
  const auto [grid_cols, grid_rows] = s->GridSize();
  if (cols < 1 || rows < 1) {
    cols = grid_cols;
    rows = grid_rows;
  }
  cols = Bound(cols);
  rows = Bound(rows);
  margin = Bound(std::max(margin, 0));
  auto v = std::make_shared<View>(Private{}, s, guest);
  {
    std::lock_guard lock(v->mu_);
    v->cols_ = cols;
    v->rows_ = rows + margin;
    v->margin_ = margin;
    v->em_cols_ = grid_cols;
    v->em_rows_ = grid_rows;
    v->clip_seen_ = s->ClipNow();
    v->gen_ = s->BufGen();
    v->ResetLocked(true, false);
  }
  s->AddView(v, ViewGrid{cols, rows, margin, guest});
  return v;
}

View::View(Private, std::shared_ptr<sess::Session> s, bool guest)
    : s_(std::move(s)), guest_(guest) {}

View::~View() {
  // A view let go without Close leaves the session too.
  if (!closed_) s_->DropView(this);
  // Ends the drain task, which holds the twin.
  if (em_) em_->Close();
}

// --- The twin -----------------------------------------------------------------------------------

void View::NewTwinLocked(int cols, int rows) {
  if (em_) em_->Close();
  std::shared_ptr<vt::Emulator> em = NewEmulator("view", cols, rows);
  vt::Callbacks cb;
  // Runs inside the twin's writes, all made under mu_.
  cb.CursorVisibility = [this](bool visible) { cur_vis_ = visible; };
  em->SetCallbacks(std::move(cb));
  // The twin's answers never reach the child, and never block its writes.
  base::Go("sess view replies " + s_->ID(), [em] {
    std::array<uint8_t, kTwinDrainPiece> buf;
    while (em->Read(buf)) {
    }
  });
  em_ = std::move(em);
}

int64_t View::TwinPushed() const { return Pushed(*em_); }

void View::ResetLocked(bool fresh, bool regrid) {
  twin_ = false;
  drift_ = false;
  NewTwinLocked(em_cols_, em_rows_);
  int64_t span = int64_t{em_cols_} * em_rows_ * kReplayPerCell;
  // A page beyond what the log keeps asks for everything kept.
  if (back_ > 0) span = std::max(span, SaturatingMul(back_, s_->ScrollChunk()));

  RawLog::TailResult tail;
  std::vector<SizeMark> marks;
  int64_t master_pushed;
  {
    std::lock_guard lock(s_->mu_);
    const vt::Emulator& master = *s_->em_;
    em_->CopyModesFrom(&master);
    if ((fresh || (regrid && master.IsAltScreen())) && back_ == 0 &&
        em_->Width() == master.Width() && em_->Height() == master.Height()) {
      em_->CopyScreenFrom(&master);
      cur_ = s_->raw_.Total();
      at_top_ = s_->raw_.Kept() == 0;
      cur_vis_ = !em_->CursorHidden();
      origin_ = Pushed(master) - TwinPushed();
      twin_ = true;
      return;
    }
    tail = s_->raw_.TailAlt(span);
    const int64_t from = tail.total - static_cast<int64_t>(tail.bytes.size());
    marks = s_->raw_.SizesIn(from, tail.total);
    if (!marks.empty()) em_->Resize(marks.front().cols, marks.front().rows);
    em_->SetAltScreen(tail.alt);
    at_top_ = static_cast<int64_t>(tail.bytes.size()) >= s_->raw_.Kept();
    master_pushed = Pushed(master);
  }

  // Each size takes effect exactly where it did, so lines wrap as they did when they came.
  const int64_t from = tail.total - static_cast<int64_t>(tail.bytes.size());
  const std::string_view bytes = tail.bytes;
  size_t pos = 0;
  for (size_t i = 1; i < marks.size(); ++i) {
    const size_t at = static_cast<size_t>(
        std::clamp<int64_t>(marks[i].at - from, static_cast<int64_t>(pos),
                            static_cast<int64_t>(bytes.size())));
    (void)em_->WriteString(bytes.substr(pos, at - pos));
    pos = at;
    em_->Resize(marks[i].cols, marks[i].rows);
  }
  (void)em_->WriteString(bytes.substr(pos));
  if (em_->Width() != em_cols_ || em_->Height() != em_rows_) em_->Resize(em_cols_, em_rows_);
  cur_ = tail.total;
  cur_vis_ = !em_->CursorHidden();
  origin_ = master_pushed - TwinPushed();
}

void View::FollowLocked() {
  std::string bytes;
  int64_t total, first, master_pushed;
  std::optional<std::string> session_text;
  {
    std::lock_guard lock(s_->mu_);
    const vt::Emulator& master = *s_->em_;
    first = s_->raw_.First();
    RawLog::SinceResult since = s_->raw_.Since(cur_);
    bytes = std::move(since.bytes);
    total = since.total;
    master_pushed = Pushed(master);
    if (twin_ && back_ == 0 && !bytes.empty() && em_->Width() == master.Width() &&
        em_->Height() == master.Height()) {
      session_text = master.String();
    }
  }
  const bool behind = cur_ < first;
  if (behind) {
    internal::Log("sess: view fell behind sid=%s cur=%d dropped=%d - refeeding %d bytes over the "
                  "screen",
                  s_->ID(), cur_, first - cur_, bytes.size());
  }
  if (!bytes.empty()) (void)em_->WriteString(bytes);
  cur_ = total;
  origin_ = master_pushed - TwinPushed();
  if (session_text) CompareLocked(*session_text, bytes.size(), behind);
}

void View::CompareLocked(const std::string& session_text, size_t fed, bool refeed) {
  const std::string view_text = em_->String();
  if (view_text == session_text) {
    if (drift_) {
      drift_ = false;
      internal::Log("sess: view matches session again sid=%s", s_->ID());
    }
    return;
  }
  if (drift_) return;
  drift_ = true;
  const std::vector<std::string_view> a = SplitRows(view_text);
  const std::vector<std::string_view> b = SplitRows(session_text);
  size_t row = 0;
  while (row < a.size() && row < b.size() && a[row] == b[row]) ++row;
  const std::string_view va = row < a.size() ? a[row] : "";
  const std::string_view vb = row < b.size() ? b[row] : "";
  internal::Log(
      "sess: view drifted from session sid=%s row=%d after=%d bytes refeed=%v view=%+q "
      "session=%+q",
      s_->ID(), row, fed, refeed, Cut(va, kDriftRowChars), Cut(vb, kDriftRowChars));
}

// --- What the window asks ----------------------------------------------------------------------

sess::Frame View::Frame() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    if (const int64_t gen = s_->BufGen(); gen != gen_) {
      gen_ = gen;
      back_ = 0;
      ResetLocked(false, false);
    }
    if (const auto [c, r] = s_->GridSize(); c != em_cols_ || r != em_rows_) {
      em_cols_ = c;
      em_rows_ = r;
      back_ = 0;
      ResetLocked(false, true);
    }
    FollowLocked();
  }
  int height = rows_;
  if (margin_ > 0) height = s_->BigBoardNow() ? std::max(rows_, em_rows_) : rows_ - margin_;
  sess::Frame f = Reflow(*em_, cols_, height, cur_vis_, crop_);
  f.gen = gen_;
  if (!f.alt) f.base += origin_;
  return f;
}

sess::Scroll View::Scroll(int64_t back) {
  std::lock_guard lock(mu_);
  back = std::max<int64_t>(back, 0);
  const int64_t chunk = s_->ScrollChunk();
  if (!closed_) {
    if (back != back_) {
      back_ = back;
      ResetLocked(false, false);
    }
    FollowLocked();
  }
  sess::Scroll page;
  page.back = back;
  page.chunk = chunk;
  if (em_->IsAltScreen()) {
    page.top = true;
    return page;
  }
  page.l = FoldScrollback(em_->GetScrollback(), em_->Width(), cols_);
  const sess::Frame f = Reflow(*em_, cols_, rows_, cur_vis_, crop_);
  page.base = f.base + origin_ - static_cast<int64_t>(page.l.size());
  page.top = at_top_;
  return page;
}

std::optional<Clip> View::TakeClip() {
  std::lock_guard lock(mu_);
  std::optional<Clip> c = s_->ClipAfter(clip_seen_);
  if (c) clip_seen_ = c->n;
  return c;
}

bool View::ResizeMargin(int cols, int rows, int margin) {
  if (cols < 1 || rows < 1) return false;
  cols = Bound(cols);
  rows = Bound(rows);
  margin = Bound(std::max(margin, 0));
  {
    std::lock_guard lock(mu_);
    if (cols == cols_ && rows + margin == rows_ && margin == margin_) return false;
    cols_ = cols;
    rows_ = rows + margin;
    margin_ = margin;
  }
  s_->NoteViewSize(this, cols, rows, margin);
  return true;
}

void View::Mouse(MousePress m) {
  {
    std::lock_guard lock(mu_);
    // Positions come from the window: held within its frame, then within the terminal.
    m.x = std::clamp(m.x, 0, std::max(cols_ - 1, 0));
    if (m.y >= 0 && static_cast<size_t>(m.y) < crop_.rows.size()) {
      const FoldRow& r = crop_.rows[static_cast<size_t>(m.y)];
      if (r.py >= 0) {
        m.x += r.x0;
        m.y = r.py;
      }
    }
    m.x = std::clamp(m.x, 0, std::max(em_cols_ - 1, 0));
    m.y = std::clamp(m.y, 0, std::max(em_rows_ - 1, 0));
  }
  s_->Mouse(m);
}

void View::Pan(int64_t dy) {
  std::lock_guard lock(mu_);
  dy = std::clamp(dy, -kPanBound, kPanBound);
  crop_.y = std::clamp(crop_.y + dy, -kPanBound, kPanBound);
}

void View::Leave() {
  if (guest_) gone_.Raise();
}

void View::Close() {
  s_->DropView(this);
  std::lock_guard lock(mu_);
  closed_ = true;
  em_->Close();
}

}  // namespace vantrel::sess
