// Copying and moving from a file pane to a folder on any device: one pane picks up and puts
// down, two panes ask for the destination in a box. The transfer runs on a background task
// through the transfer engine; its progress and clash questions come back to the UI task.
#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "base/text.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"
#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

const std::string kDot = " · ";

// What the panes must show again when a transfer ended.
struct carried {
  std::string to;
  std::string dst;
  Clip c;
};

}  // namespace

std::string commas(int64_t n) {
  const bool neg = n < 0;
  std::string digits = std::to_string(n);
  if (neg) digits.erase(0, 1);
  std::string out;
  const int len = static_cast<int>(digits.size());
  for (int i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[static_cast<size_t>(i)];
  }
  return neg ? "-" + out : out;
}

bool absFar(std::string_view dst) {
  if (!dst.empty() && (dst[0] == '/' || dst[0] == '\\')) return true;
  return dst.size() >= 2 && dst[1] == ':';
}

bool App::canDrop() const { return fp->list && !fp->loading && fp->err.empty(); }

pane& App::other() { return fp == &panes[0] ? panes[1] : panes[0]; }

std::vector<std::string> App::picked() const {
  if (!canDrop()) return {};
  std::vector<std::string> out;
  for (const localfs::Entry& e : fp->rows) {
    if (auto m = fp->marks.find(e.name); m != fp->marks.end() && m->second) out.push_back(e.name);
  }
  if (out.empty()) {
    if (const localfs::Entry* e = fp->entry()) out.push_back(e->name);
  }
  return out;
}

void App::carryKey(bool move) {
  if (carry) return;
  if (two) return askCarry(move);
  if (!clip) return pickUp(move);
  if (clip->move == move) putDown();
}

namespace {

std::shared_ptr<Clip> clipOf(const pane& p, const std::vector<std::string>& names, bool move) {
  auto c = std::make_shared<Clip>();
  c->move = move;
  c->from = p.id;
  c->dev = p.dev;
  c->dir = p.list->path;
  for (const std::string& n : names) c->paths.push_back(across::JoinFar(p.id, c->dir, n));
  c->what = names.front();
  return c;
}

}  // namespace

void App::pickUp(bool move) {
  if (focus != onFiles) return;
  const std::vector<std::string> names = picked();
  if (names.empty()) return;
  std::shared_ptr<Clip> c = clipOf(*fp, names, move);
  if (names.size() > 1) {
    c->what = tx("phone.files.and_more",
                 {{"name", names.front()}, {"n", std::to_string(names.size() - 1)}});
  }
  clip = std::move(c);
  fp->marks.clear();
}

void App::putDown() {
  if (!canDrop() || !files || !clip) return;
  if (startCarry(*clip, fp->id, fp->list->path)) clip.reset();
}

void App::askCarry(bool move) {
  if (focus != onFiles || !files) return;
  const std::vector<std::string> names = picked();
  if (names.empty()) return;
  pane& o = other();
  if (!o.list) return;
  std::shared_ptr<Clip> c = clipOf(*fp, names, move);
  if (names.size() > 1) c->what = tx("phone.files.count", {{"n", std::to_string(names.size())}});
  auto a = std::make_shared<Asking>();
  a->c = std::move(c);
  a->to = o.id;
  a->toDev = o.dev;
  const int n = static_cast<int>(base::text::RuneCount(o.list->path));
  a->f = field::Of(o.list->path, n, n, true);
  ask = std::move(a);
}

void App::askKey(const display::KeyEvent& ev) {
  switch (ev.key) {
    case display::kKeyTab:
      ask->focus = (ask->focus + 1) % 3;
      return;
    case display::kKeyBacktab:
      ask->focus = (ask->focus + 2) % 3;
      return;
    case display::kKeyEnter:
      if (ask->focus == 2) {
        ask.reset();
        return;
      }
      return askCommit();
    case display::kKeyEscape:
      ask.reset();
      return;
    case display::kKeyRight:
    case display::kKeyLeft:
      if (ask->focus != 0) {
        ask->focus = ev.key == display::kKeyRight ? 2 : 1;
        return;
      }
      break;
    default:
      break;
  }
  if (ask->focus == 0) ask->f.key(ev);
}

