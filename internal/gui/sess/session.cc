#include "internal/gui/sess/session.h"

#include <algorithm>
#include <array>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "base/task.h"
#include "base/text.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/tmux.h"

namespace vantrel::sess {

namespace {

// The big-board list and its lock, a leaf read under the session lock. Never destroyed: the
// tasks of a session or a window may still ask while the process exits.
std::shared_mutex& BigBoardMu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}
const std::vector<std::string>& BigBoardList() {
  static const auto* list = new std::vector<std::string>{"claude"};
  return *list;
}

constexpr std::string_view kHostChars = "-_.~!$&'()*+,;=:[]<>\"";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent escapes decoded; none when one is broken. In a host an escape may only stand for a
// byte of 0x80 or above (or for '%' itself), and only the characters a host allows may appear.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      if (host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 &&
        !(IsAsciiAlnum(c) || kHostChars.find(c) != std::string_view::npos)) {
      return std::nullopt;
    }
    out += c;
    ++i;
  }
  return out;
}

// The path of a file URL, or none when the text does not parse as a URL.
std::optional<std::string> FileURLPath(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  const size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!Unescape(s.substr(hash + 1), false)) return std::nullopt;
    s = s.substr(0, hash);
  }
  s.remove_prefix(std::string_view("file://").size());
  s = s.substr(0, s.find('?'));
  const size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : s.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.starts_with('[')) {
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = authority.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    }
  }
  if (!Unescape(authority, true)) return std::nullopt;
  return Unescape(path, false);
}

}  // namespace

