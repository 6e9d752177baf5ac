#include "internal/settingstui/app.h"

#include <mutex>

#include "base/clock.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/ipc/client.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

namespace {

constexpr std::string_view kTitle = "vantrel config";

// Where background tasks hand their work to the loop: the screen while Run runs, nothing after,
// so that a call still in flight when the UI ends posts into nothing.
struct Mailbox {
  std::mutex mu;
  display::Screen* screen = nullptr;

  void Post(std::any data) {
    std::lock_guard lk(mu);
    if (screen != nullptr) screen->PostInterrupt(std::move(data));
  }
  void Close() {
    std::lock_guard lk(mu);
    screen = nullptr;
  }
};

using Posted = std::function<void()>;

}  // namespace

std::unique_ptr<App> App::New(doors::Daemon& d) {
  std::unique_ptr<App> a = Bare();
  a->d = &d;
  return a;
}

std::unique_ptr<App> App::Bare() {
  std::unique_ptr<App> a(new App());
  a->st = tui::AppStyles();
  a->stack = {Page{}};
  a->now = [] { return base::RealClock().Now(); };
  a->async = [](std::function<void()> fn) { fn(); };
  a->post = [](std::function<void()> fn) { fn(); };
  return a;
}

base::Error Run(const base::Context& ctx, display::Screen& screen, doors::Daemon& d,
                const std::string& socket) {
  std::unique_ptr<App> a = App::New(d);
  auto box = std::make_shared<Mailbox>();
  box->screen = &screen;
  a->async = [](std::function<void()> fn) { base::Go("settingstui call", std::move(fn)); };
  a->post = [box](std::function<void()> fn) { box->Post(Posted(std::move(fn))); };

  auto [run_ctx, cancel] = base::WithCancel(ctx);
  a->Refresh(run_ctx);
  base::TaskHandle watch = base::Go("settingstui watch", [box, run_ctx, socket] {
    ipc::WatchLoop(
        run_ctx, socket, [box] { box->Post(refresh{}); }, [](const base::Error&) {});
  });
  auto finish = [&] {
    cancel();
    box->Close();
    watch.JoinFor(std::chrono::seconds(5));
    return base::Error();
  };

  while (!a->quit) {
    a->Draw(screen);
    screen.Show();
    std::optional<display::Event> ev = screen.PollEvent();
    if (!ev) return finish();
    if (auto* k = std::get_if<display::KeyEvent>(&*ev)) {
      a->Key(*k);
    } else if (std::holds_alternative<display::ResizeEvent>(*ev)) {
      screen.Sync();
    } else if (auto* in = std::get_if<display::InterruptEvent>(&*ev)) {
      if (auto* fn = std::any_cast<Posted>(&in->data)) {
        if (*fn) (*fn)();
      } else if (std::any_cast<refresh>(&in->data) != nullptr) {
        auto [limited, release] = base::WithTimeout(run_ctx, actionTimeout);
        a->Refresh(limited);
        release();
      }
    }
  }
  return finish();
}

void App::Refresh(const base::Context& ctx) {
  auto got = d->Fetch(ctx);
  if (!got) {
    strip = tx("vpn.failed", {{"detail", got.error().Message()}});
    return;
  }
  snap = std::move(*got);
  orgFollow();
  googleDone();
}

