// Handing every session to a new server build, and standing sessions up from such a hand-over.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "internal/gui/sess/log.h"
#include "internal/gui/sess/manager.h"

namespace vantrel::sess {

namespace {

int Side(int v, int def) { return v < 1 ? def : std::min(v, kMaxGrid); }

base::Error VersionError(int64_t version) {
  return base::Errorf("sess: 넘긴 표의 모양 %d 를 모른다(이 판은 %d)", version, kHandoffVersion);
}

}  // namespace

std::tuple<Handoff, std::vector<pty::Ticket>, base::Error> Manager::Handover() {
  Handoff table;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    table.seq = seq_;
    table.layout = layout_;
    for (const auto& [_, s] : by_id_) all.push_back(s);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->ID() < b->ID(); });

  std::vector<pty::Ticket> tickets;
  for (const auto& s : all) {
    auto* releaser = dynamic_cast<pty::Releaser*>(s->pty_.get());
    if (releaser == nullptr) {
      return {std::move(table), std::move(tickets),
              base::Errorf("sess: %s 의 pty 는 넘길 수 없다", s->ID())};
    }
    base::Result<pty::Ticket> ticket = releaser->Release();
    if (!ticket) {
      return {std::move(table), std::move(tickets),
              base::Errorf("sess: %s 를 못 놓았다: %w", s->ID(), ticket.error())};
    }
    // The reader ends on its own once the terminal is let go; the record is taken after it, so
    // that everything it read is in the log.
    s->Dead().Wait();
    HandoffSession rec = s->HandoffRecord(ticket->Pid(), static_cast<int64_t>(tickets.size()));
    int64_t kept = 0;
    for (const std::string& c : rec.raw.chunks) kept += static_cast<int64_t>(c.size());
    internal::Log("sess: handed over sid=%s pid=%d raw=%d", rec.id, rec.pid, kept);
    tickets.push_back(*ticket);
    table.sessions.push_back(std::move(rec));
  }
  return {std::move(table), std::move(tickets), base::Error()};
}

std::pair<std::shared_ptr<Manager>, base::Error> Manager::Resume(
    const Handoff& table, const std::vector<pty::Ticket>& tickets, Deps deps) {
  if (table.version != kHandoffVersion) return {nullptr, VersionError(table.version)};
  std::shared_ptr<Manager> m = New(std::move(deps));
  {
    std::lock_guard lock(m->mu_);
    m->seq_ = table.seq;
    m->layout_ = table.layout;
  }
  base::Error err = m->ResumeInto(table, tickets);
  return {std::move(m), std::move(err)};
}

base::Error Manager::ResumeInto(const Handoff& table, const std::vector<pty::Ticket>& tickets) {
  if (table.version != kHandoffVersion) return VersionError(table.version);
  {
    std::lock_guard lock(mu_);
    seq_ = std::max(seq_, table.seq);
  }
  std::vector<base::Error> failed;
  for (const HandoffSession& rec : table.sessions) {
    if (rec.fd < 0 || rec.fd >= static_cast<int64_t>(tickets.size())) {
      failed.push_back(base::Errorf("%s: fd %d 가 없다", rec.id, rec.fd));
      continue;
    }
    if (base::Error err = ResumeOne(tickets[static_cast<size_t>(rec.fd)], rec)) {
      // What cannot stand up is ended whole, so that nothing runs on where no window reaches.
      pty::Ticket t = tickets[static_cast<size_t>(rec.fd)];
      pty::Discard(t);
      failed.push_back(base::Errorf("%s: %w", rec.id, err));
    }
  }
  if (failed.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) list += ' ';
    list += failed[i].Message();
  }
  list += ']';
  return base::Errorf("sess: 다시 못 세운 세션 %d 개: %s", failed.size(), list);
}

base::Error Manager::ResumeOne(const pty::Ticket& ticket, const HandoffSession& rec) {
  base::Result<std::shared_ptr<pty::Pty>> p = adopt_(ticket, rec.pid);
  if (!p) return p.error();
  const int cols = Side(rec.cols, 80);
  const int rows = Side(rec.rows, 24);
  RawLog raw = RawLog::FromHandoff(rec.raw);
  auto s = std::make_shared<Session>(Session::Private{}, rec.id, "셸 " + rec.id, weak_from_this(),
                                     std::move(*p), clock_, cols, rows, rec.dir, raw.Limit());

  // The replay: the newest cols x rows x kReplaySpan bytes, each size taking effect where it
  // did, rebuild the scrollback; the snapshots then give the screens exactly.
  RawLog::TailResult tail;
  std::vector<SizeMark> marks;
  {
    std::lock_guard lock(s->mu_);
    s->raw_ = std::move(raw);
    if (s->raw_.Sizes().empty()) s->raw_.MarkSize(cols, rows);
    s->label_ = rec.label;
    s->shared_ = rec.shared;
    s->cur_vis_ = rec.curvis;
    tail = s->raw_.TailAlt(int64_t{cols} * rows * kReplaySpan);
    const int64_t from = tail.total - static_cast<int64_t>(tail.bytes.size());
    marks = s->raw_.SizesIn(from, tail.total);
    s->em_ = marks.empty() ? NewEmulator("sess", cols, rows)
                           : NewEmulator("sess", Side(marks.front().cols, cols),
                                         Side(marks.front().rows, rows));
    s->em_->SetAltScreen(tail.alt);
  }
  s->WireCallbacks();
  // Started before the replay, whose replies wait for a reader; they are dropped up to the
  // marker, which goes in behind the last of them.
  const std::string marker = NewMarker();
  s->StartReplies(marker);
  {
    std::lock_guard lock(s->mu_);
    vt::Emulator& em = *s->em_;
    const int64_t from = tail.total - static_cast<int64_t>(tail.bytes.size());
    const std::string_view bytes = tail.bytes;
    size_t pos = 0;
    for (size_t i = 1; i < marks.size(); ++i) {
      const size_t at = static_cast<size_t>(std::clamp<int64_t>(
          marks[i].at - from, static_cast<int64_t>(pos), static_cast<int64_t>(bytes.size())));
      (void)em.WriteString(bytes.substr(pos, at - pos));
      pos = at;
      em.Resize(Side(marks[i].cols, cols), Side(marks[i].rows, rows));
    }
    (void)em.WriteString(bytes.substr(pos));
    if (em.Width() != cols || em.Height() != rows) em.Resize(cols, rows);
    em.SetModeTable(rec.modes);
    if (rec.screens) em.PaintScreens(rec.screens->main, rec.screens->alt, rec.screens->on_alt);
    (void)em.InputPipe().Write(marker);
    s->cur_vis_ = rec.curvis;
    // Only now: protocol changes and clipboard texts in the replayed bytes are not taken again.
    s->kb_->Resume(rec.keys);
  }
  s->kb_->Attach(s->id_, *s->em_, s->pty_);
  s->WatchClip();
  {
    std::lock_guard lock(mu_);
    by_id_[s->id_] = s;
  }
  // raw: the bytes replayed.
  internal::Log("sess: resumed sid=%s pid=%d %dx%d raw=%d", s->id_, rec.pid, cols, rows,
                static_cast<int64_t>(tail.bytes.size()));
  Tell(s->id_, false, "born");
  s->StartReader();
  return {};
}

}  // namespace vantrel::sess
