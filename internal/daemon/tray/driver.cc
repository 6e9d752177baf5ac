// The tray driver: the draw loop, the spinner, the menu rows kept in step with the model, and one
// click watcher per leaf row.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "base/task.h"
#include "internal/daemon/tray/library.h"
#include "internal/daemon/tray/menu.h"
#include "internal/daemon/tray/statusnotifier.h"

namespace vantrel::tray {

namespace {

// The driver's record of one library item.
struct row {
  std::shared_ptr<MenuItem> mi;
  std::vector<std::shared_ptr<row>> kids;  // null at separators

  std::mutex mu;  // guards the four below: apply (draw loop) against run (click watcher)
  std::string label;
  bool checked = false;
  bool enabled = true;
  std::function<void()> act;

  void apply(const Item& it, const Callbacks& cb);
  void run();
};

void row::apply(const Item& it, const Callbacks& cb) {
  std::lock_guard lk(mu);
  if (it.label != label) {
    mi->SetTitle(it.label);
    label = it.label;
  }
  if (it.checked != checked) {
    mi->SetChecked(it.checked);
    checked = it.checked;
  }
  if (it.enabled != enabled) {
    mi->SetEnabled(it.enabled);
    enabled = it.enabled;
  }
  act = cb.actionFor(it);
}

void row::run() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu);
    fn = act;
  }
  if (fn) fn();
}

}  // namespace

struct driver : std::enable_shared_from_this<driver> {
  // Copied from the Tray when Run starts; read-only afterwards.
  Callbacks cb;
  std::shared_ptr<Library> lib;
  base::Clock* clock = nullptr;

  std::mutex mu;                           // guards the five below
  std::shared_ptr<base::Chan<bool>> wake;  // room for one
  std::shared_ptr<base::Signal> done;      // raised when the icon goes away
  std::shared_ptr<Library> running;        // the library whose loop runs, for Stop
  bool stopped = false;
  std::shared_ptr<base::Signal> gen;  // the current rows' generation, for the destructor

  // The draw loop's alone.
  Menu drawn;
  Look drawnIcon;
  std::string drawnTip;
  bool drewIcon = false;
  bool drewMenu = false;
  std::vector<std::shared_ptr<row>> rows;
  int spinFrame = 0;
  std::vector<base::TaskHandle> watchers;  // of every generation not known to have ended

  base::TaskHandle loop;  // set by onReady, joined by Run, both on the library's thread

  void onReady();
  void onExit();
  void refresh();
  void drawLoop(std::shared_ptr<base::Chan<bool>> wake, std::shared_ptr<base::Signal> done);
  void screen(Look* look, Menu* menu);
  void paintIcon(const Look& look, const std::string& tooltip);
  void advanceSpinner();
  void paintMenu(const Menu& menu);
  std::vector<std::shared_ptr<row>> addItems(MenuItem* parent, const std::vector<Item>& items,
                                             const std::shared_ptr<base::Signal>& g);
  void watch(std::shared_ptr<row> r, std::shared_ptr<base::Signal> g);
  void updateRows(const std::vector<std::shared_ptr<row>>& rs, const std::vector<Item>& items);
  void logf(const std::string& line) {
    if (cb.Log) cb.Log(line);
  }
  void endRows() {
    std::shared_ptr<base::Signal> g;
    {
      std::lock_guard lk(mu);
      g = std::move(gen);
    }
    if (g) g->Raise();
  }
};

Tray::Tray() : d_(std::make_shared<driver>()) {}

// The watchers of the last rows end with the tray.
Tray::~Tray() {
  if (d_) d_->endRows();
}

base::Error Tray::Run() {
  std::shared_ptr<driver> d = d_;
  std::shared_ptr<Library> l = lib ? lib : NewStatusNotifier();
  {
    std::lock_guard lk(d->mu);
    if (d->stopped) return {};
    d->cb = static_cast<const Callbacks&>(*this);
    d->lib = l;
    d->clock = clock ? clock : &base::RealClock();
    d->running = l;
  }
  l->Run([d] { d->onReady(); }, [d] { d->onExit(); });
  // Nothing of the tray outlives Run: the draw loop ends with the icon, and the click watchers of
  // the last rows are ended here (a callback that is running finishes first).
  d->loop.Join();
  d->endRows();
  for (const base::TaskHandle& w : d->watchers) w.Join();
  d->watchers.clear();
  return {};
}

void Tray::Stop() {
  std::shared_ptr<Library> l;
  {
    std::lock_guard lk(d_->mu);
    if (d_->stopped) return;
    d_->stopped = true;
    l = d_->running;
  }
  if (l) l->Quit();
}

void Tray::Refresh() { d_->refresh(); }

void driver::refresh() {
  std::shared_ptr<base::Chan<bool>> w;
  {
    std::lock_guard lk(mu);
    w = wake;
  }
  if (w) (void)w->TrySend(true);
}

