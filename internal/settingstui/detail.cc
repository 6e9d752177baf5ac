// The device detail page, and the device actions it shares with the main page: rename, open and
// close a tunnel, remove an offline device from the list.
#include <time.h>

#include <string>
#include <tuple>

#include "base/format.h"
#include "base/text.h"
#include "internal/settingstui/app.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

namespace {

struct tm LocalOf(base::Time t) {
  const time_t secs = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm out {};
  localtime_r(&secs, &out);
  return out;
}

std::string HourMinute(base::Time t) {
  const struct tm lt = LocalOf(t);
  return base::Sprintf("%02d:%02d", lt.tm_hour, lt.tm_min);
}

// The local midnight that starts t's day, in seconds since the epoch.
time_t MidnightOf(base::Time t) {
  struct tm lt = LocalOf(t);
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return mktime(&lt);
}

}  // namespace

bool connected(const screen::Device& d) { return d.Mark() == "◎"; }

void App::drawDetail(tui::Frame& f, Page& p) {
  auto [dv, found] = device(p.device);
  if (auto it = renaming.find(p.device); !found && it != renaming.end()) {
    // The daemon's change notice came before the rename's answer.
    std::tie(dv, found) = device(it->second);
    if (found) p.device = it->second;
  }
  if (!found) {
    // The device has gone: back to the page underneath, which only the main page can be.
    stack.pop_back();
    drawMain(f, stack.back());
    return;
  }
  f.Title = "vantrel config › " + dv.name;
  detailBody(f, dv);
  f.Wrap = true;
  f.Desc = t(raw ? "vpn.v_hint_plain" : "vpn.v_hint");
}

void DetailBody(tui::Frame& f, const tui::Styles& st, std::string_view lang, base::Time now,
                const screen::Device& d, bool raw) {
  std::unique_ptr<App> a = App::Bare();
  a->st = st;
  a->snap.language = std::string(lang);
  a->now = [now] { return now; };
  a->raw = raw;
  a->detailBody(f, d);
}

void App::detailBody(tui::Frame& f, const screen::Device& d) const {
  if (d.online) {
    std::string word = pathWord(d);
    if (word.empty()) word = t("vpn.online");
    std::string line = dot(d) + " " + word;
    const std::string since = ago(d);
    if (!since.empty()) line += " · " + since;
    display::Style bold = st.Text;
    bold.attrs |= ansi::kBold;
    f.Styled(line, bold);
  } else {
    std::string line = dot(d) + " " + t("vpn.offline");
    const std::string when = seenAt(d.last_seen);
    if (!when.empty()) line += " · " + tx("vpn.last_seen", {{"when", when}});
    display::Style bold = st.Dim;
    bold.attrs |= ansi::kBold;
    f.Styled(line, bold);
  }
  f.Rule();
  auto info = [&](std::string_view key, const std::string& value) {
    f.Line(tui::Pad(t(key), 14) + (value.empty() ? "—" : value));
  };
  info("vpn.dtype", d.device_type);
  info("vpn.version", d.version);
  if (connected(d) && !d.local_addr.empty()) {
    info("vpn.addr_local", d.local_addr);
    info("vpn.addr_remote", d.remote_addr);
  }
  f.Rule();
  f.Styled(t("vpn.attempts"), st.Dim);
  int shown = 0;
  for (const screen::SharedAttempt& sa : d.attempts) {
    if (shown >= attemptsShown) break;
    auto [text, listed] = attemptLine(*sa);
    if (!listed) continue;
    ++shown;
    if (raw) {
      f.Styled("  " + HourMinute(sa->started) + "  " + tui::Cut(text, rawWidth), st.Dim);
    } else {
      f.Line("  " + HourMinute(sa->started) + "  " + text);
    }
  }
}

std::pair<std::string, bool> App::attemptLine(const screen::Attempt& a) const {
  if (a.outcome == "superseded") return {"", false};
  if (raw) {
    for (auto it = a.lines.rbegin(); it != a.lines.rend(); ++it) {
      if (it->kind == "ice.path") return {it->text, true};
    }
    for (auto it = a.lines.rbegin(); it != a.lines.rend(); ++it) {
      if (it->kind == "ice.state" && !it->text.empty()) return {it->text, true};
    }
    if (!a.lines.empty()) return {a.lines.back().text, true};
    return {a.outcome, true};
  }
  std::string text = a.status_label;
  if (text.empty()) {
    if (a.outcome == "running") text = screen::Label(screen::kConnecting, lang());
    if (a.outcome == "failed") text = screen::Label(screen::kFailed, lang());
  }
  if (!a.problem.empty()) text += (text.empty() ? "" : " — ") + a.problem;
  if (text.empty()) text = "—";
  return {text, true};
}

std::string App::seenAt(base::Time t) const {
  if (t.IsZero()) return "";
  const std::string hm = HourMinute(t);
  const time_t then = MidnightOf(t);
  const time_t today = MidnightOf(now());
  if (then == today) return tx("vpn.seen_today", {{"t", hm}});
  if (today - then == 24 * 60 * 60) return tx("vpn.seen_yesterday", {{"t", hm}});
  const struct tm lt = LocalOf(t);
  return tx("vpn.seen_date", {{"m", base::Sprintf("%d", lt.tm_mon + 1)},
                              {"d", base::Sprintf("%d", lt.tm_mday)},
                              {"t", hm}});
}

void App::deviceKey(const display::KeyEvent& ev, const screen::Device& d, bool detail) {
  if (signedOut()) return;
  const std::string name = d.name;
  if (ev.key == display::KeyF(8) || ev.key == display::kKeyDelete) {
    if (d.online) return;
    auto m = std::make_unique<Modal>();
    m->q = tx("vpn.del_q", {{"name", name}});
    m->note = t("vpn.del_note");
    m->buttons = {t("vpn.yes"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, name] {
      do_([dd = this->d, name](const base::Context& ctx) { return dd->Delete(ctx, name); }, nullptr);
    };
    modal = std::move(m);
    return;
  }
  if (ev.key == display::KeyF(2)) {
    auto fm = std::make_unique<Form>();
    fm->title = t("vpn.k_rename") + " — " + name;
    fm->label = t("vpn.newname");
    fm->value = name;
    fm->done = [this, name, detail](const std::string& value) {
      const std::string to(base::text::TrimSpace(value));
      if (to.empty() || to == name) return;
      if (detail) renaming[name] = to;
      do_([dd = this->d, name, to](const base::Context& ctx) { return dd->Rename(ctx, name, to); },
          [this, detail, name, to](const base::Error& err) {
            if (detail) renaming.erase(name);
            if (!err && detail) stack.back().device = to;
          });
    };
    form = std::move(fm);
    return;
  }
  if (ev.key == display::KeyF(5)) {
    if (!d.can_open) return;
    do_([dd = this->d, name](const base::Context& ctx) { return dd->StartTunnel(ctx, name); },
        nullptr);
    return;
  }
  if (ev.key == display::KeyF(6)) {
    if (!d.can_close) return;
    auto m = std::make_unique<Modal>();
    m->q = tx("vpn.close_q", {{"name", name}});
    m->note = snap.exit_on && snap.exit_device == name ? t("vpn.close_exit_note")
                                                        : t("vpn.close_note");
    m->buttons = {t("vpn.ok"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, name] {
      do_([dd = this->d, name](const base::Context& ctx) { return dd->CloseTunnel(ctx, name); },
          nullptr);
    };
    modal = std::move(m);
    return;
  }
  if (detail && ev.key == display::kKeyRune && (ev.rune == 'v' || ev.rune == 'V')) raw = !raw;
}

}  // namespace vantrel::settingstui
