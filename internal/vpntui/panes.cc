// The file panes: opening a device or a place in the focused pane, the device pick, listing with
// its sequence guard, the order of the rows, the pane's keys and a new folder.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

std::string lower(std::string_view s) { return base::text::ToLower(s); }

bool isBackspace(const display::KeyEvent& ev) {
  return ev.key == display::kKeyBackspace || ev.key == display::kKeyBackspace2;
}

// What a listing brings back to the UI task.
struct listed {
  std::optional<localfs::Places> places;
  base::Result<localfs::Listing> list = base::Fail(base::NewError("not listed"));
};

}  // namespace

bool isRoot(std::string_view path) {
  if (path == "/") return true;
  return path.size() == 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

bool pane::up() const { return list && !isRoot(list->path); }

int pane::count() const { return static_cast<int>(rows.size()) + (up() ? 1 : 0); }

const localfs::Entry* pane::entry() const {
  const int i = up() ? cur - 1 : cur;
  if (i < 0 || i >= static_cast<int>(rows.size())) return nullptr;
  return &rows[static_cast<size_t>(i)];
}

std::pair<std::string, std::string> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

void sortRows(std::vector<localfs::Entry>& rows, const colSort& by) {
  const int dir = by.dir == 0 ? 1 : by.dir;
  // The lower-cased names and extensions are made once per row, not once per comparison: a
  // folder of many thousand entries sorts in a blink.
  struct keyed {
    std::string name;
    std::string ext;
    size_t at;
  };
  std::vector<keyed> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const localfs::Entry& e = rows[i];
    keys.push_back({lower(e.name), e.dir ? "" : lower(splitExt(e.name).second), i});
  }
  auto three = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  auto cmp = [&](const keyed& ka, const keyed& kb) -> int {
    const localfs::Entry& a = rows[ka.at];
    const localfs::Entry& b = rows[kb.at];
    if (by.key == "date") return three(a.mtime, b.mtime);
    if (by.key == "size") return three(a.size, b.size);
    if (by.key == "ext") return ka.ext.compare(kb.ext) < 0 ? -1 : (ka.ext == kb.ext ? 0 : 1);
    return ka.name.compare(kb.name) < 0 ? -1 : (ka.name == kb.name ? 0 : 1);
  };
  std::stable_sort(keys.begin(), keys.end(), [&](const keyed& ka, const keyed& kb) {
    const bool da = rows[ka.at].dir;
    const bool db = rows[kb.at].dir;
    if (da != db) return da;
    if (const int c = cmp(ka, kb); c != 0) return dir * c < 0;
    return ka.name < kb.name;
  });
  std::vector<localfs::Entry> out;
  out.reserve(rows.size());
  for (const keyed& k : keys) out.push_back(std::move(rows[k.at]));
  rows = std::move(out);
}

std::vector<localfs::Entry> shown(const std::vector<localfs::Entry>& entries, const colSort& by) {
  std::vector<localfs::Entry> rows;
  for (const localfs::Entry& e : entries) {
    if (!e.hidden) rows.push_back(e);
  }
  sortRows(rows, by);
  return rows;
}

void App::showFiles(const screen::Device& d) { showFilesAt("", d); }

void App::showFilesAt(const std::string& path, const screen::Device& d) {
  view.reset();
  if (fp->dev == d.name && fp->list) {
    if (!path.empty() && path != fp->list->path) listFiles(fp, path, "");
    return;
  }
  if (fp->list) fp->where[fp->dev] = fp->list->path;
  // The sequence number runs on across devices, so that a late answer for a device shown
  // before can never pass for the answer to a newer request after coming back to it.
  const int seq = fp->seq;
  std::map<std::string, std::string> where = std::move(fp->where);
  *fp = pane{};
  fp->where = std::move(where);
  fp->seq = seq;
  fp->dev = d.name;
  fp->id = d.self ? std::string(across::kLocal) : d.device_id;
  std::string at = path;
  if (at.empty()) {
    if (auto it = fp->where.find(d.name); it != fp->where.end()) at = it->second;
  }
  listFiles(fp, at, "");
}

void App::openPlace(const std::string& name, const std::string& path) {
  auto [d, found] = device(name);
  if (!found || !(d.self || d.online)) return;
  focus = onFiles;
  showFilesAt(path, d);
}