void driver::onReady() {
  if (cb.OpenApp) lib->SetLeftClick(cb.OpenApp);
  auto w = base::MakeChan<bool>(1);
  auto dn = std::make_shared<base::Signal>();
  {
    std::lock_guard lk(mu);
    wake = w;
    done = dn;
  }
  loop = base::Go("tray draw", [self = shared_from_this(), w, dn] { self->drawLoop(w, dn); });
  refresh();
}

void driver::onExit() {
  std::shared_ptr<base::Signal> dn;
  {
    std::lock_guard lk(mu);
    dn = std::move(done);
  }
  if (dn) dn->Raise();
}

void driver::drawLoop(std::shared_ptr<base::Chan<bool>> w, std::shared_ptr<base::Signal> dn) {
  std::shared_ptr<base::Ticker> ticker;
  while (true) {
    std::optional<bool> woke;
    std::optional<base::Time> tick;
    int got;
    if (ticker) {
      got = base::Select(
          {base::OnSignal(*dn), base::OnRecv(w, woke), base::OnRecv(ticker->C(), tick)});
    } else {
      got = base::Select({base::OnSignal(*dn), base::OnRecv(w, woke)});
    }
    if (got == 0) {
      if (ticker) ticker->Stop();
      return;
    }
    if (got == 2) {
      advanceSpinner();
    } else {
      Look look;
      Menu menu;
      screen(&look, &menu);
      paintIcon(look, menu.tooltip);
      paintMenu(menu);
    }
    const bool spins = drewIcon && Spins(drawnIcon.state);
    if (spins && !ticker) {
      ticker = clock->NewTicker(SpinPeriod);
    } else if (!spins && ticker) {
      ticker->Stop();
      ticker.reset();
    }
  }
}

void driver::screen(Look* look, Menu* menu) {
  base::Error unreached = cb.Unreached ? cb.Unreached() : base::Error();
  const screen::Model m = cb.Model();
  const std::string lang = cb.Lang ? cb.Lang() : std::string();
  const Exit exit = cb.Exit ? cb.Exit() : Exit{};
  const bool off = cb.EngineOff ? cb.EngineOff() : false;
  ScreenOf(unreached, m, lang, exit, off, look, menu);
}

void driver::paintIcon(const Look& look, const std::string& tooltip) {
  if (!drewIcon || look != drawnIcon) {
    spinFrame = 0;
    lib->SetIcon(look, 0);
    drawnIcon = look;
    drewIcon = true;
  }
  if (tooltip != drawnTip) {
    lib->SetTooltip(tooltip);
    drawnTip = tooltip;
  }
}

void driver::advanceSpinner() {
  ++spinFrame;
  lib->SetIcon(drawnIcon, spinFrame);
}

void driver::paintMenu(const Menu& menu) {
  if (drewMenu && menu.same(drawn)) return;
  if (drewMenu && sameShape(drawn.items, menu.items)) {
    drawn = menu;
    updateRows(rows, menu.items);
    return;
  }
  logf("draw: rebuilding the rows");
  drawn = menu;
  drewMenu = true;
  auto g = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> old;
  {
    std::lock_guard lk(mu);
    old = std::exchange(gen, g);
  }
  if (old) old->Raise();
  std::erase_if(watchers, [](const base::TaskHandle& t) { return t.Finished(); });
  lib->ResetMenu();
  rows = addItems(nullptr, menu.items, g);
}

std::vector<std::shared_ptr<row>> driver::addItems(MenuItem* parent, const std::vector<Item>& items,
                                                   const std::shared_ptr<base::Signal>& g) {
  std::vector<std::shared_ptr<row>> out;
  out.reserve(items.size());
  for (const Item& it : items) {
    if (it.separator) {
      lib->AddSeparator(parent);
      out.push_back(nullptr);
      continue;
    }
    auto r = std::make_shared<row>();
    r->mi = lib->AddItem(parent, it.label, it.checked);
    r->label = it.label;
    r->checked = it.checked;
    if (!it.enabled) {
      r->mi->SetEnabled(false);
      r->enabled = false;
    }
    if (!it.items.empty()) {
      r->kids = addItems(r->mi.get(), it.items, g);
    } else {
      r->act = cb.actionFor(it);
      watch(r, g);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void driver::watch(std::shared_ptr<row> r, std::shared_ptr<base::Signal> g) {
  watchers.push_back(base::Go("tray row", [r = std::move(r), g = std::move(g)] {
    std::shared_ptr<base::Chan<bool>> clicks = r->mi->Clicks();
    while (true) {
      std::optional<bool> click;
      if (base::Select({base::OnSignal(*g), base::OnRecv(clicks, click)}) == 0) return;
      if (!click) return;  // the library went away
      // Select picks at random among ready cases: a click that came after a rebuild must not
      // run the old row's action even when it is picked before the generation's end.
      if (g->Raised()) return;
      r->run();
    }
  }));
}

void driver::updateRows(const std::vector<std::shared_ptr<row>>& rs,
                        const std::vector<Item>& items) {
  for (size_t i = 0; i < items.size() && i < rs.size(); ++i) {
    if (!rs[i]) continue;
    rs[i]->apply(items[i], cb);
    updateRows(rs[i]->kids, items[i].items);
  }
}

}  // namespace vantrel::tray