void App::askCommit() {
  std::shared_ptr<Asking> a = ask;
  std::string dst(base::text::TrimSpace(a->f.text()));
  if (dst.empty()) {
    ask.reset();
    return;
  }
  if (!absFar(dst)) {
    if (a->to != a->c->from) {
      strip = t("vpn.dst_whole");
      return;
    }
    dst = across::JoinFar(a->c->from, a->c->dir, dst);
  }
  if (!startCarry(*a->c, a->to, dst)) return;
  ask.reset();
  if (fp->id == a->c->from && fp->list && fp->list->path == a->c->dir) fp->marks.clear();
}

bool App::startCarry(const Clip& c, const std::string& to, const std::string& dst) {
  if (to == c.from) {
    // The engine's own rules decide what the same folder is (a trailing "/", "./", or on a
    // Windows-form path another letter case or separator), so written differently it is still
    // refused here in words, not by the engine after the transfer started.
    if (dst == c.dir || (across::withinFar(c.dir, dst) && across::withinFar(dst, c.dir))) {
      strip = t(two ? "vpn.same_dst" : "vpn.same_place");
      return false;
    }
    for (const std::string& p : c.paths) {
      if (dst == p || dst.starts_with(p + "/") || dst.starts_with(p + "\\") ||
          across::withinFar(p, dst)) {
        strip = t("vpn.into_itself");
        return false;
      }
    }
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cr = std::make_shared<Carrying>();
  cr->move = c.move;
  cr->stop = cancel;
  cr->prog.state = "walk";
  App* ui = this;
  std::weak_ptr<Carrying> weak = cr;
  auto post = this->post;
  cr->p = across::NewPusher(
      [post, ui, weak](const across::Progress& pr) {
        post([ui, weak, pr] {
          if (pr.state == "ask" && pr.ask) {
            if (std::shared_ptr<Carrying> job = weak.lock()) ui->askClash(job, *pr.ask);
            return;
          }
          if (ui->carry) ui->carry->prog = pr;
        });
      },
      0, to, dst);
  carry = cr;
  across::Job job;
  job.From = c.from;
  job.Paths = c.paths;
  job.To = to;
  job.Dst = dst;
  job.Move = c.move;
  job.Ask = true;
  auto done = std::make_shared<carried>(carried{to, dst, c});
  async([files = files, post, ui, ctx = ctx, cancel = cancel, job, pusher = cr->p, done, weak] {
    across::Ran ran = files->Carry(ctx, job, pusher.get());
    post([ui, err = ran.err, done, weak] {
      ui->carry.reset();
      // A question that came in as the job was stopping can no longer be answered.
      if (std::shared_ptr<Carrying> job = weak.lock()) {
        if (std::shared_ptr<Modal> q = job->question.lock(); q && ui->modal == q) ui->modal.reset();
      }
      if (base::Is(err, across::ErrStopped)) {
        ui->strip = ui->t("vpn.carry_stopped");
      } else if (err) {
        ui->strip = ui->tx("vpn.failed", {{"detail", ui->filesWhy(err)}});
      }
      for (pane& p : ui->panes) {
        if (!p.list) continue;
        const bool dst_here = p.id == done->to && p.list->path == done->dst;
        const bool src_here = done->c.move && p.id == done->c.from && p.list->path == done->c.dir;
        if (!dst_here && !src_here) continue;
        const localfs::Entry* e = p.entry();
        ui->listIn(&p, p.list->path, "", e ? e->name : "", false);
      }
    });
    cancel();
  });
  return true;
}

std::string App::clashFacts(int64_t size, int64_t mtime) const {
  std::string out = tx("phone.files.bytes", {{"n", commas(size)}});
  if (mtime > 0) {
    const time_t t = static_cast<time_t>(mtime);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    out += kDot + buf;
  }
  return out;
}

void App::askClash(std::shared_ptr<Carrying> cr, const across::Clash& c) {
  auto m = std::make_shared<Modal>();
  m->q = t("phone.files.clash_title");
  m->lines = {tx("phone.files.clash_there", {{"name", c.name}}),
              tx("phone.files.clash_new", {{"facts", clashFacts(c.size, c.mtime)}}),
              tx("phone.files.clash_old", {{"facts", clashFacts(c.old_size, c.old_mtime)}})};
  m->buttons = {t("phone.files.overwrite"), t("phone.files.overwrite_all"), t("phone.files.skip"),
                t("phone.files.skip_all"), t("vpn.cancel")};
  m->focus = 2;
  m->pick = [cr](int i) {
    const across::Choice choice =
        i >= 0 && i < static_cast<int>(clashChoices.size()) ? clashChoices[static_cast<size_t>(i)]
                                                            : across::kCancel;
    (void)across::Answer(cr->p.get(), choice);
  };
  cr->question = m;
  modal = std::move(m);
}

std::string App::carryText() const {
  if (carry) {
    const std::string verb = t(carry->move ? "phone.files.moving" : "phone.files.copying");
    const across::Progress& p = carry->prog;
    std::string detail;
    if (p.state == "walk") {
      detail = t("phone.files.counting");
    } else {
      detail = p.name + " " + std::to_string(p.done) + "/" + std::to_string(p.total);
      if (p.of > 0 && p.bytes < p.of) detail += kDot + std::to_string(p.bytes * 100 / p.of) + "%";
    }
    detail = std::string(base::text::TrimSpace(detail));
    return verb + kDot + detail + kDot + t("vpn.esc_stop");
  }
  if (clip) {
    return t(clip->move ? "phone.files.move_to" : "phone.files.copy_to") + kDot +
           tx("phone.files.clip", {{"what", clip->what}, {"device", clip->dev}}) + kDot +
           t("vpn.esc_let_go");
  }
  return "";
}

bool App::carryEsc() {
  if (carry) {
    carry->stop();
    return true;
  }
  if (clip) {
    clip.reset();
    return true;
  }
  return false;
}

std::vector<tui::Key> App::carryKeys() const {
  std::vector<tui::Key> keys = {{"F5", t("phone.files.copy"), true, 0},
                                {"F6", t("phone.files.move"), true, 0}};
  if (!running() || carry) return keys;
  if (clip) {
    tui::Key& k = keys[clip->move ? 1 : 0];
    k.Label = t(clip->move ? "phone.files.move_here" : "phone.files.copy_here");
    k.Off = !canDrop();
    return keys;
  }
  const bool on = focus == onFiles && !picked().empty() &&
                  (!two || (fp == &panes[0] ? panes[1] : panes[0]).list.has_value());
  keys[0].Off = !on;
  keys[1].Off = !on;
  return keys;
}

void App::drawAsk(display::Screen& s) {
  const Asking& a = *ask;
  const std::string title = t(a.c->move ? "phone.files.move" : "phone.files.copy");
  const std::vector<std::string> buttons = {title, t("vpn.cancel")};
  const std::string tag = a.to == across::kLocal ? "" : a.toDev + ":";
  const int tag_w = tui::Width(tag);
  const int reserve = std::max(48, tag_w + static_cast<int>(a.f.val.size()) + 2);
  const std::vector<tui::Seg> lines = {
      {tx(a.c->move ? "vpn.moves" : "vpn.copies", {{"what", a.c->what}}), st.Text},
      {"", st.Text},
      {std::string(static_cast<size_t>(reserve), ' '), st.Text}};
  auto [bw, bh] = tui::OverlaySize(s.Width(), title, lines, buttons);
  const int x0 = std::max((s.Width() - bw) / 2, 0);
  const int y0 = std::max((s.Height() - bh) / 2 - 1, 0);
  tui::OverlayBox(s, st, x0, y0, bw - 2, title, lines, buttons, a.focus - 1);
  int fx = x0 + 2;
  int fw = bw - 4;
  if (!tag.empty()) {
    s.PutString(fx, y0 + 3, tag, st.Text);
    fx += tag_w;
    fw -= tag_w;
  }
  if (a.focus == 0) {
    a.f.draw(s, fx, y0 + 3, fw, st.Sel);
  } else {
    field quiet = a.f;
    quiet.fresh = false;
    quiet.pos = -1;
    quiet.draw(s, fx, y0 + 3, fw, st.Sel);
  }
}

}  // namespace vantrel::vpntui