void App::pickDevice(const std::string& name) { pickDeviceAt(name, ""); }

void App::pickDeviceAt(const std::string& name, const std::string& path) {
  auto [d, found] = device(name);
  if (!found) return;
  if (d.self || d.can_close) return openPlace(name, path);
  if (!d.can_open) return;
  doCall([name](const base::Context& ctx, doors::Daemon& dm) { return dm.StartTunnel(ctx, name); },
         [this, name, path](const base::Error& err) {
           if (err) return;
           auto [now_d, still] = device(name);
           if (!still) return;
           unfold(now_d);
           openPlace(name, path);
         });
}

void App::openDevPick() {
  if (!running()) return;
  std::vector<screen::Device> devs;
  for (const screen::Device& d : snap.model.devices) {
    if (d.self) devs.push_back(d);
  }
  for (const screen::Device& d : snap.model.devices) {
    if (!d.self) devs.push_back(d);
  }
  int name_w = 0;
  for (const screen::Device& d : devs) name_w = std::max(name_w, tui::Width(d.name));
  auto m = std::make_shared<Menu>();
  m->title = t("phone.list.devices");
  m->under = true;
  m->cur = -1;
  for (const screen::Device& d : devs) {
    Item it;
    it.label = dot(d) + " " + tui::Pad(d.name, name_w) + "  " + word(d);
    it.can = d.self || d.online;
    const std::string name = d.name;
    it.act = [this, name] { pickDevice(name); };
    m->items.push_back(std::move(it));
  }
  for (int i = 0; i < static_cast<int>(devs.size()); ++i) {
    if (m->items[static_cast<size_t>(i)].can) {
      if (m->cur < 0) m->cur = i;
      if (devs[static_cast<size_t>(i)].name == fp->dev) {
        m->cur = i;
        break;
      }
    }
  }
  if (m->cur < 0) m->cur = 0;
  menu = std::move(m);
}

void App::listIn(pane* p, const std::string& path, const std::string& base,
                 const std::string& land, bool soft) {
  if (!files) return;
  const int seq = ++p->seq;
  const std::string dev = p->dev;
  const std::string id = p->id;
  p->loading = true;
  p->err.clear();
  App* ui = this;
  async([files = files, clock = clock, post = post, ui, p, seq, dev, id, path, base, land, soft] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    auto got = std::make_shared<listed>();
    std::string at = path;
    bool go = true;
    if (path.empty() && base.empty()) {
      auto pl = files->Places(ctx, id);
      if (pl) {
        at = pl->home;
        got->places = std::move(*pl);
      } else {
        got->list = base::Fail(pl.error());
        go = false;
      }
    }
    if (go) got->list = files->List(ctx, id, at, base);
    cancel();
    post([ui, p, seq, dev, land, soft, got] {
      if (p->dev != dev || p->seq != seq) return;
      p->loading = false;
      if (got->places) ui->places[dev] = std::make_shared<localfs::Places>(*got->places);
      if (!got->list) {
        const std::string why = ui->filesWhy(got->list.error());
        if (soft && p->list) {
          ui->strip = why;
        } else {
          p->err = why;
        }
        return;
      }
      p->list = std::move(*got->list);
      p->marks.clear();
      p->top = 0;
      p->rows = shown(p->list->entries, ui->sorting);
      p->cur = 0;
      if (land.empty()) return;
      const int off = p->up() ? 1 : 0;
      for (int i = 0; i < static_cast<int>(p->rows.size()); ++i) {
        if (p->rows[static_cast<size_t>(i)].name == land) p->cur = i + off;
      }
    });
  });
}

void App::listFiles(pane* p, const std::string& path, const std::string& base) {
  listIn(p, path, base, "", false);
}

void App::listAt(pane* p, const std::string& path, const std::string& base,
                 const std::string& land) {
  listIn(p, path, base, land, false);
}

void App::listFilesSoft(pane* p, const std::string& path, const std::string& base) {
  listIn(p, path, base, "", true);
}

void App::relistAt(const std::string& name, const std::string& folder, const std::string& land) {
  for (pane& p : panes) {
    if (p.dev != name || !p.list || p.list->path != folder) continue;
    p.marks.clear();
    listAt(&p, folder, "", land);
  }
}