void App::Draw(display::Screen& screen) {
  tui::Frame f;
  f.Title = std::string(kTitle);
  Page& top = stack.back();
  switch (top.kind) {
    case scrMain:
      drawMain(f, top);
      break;
    case scrDetail:
      drawDetail(f, top);
      break;
    case scrExit:
      drawExit(f, top);
      break;
    case scrSettings:
      drawSettings(f, top);
      break;
    case scrAccounts:
      drawAccounts(f, top);
      break;
    case scrLogin:
      drawLogin(f);
      break;
    case scrOrg:
      drawOrg(f, top);
      break;
    case scrPassword:
      f.Title = std::string(kTitle) + " › " + t("phone.password.title");
      drawPassword(f);
      break;
  }
  if (snap.exit_lost) f.Strip = t("vpn.strip_lost");
  if (snap.exit_suspended && !snap.exit_device.empty()) f.Strip = t("vpn.strip_lost_open");
  if (!strip.empty()) f.Strip = strip;
  f.Keys = fnKeys();
  screen.SetStyle(display::StyleOf(display::Color(), st.Text.bg));
  f.Draw(screen, st);
  if (form) {
    const std::vector<tui::Seg> line = {
        {tui::Pad(form->label, 10) + " " + tui::Pad(form->value + "_", 30), st.Sel}};
    tui::Overlay(screen, st, form->title, line, {}, 0);
  }
  if (modal) {
    std::vector<tui::Seg> lines;
    // Every "\n" starts a line; an empty note is one empty line.
    size_t at = 0;
    while (true) {
      const size_t nl = modal->note.find('\n', at);
      lines.push_back({modal->note.substr(at, nl - at), st.Text});
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    for (const std::string& q : modal->qr) lines.push_back({q, tui::QRStyle});
    tui::Overlay(screen, st, modal->q, lines, modal->buttons, modal->focus);
  }
}

void App::Key(const display::KeyEvent& ev) {
  strip.clear();
  if (modal) {
    modalKey(ev);
    return;
  }
  if (form) {
    formKey(ev);
    return;
  }
  if (ev.key == display::KeyF(10)) {
    auto m = std::make_unique<Modal>();
    m->q = tx("vpn.quit_screen_q", {{"name", std::string(kTitle)}});
    m->note = t("vpn.quit_note");
    m->buttons = {t("tray.quit"), t("vpn.cancel")};
    m->focus = 0;
    m->act = [this] { quit = true; };
    modal = std::move(m);
    return;
  }
  Page& top = stack.back();
  if (top.kind == scrLogin) {
    loginKey(ev);
    return;
  }
  if (top.kind == scrPassword) {
    passwordKey(ev);
    return;
  }
  if (ev.key == display::kKeyEscape || ev.key == display::kKeyBackspace ||
      ev.key == display::kKeyBackspace2) {
    if (stack.size() > 1) stack.pop_back();
    return;
  }
  switch (top.kind) {
    case scrMain:
      mainKey(ev, top);
      break;
    case scrDetail: {
      auto [dev, found] = device(top.device);
      if (found) deviceKey(ev, dev, true);
      break;
    }
    case scrExit:
      exitKey(ev, top);
      break;
    case scrSettings:
      settingsKey(ev, top);
      break;
    case scrAccounts:
      accountsKey(ev, top);
      break;
    case scrOrg:
      orgKey(ev, top);
      break;
    case scrLogin:
    case scrPassword:
      break;
  }
}

void App::modalKey(const display::KeyEvent& ev) {
  Modal& m = *modal;
  if (isEnter(ev)) {
    // The box closes before its action runs, so that the action may open another.
    std::unique_ptr<Modal> closed = std::move(modal);
    std::function<void()> run;
    if (closed->acts) {
      if (closed->focus >= 0 && static_cast<size_t>(closed->focus) < closed->acts->size()) {
        run = (*closed->acts)[static_cast<size_t>(closed->focus)];
      }
    } else if (closed->focus == 0) {
      run = closed->act;
    }
    if (run) run();
    return;
  }
  switch (ev.key) {
    case display::kKeyEscape:
      modal.reset();
      break;
    case display::kKeyRight:
      m.focus = std::min(m.focus + 1, static_cast<int>(m.buttons.size()) - 1);
      break;
    case display::kKeyLeft:
      m.focus = std::max(m.focus - 1, 0);
      break;
    default:
      break;
  }
}

void App::formKey(const display::KeyEvent& ev) {
  Form& fm = *form;
  switch (ev.key) {
    case display::kKeyBackspace:
    case display::kKeyBackspace2: {
      // One code point: the continuation bytes, then their lead.
      std::string& v = fm.value;
      while (!v.empty() && (static_cast<unsigned char>(v.back()) & 0xC0) == 0x80) v.pop_back();
      if (!v.empty()) v.pop_back();
      return;
    }
    case display::kKeyEnter: {
      std::unique_ptr<Form> closed = std::move(form);
      if (closed->done) closed->done(closed->value);
      return;
    }
    case display::kKeyEscape:
      form.reset();
      return;
    case display::kKeyRune:
      if (ev.mods == display::kModNone || ev.mods == display::kModShift) {
        base::text::AppendRune(fm.value, ev.rune);
      }
      return;
    default:
      return;
  }
}

void App::do_(std::function<base::Error(const base::Context&)> call,
              std::function<void(const base::Error&)> after) {
  // The task holds its own copy of post: it may outlive the App.
  async([this, post = post, call = std::move(call), after = std::move(after)]() mutable {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Error err = call(ctx);
    release();
    post([this, err, after = std::move(after)] {
      if (err) strip = tx("vpn.failed", {{"detail", err.Message()}});
      if (after) after(err);
      auto [rctx, rrelease] = base::WithTimeout(base::Background(), actionTimeout);
      Refresh(rctx);
      rrelease();
    });
  });
}

std::vector<tui::Key> App::fnKeys() const {
  const bool boxed = form != nullptr || modal != nullptr;
  const Page& top = stack.back();
  screen::Device dv;
  bool dev = false, me = false;
  if (top.kind == scrMain) {
    auto [found_dev, found] = device(trimDev(top.cur));
    dv = found_dev;
    dev = found && !dv.self;
    me = found && dv.self && !signedOut();
  } else if (top.kind == scrDetail) {
    auto [found_dev, found] = device(top.device);
    dv = found_dev;
    dev = found;
  }
  bool del = dev && !dv.online;
  if (top.kind == scrAccounts) del = canForget(top.cur);
  return {
      {"F2", t("vpn.k_rename"), boxed || !(dev || me), 0},
      {"F5", t("vpn.k_connect"), boxed || !dev || !dv.can_open, 0},
      {"F6", t("vpn.k_close"), boxed || !dev || !dv.can_close, 0},
      {"F8", t("vpn.k_delete"), boxed || !del, 0},
      {"F10", t("tray.quit"), boxed, 0},
  };
}

std::string App::t(std::string_view key) const { return i18n::Text(lang(), key); }

std::string App::tx(std::string_view key, const i18n::Values& values) const {
  return i18n::Expand(t(key), values);
}

std::string App::settle(const std::vector<std::string>& rows, const std::string& cur,
                        const std::function<bool(const std::string&)>& ok) {
  for (const std::string& r : rows) {
    if (r == cur && ok(cur)) return cur;
  }
  for (const std::string& r : rows) {
    if (ok(r)) return r;
  }
  return "";
}

std::string App::move(const std::vector<std::string>& rows, const std::string& cur, int step,
                      const std::function<bool(const std::string&)>& ok) {
  const int n = static_cast<int>(rows.size());
  int at = 0;
  for (int i = 0; i < n; ++i) {
    if (rows[static_cast<size_t>(i)] == cur) at = i;
  }
  for (int i = 0; i < n; ++i) {
    at = (at + n + step) % n;
    if (ok(rows[static_cast<size_t>(at)])) return rows[static_cast<size_t>(at)];
  }
  return cur;
}

void App::row(tui::Frame& f, const std::string& text, bool sel, bool dim) const {
  if (sel) {
    f.Styled(text, st.Sel);
  } else if (dim) {
    f.Styled(text, st.Dim);
  } else {
    f.Line(text);
  }
}

std::pair<screen::Device, bool> App::device(const std::string& name) const {
  for (const screen::Device& dv : snap.model.devices) {
    if (dv.name == name) return {dv, true};
  }
  return {screen::Device{}, false};
}

bool App::signedOut() const { return snap.model.auth == screen::kAuthOut; }

std::string App::lang() const { return snap.language.empty() ? "en" : snap.language; }

bool App::isEnter(const display::KeyEvent& ev) { return ev.key == display::kKeyEnter; }

std::string App::trimDev(const std::string& key) {
  if (key.size() > 4 && key.starts_with("dev:")) return key.substr(4);
  return "";
}

}  // namespace vantrel::settingstui