bool BigBoard(std::string_view program) {
  std::string name = base::text::ToLower(program);
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  std::shared_lock lock(BigBoardMu());
  const auto& list = BigBoardList();
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string DirFromReport(std::string_view reported) {
  if (reported.size() > 6 && reported.starts_with("file://")) {
    if (auto path = FileURLPath(reported); path && !path->empty()) {
      const std::string_view p = *path;
      // "/C:/Users" names a drive: the slash is only the URL's.
      if (p.size() > 2 && p[0] == '/' && IsAsciiLetter(p[1]) && p[2] == ':') {
        return std::string(p.substr(1));
      }
      return std::string(p);
    }
  }
  return std::string(reported);
}

std::string CleanLabel(std::string_view name) {
  constexpr size_t kMax = 64;
  std::string out;
  size_t count = 0;
  bool gap = false;  // characters were dropped since the last one kept
  while (!name.empty() && count < kMax) {
    const base::text::DecodedRune r = base::text::DecodeRune(name);
    const std::string_view ch = name.substr(0, r.size);
    name.remove_prefix(r.size);
    if (r.rune < 32 || r.rune == 127 || base::text::IsSpace(r.rune)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) {
      // A blank only where a character can still follow it.
      if (count + 1 >= kMax) break;
      out += ' ';
      ++count;
    }
    gap = false;
    out += ch;
    ++count;
  }
  return out;
}

// --- Session -----------------------------------------------------------------------------------

Session::Session(Private, std::string id, std::string fallback, std::weak_ptr<Manager> mgr,
                 std::shared_ptr<pty::Pty> pty, base::Clock& clock, int cols, int rows,
                 std::string dir, int64_t raw_cap)
    : id_(std::move(id)),
      fallback_(std::move(fallback)),
      mgr_(std::move(mgr)),
      pty_(std::move(pty)),
      clock_(clock),
      em_(NewEmulator("sess", cols, rows)),
      raw_(raw_cap),
      dir_(std::move(dir)),
      cols_(cols),
      rows_(rows) {
  raw_.MarkSize(cols, rows);
}

Session::~Session() = default;

void Session::Wire() {
  WireCallbacks();
  kb_->Attach(id_, *em_, pty_);
}

void Session::WireCallbacks() {
  // The emulator belongs to this session and calls back only inside the session's own calls on
  // it, all made under mu_.
  vt::Callbacks cb;
  cb.WorkingDirectory = [this](std::string_view path) { OnDirectory(path); };
  cb.CursorVisibility = [this](bool visible) {
    cur_vis_ = visible;
    Ping();
  };
  cb.AltScreen = [this](bool) { ++alt_flips_; };
  em_->SetCallbacks(std::move(cb));
}

HandoffSession Session::HandoffRecord(pid_t pid, int64_t fd) const {
  std::lock_guard lock(mu_);
  HandoffSession r;
  r.id = id_;
  r.label = label_;
  r.dir = dir_;
  r.cols = cols_;
  r.rows = rows_;
  r.shared = shared_;
  r.pid = pid;
  r.fd = fd;
  r.raw = raw_.Handoff();
  r.modes = em_->ModeTable();
  r.keys = kb_->Snapshot();
  vt::ScreenSnaps snaps = em_->SnapScreens();
  r.screens = ScreensHandoff{std::move(snaps.main), std::move(snaps.alt), snaps.alt_screen};
  r.curvis = cur_vis_;
  return r;
}

void Session::Start(std::optional<std::string> marker) {
  StartReplies(std::move(marker));
  StartReader();
}

void Session::StartReplies(std::optional<std::string> marker) {
  std::shared_ptr<Session> self = shared_from_this();
  base::Go("sess replies " + id_,
           [self, marker = std::move(marker)]() mutable { self->ReplyLoop(std::move(marker)); });
}

void Session::StartReader() {
  std::shared_ptr<Session> self = shared_from_this();
  base::Go("sess reader " + id_, [self] { self->ReadLoop(); });
}

void Session::ReadLoop() {
  std::vector<uint8_t> buf(kReadSize);
  base::Error read_err;
  while (true) {
    auto n = pty_->Read(buf);
    if (!n) {
      read_err = n.error();
      break;
    }
    {
      std::lock_guard lock(mu_);
      WriteOutputLocked(std::span<const uint8_t>(buf.data(), *n));
    }
    ScheduleForeground();
    Ping();
  }

  int64_t total, kept, dropped, cap;
  {
    std::lock_guard lock(mu_);
    alive_ = false;
    total = raw_.Total();
    kept = raw_.Kept();
    dropped = raw_.Dropped();
    cap = raw_.Limit();
    if (fg_timer_) fg_timer_->Stop();
  }
  internal::Log("sess: raw sid=%s total=%d kept=%d dropped=%d cap=%d", id_, total, kept, dropped,
                cap);
  auto* releaser = dynamic_cast<pty::Releaser*>(pty_.get());
  if (releaser != nullptr && releaser->Released()) {
    // Handed over: the child runs on under the next owner; nothing here ends it.
    internal::Log("sess: let go sid=%s - handed over", id_);
    if (auto m = mgr_.lock()) m->Remove(id_);
    em_->Close();
    dead_.Raise();
    Ping();
    return;
  }
  internal::Log("sess: shell ended sid=%s read=%v", id_, read_err);
  if (auto m = mgr_.lock()) m->Remove(id_);
  (void)pty_->Close();  // always succeeds
  // Ends the reply task: the emulator answers nothing more.
  em_->Close();
  dead_.Raise();
  Ping();
}

void Session::ReplyLoop(std::optional<std::string> marker) {
  std::array<uint8_t, kReplyPiece> buf;
  bool failed = false;
  while (true) {
    auto n = em_->Read(buf);
    if (!n) return;  // the emulator was closed
    const std::string_view piece(reinterpret_cast<const char*>(buf.data()), *n);
    if (marker) {
      if (piece == *marker) marker.reset();
      continue;
    }
    // After a failed write the answers are still taken and dropped: every write of the
    // emulator waits for this reader, and the output reader writes under the session lock.
    if (failed) continue;
    if (pty_->Write(piece)) failed = true;
  }
}

void Session::WriteOutputLocked(std::span<const uint8_t> p) {
  const bool was_alt = em_->IsAltScreen();
  alt_flips_ = 0;
  (void)em_->Write(p);  // fails only once the emulator is closed, after the reader's end
  raw_.Add(p);
  raw_.MarkAlt(was_alt, alt_flips_ > 0);
}

void Session::ScheduleForeground() {
  {
    std::lock_guard lock(mu_);
    if (fg_pending_ || !alive_) return;
    fg_pending_ = true;
  }
  std::weak_ptr<Session> weak = weak_from_this();
  auto timer = clock_.AfterFunc(kForegroundDelay, [weak] {
    if (auto s = weak.lock()) s->CheckForeground();
  });
  std::lock_guard lock(mu_);
  fg_timer_ = std::move(timer);
}

void Session::CheckForeground() {
  std::string name = pty_->Foreground();
  {
    std::lock_guard lock(mu_);
    fg_pending_ = false;
  }
  SetForeground(std::move(name));
}

void Session::SetForeground(std::string name) {
  bool regrid;
  {
    std::lock_guard lock(mu_);
    if (!alive_ || name == cmd_name_) return;
    regrid = BigBoard(name) != BigBoard(cmd_name_);
    cmd_name_ = std::move(name);
  }
  if (regrid) ApplyPtyGrid();
  Ping();
  Tell("renamed");
}

void Session::OnDirectory(std::string_view reported) {
  std::string dir = DirFromReport(reported);
  const bool changed = dir != dir_;
  dir_ = std::move(dir);
  Ping();
  if (changed) Tell("renamed");
}

std::string Session::TitleLocked() const {
  if (!label_.empty()) return label_;
  if (!cmd_name_.empty()) return base::text::ToLower(cmd_name_);
  std::string_view d = dir_;
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.remove_suffix(1);
  if (const size_t sep = d.find_last_of("/\\"); sep != std::string_view::npos) {
    d.remove_prefix(sep + 1);
  }
  if (!d.empty()) return std::string(d);
  return fallback_;
}

sess::Info Session::Info() const {
  std::lock_guard lock(mu_);
  return sess::Info{id_, TitleLocked(), dir_, cols_, rows_, alive_, shared_};
}

base::Error Session::Key(std::string_view bytes) { return pty_->Write(bytes); }

base::Error Session::KeyPress(const sess::KeyPress& k) {
  const KeyPlan plan = PlanKey(
      k, [this] { return TmuxInner(*pty_); }, [this] { return kb_->Form(); });
  switch (plan.kind) {
    case KeyPlan::Kind::kDirect:
      return pty_->Write(plan.bytes);
    case KeyPlan::Kind::kEmulator: {
      std::lock_guard lock(mu_);
      em_->SendKey(plan.event);
      return {};
    }
    case KeyPlan::Kind::kNothing:
      break;
  }
  return {};
}

void Session::Paste(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  em_->SendPaste(text);
}

void Session::Mouse(const MousePress& m) {
  const std::optional<vt::MouseEvent> e = MouseEventOf(m);
  if (!e) return;
  std::lock_guard lock(mu_);
  if (e->button == vt::MouseButton::kNone &&
      !(e->kind == vt::MouseEventKind::kMotion && em_->MouseAnyMotion())) {
    return;
  }
  em_->SendMouse(*e);
}

base::Error Session::ClearBuffer() {
  {
    std::lock_guard lock(mu_);
    raw_.Clear();
    ++bufgen_;
    (void)em_->WriteString("\x1b[H\x1b[2J");  // fails only once the session has ended
    em_->ClearScrollback();
  }
  Ping();
  return pty_->Write("\x0c");
}

RawDump Session::Dump() const {
  std::lock_guard lock(mu_);
  RawLog::TailResult all = raw_.TailAlt(0);
  RawDump d;
  d.total = all.total;
  d.start = all.total - static_cast<int64_t>(all.bytes.size());
  d.start_alt = all.alt;
  d.sizes = raw_.Sizes();
  d.cols = cols_;
  d.rows = rows_;
  d.b = std::move(all.bytes);
  return d;
}

void Session::SetLabel(std::string_view name) {
  std::string label = CleanLabel(name);
  {
    std::lock_guard lock(mu_);
    if (label == label_) return;
    label_ = label;
  }
  Tell("renamed");
  internal::Log("sess: label sid=%s %q", id_, label);
}

void Session::SetShared(bool on) {
  bool changed, admission;
  std::vector<std::shared_ptr<ViewHandle>> leave;
  {
    std::lock_guard lock(mu_);
    const bool before = GuestOKLocked();
    changed = shared_ != on;
    shared_ = on;
    const bool after = GuestOKLocked();
    admission = before != after;
    if (before && !after) leave = GuestsLocked();
  }
  if (changed || admission) Tell("renamed");
  if (changed) internal::Log("sess: shared sid=%s %v", id_, on);
  for (const auto& v : leave) v->Leave();
}

bool Session::GuestOK() const {
  std::lock_guard lock(mu_);
  return GuestOKLocked();
}

bool Session::GuestOKLocked() const {
  if (!shared_ || !alive_) return false;
  return std::any_of(views_.begin(), views_.end(),
                     [](const auto& e) { return !e.second.grid.guest; });
}

std::vector<std::shared_ptr<ViewHandle>> Session::GuestsLocked() const {
  std::vector<std::shared_ptr<ViewHandle>> out;
  for (const auto& [_, e] : views_) {
    if (!e.grid.guest) continue;
    if (auto v = e.view.lock()) out.push_back(std::move(v));
  }
  return out;
}

void Session::AddView(const std::shared_ptr<ViewHandle>& view, ViewGrid grid) {
  bool admission;
  {
    std::lock_guard lock(mu_);
    const bool before = GuestOKLocked();
    views_[view.get()] = ViewEntry{view, view->Notify(), grid};
    RebuildEyesLocked();
    admission = before != GuestOKLocked();
  }
  if (admission) Tell("renamed");
  ApplyPtyGrid();
}

void Session::DropView(const ViewHandle* view) {
  bool admission;
  std::vector<std::shared_ptr<ViewHandle>> leave;
  {
    std::lock_guard lock(mu_);
    auto it = views_.find(view);
    if (it == views_.end()) return;
    const bool before = GuestOKLocked();
    views_.erase(it);
    RebuildEyesLocked();
    const bool after = GuestOKLocked();
    admission = before != after;
    if (before && !after) leave = GuestsLocked();
  }
  if (admission) Tell("renamed");
  for (const auto& v : leave) v->Leave();
  ApplyPtyGrid();
}

void Session::NoteViewSize(const ViewHandle* view, int cols, int rows, int margin) {
  {
    std::lock_guard lock(mu_);
    auto it = views_.find(view);
    if (it == views_.end()) return;
    it->second.grid.cols = cols;
    it->second.grid.rows = rows;
    it->second.grid.margin = margin;
  }
  ApplyPtyGrid();
}

int64_t Session::BufGen() const {
  std::lock_guard lock(mu_);
  return bufgen_;
}

std::pair<int, int> Session::GridSize() const {
  std::lock_guard lock(mu_);
  return {cols_, rows_};
}

bool Session::BigBoardNow() const {
  std::lock_guard lock(mu_);
  return BigBoard(cmd_name_);
}

void Session::ApplyPtyGrid() {
  std::lock_guard order(grid_mu_);
  int cols, rows;
  size_t count;
  {
    std::lock_guard lock(mu_);
    int64_t c = std::numeric_limits<int64_t>::max();
    int64_t r = std::numeric_limits<int64_t>::max();
    int64_t margin = 0;
    bool any = false;
    for (const auto& [_, e] : views_) {
      if (e.grid.guest) continue;
      any = true;
      c = std::min<int64_t>(c, e.grid.cols);
      r = std::min<int64_t>(r, e.grid.rows);
      margin = std::max<int64_t>(margin, e.grid.margin);
    }
    if (!any) return;
    // Sizes come from windows: bounded before the master, the marks or the terminal see them.
    c = std::min<int64_t>(c, kMaxGrid);
    r = std::min<int64_t>(r, kMaxGrid);
    if (r > 0 && BigBoard(cmd_name_))
      r = std::min<int64_t>(r + std::min<int64_t>(margin, kMaxGrid), kMaxGrid);
    if (c < 1 || r < 1 || (c == cols_ && r == rows_)) return;
    cols = static_cast<int>(c);
    rows = static_cast<int>(r);
    SetGridLocked(cols, rows);
    count = views_.size();
  }
  internal::Log("sess: pty grid sid=%s %dx%d (min of %d view(s))", id_, cols, rows, count);
  (void)pty_->Resize(cols, rows);  // the grid and marks already hold the new size
}

void Session::SetGridLocked(int cols, int rows) {
  em_->Resize(cols, rows);
  cols_ = cols;
  rows_ = rows;
  raw_.MarkSize(cols, rows);
}

void Session::RebuildEyesLocked() {
  auto eyes = std::make_shared<std::vector<std::shared_ptr<Eye>>>();
  eyes->reserve(views_.size());
  for (const auto& [_, e] : views_) {
    if (e.eye) eyes->push_back(e.eye);
  }
  eyes_.store(std::move(eyes));
}

void Session::Ping() const {
  const auto eyes = eyes_.load();
  for (const auto& e : *eyes) e->TrySend(Tick{});
}

void Session::Tell(std::string_view reason) const {
  if (auto m = mgr_.lock()) m->Tell(id_, false, reason);
}

}  // namespace vantrel::sess