void App::filesUp() {
  if (!fp->list || isRoot(fp->list->path)) return;
  const std::string at = fp->list->path;
  listAt(fp, "..", at, across::BaseFar(fp->id, at));
}

std::pair<std::string, bool> App::ctrlSortKey(const display::KeyEvent& ev) {
  if ((ev.mods & display::kModCtrl) == 0 || (ev.mods & (display::kModShift | display::kModAlt))) {
    return {"", false};
  }
  if (ev.key == display::KeyF(3)) return {"name", true};
  if (ev.key == display::KeyF(4)) return {"ext", true};
  if (ev.key == display::KeyF(5)) return {"size", true};
  if (ev.key == display::KeyF(6)) return {"date", true};
  return {"", false};
}

void App::sortBy(const std::string& key) {
  if (!fp->list) return;
  if (key == sorting.key) {
    sorting.dir = sorting.dir == -1 ? 1 : -1;
  } else {
    sorting.key = key;
    sorting.dir = 1;
  }
  const localfs::Entry* e = fp->entry();
  const std::optional<std::string> at = e ? std::optional<std::string>(e->name) : std::nullopt;
  sortRows(fp->rows, sorting);
  if (!at) return;
  const int off = fp->up() ? 1 : 0;
  for (int i = 0; i < static_cast<int>(fp->rows.size()); ++i) {
    if (fp->rows[static_cast<size_t>(i)].name == *at) {
      fp->cur = i + off;
      break;
    }
  }
}

void App::filesKey(const display::KeyEvent& ev) {
  pane& p = *fp;
  if (!p.list) {
    if (ev.key == display::kKeyEscape) focus = onTree;
    return;
  }
  const int n = p.count();
  const int page = std::max(filesRowsH - 1, 1);
  if (isBackspace(ev)) return filesUp();
  switch (ev.key) {
    case display::kKeyEnter: {
      if (p.up() && p.cur == 0) return filesUp();
      const localfs::Entry* e = p.entry();
      if (e != nullptr && e->dir) listFiles(fp, e->name, p.list->path);
      return;
    }
    case display::kKeyEscape:
      if (!p.marks.empty()) {
        p.marks.clear();
      } else if (isRoot(p.list->path)) {
        focus = onTree;
      } else {
        filesUp();
      }
      return;
    case display::kKeyUp:
      p.cur = n < 2 ? 0 : (n + p.cur - 1) % n;
      return;
    case display::kKeyDown:
      p.cur = n < 2 ? 0 : (p.cur + 1) % n;
      return;
    case display::kKeyPgUp:
      p.cur = std::max(p.cur - page, 0);
      return;
    case display::kKeyPgDn:
      p.cur = std::max(std::min(p.cur + page, n - 1), 0);
      return;
    case display::kKeyHome:
      p.cur = 0;
      return;
    case display::kKeyEnd:
      p.cur = std::max(n - 1, 0);
      return;
    case display::kKeyRune:
      if (ev.rune == U' ') {
        if (const localfs::Entry* e = p.entry()) {
          if (auto it = p.marks.find(e->name); it != p.marks.end()) {
            p.marks.erase(it);
          } else {
            p.marks[e->name] = true;
          }
        }
      }
      return;
    default:
      return;
  }
}

void App::newFolder() {
  pane* p = fp;
  if (!p->list || p->loading || !p->err.empty() || !files) return;
  const std::string dev = p->dev;
  const std::string id = p->id;
  const std::string folder = p->list->path;
  auto f = std::make_shared<Form>();
  f->title = t("phone.files.new_folder") + " — " + folder;
  f->label = t("vpn.col_name");
  f->done = [this, dev, id, folder](const std::string& value) {
    if (base::text::TrimSpace(value).empty()) return;
    App* ui = this;
    async([files = files, clock = clock, post = post, ui, dev, id, folder, value] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
      auto got = std::make_shared<base::Result<std::string>>(files->Mkdir(ctx, id, folder, value));
      cancel();
      post([ui, dev, folder, got] {
        if (!*got) {
          ui->strip = ui->tx("vpn.failed", {{"detail", ui->filesWhy(got->error())}});
          return;
        }
        ui->relistAt(dev, folder, **got);
      });
    });
  };
  form = std::move(f);
}

}  // namespace vantrel::vpntui
