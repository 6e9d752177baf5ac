// Deleting the chosen entries of the focused pane, to the device's trash or for good, after a
// question whose default is Cancel; the cursor then lands on a neighbour of the deleted rows.
#include <algorithm>
#include <set>

#include "internal/vpntui/work.h"

namespace vantrel::vpntui {

namespace {

// What a deletion needs from the key to its end.
struct doomed {
  std::string dev;
  std::string id;
  std::string folder;
  std::vector<std::string> paths;
  std::string what;
  std::string land;
};

}  // namespace

std::string App::landAfter(const std::vector<std::string>& names) const {
  const std::set<std::string> gone(names.begin(), names.end());
  const std::vector<localfs::Entry>& rows = fp->rows;
  const int n = static_cast<int>(rows.size());
  const int at = std::max(fp->cur - (fp->up() ? 1 : 0), 0);
  for (int i = at; i < n; ++i) {
    if (!gone.contains(rows[static_cast<size_t>(i)].name)) return rows[static_cast<size_t>(i)].name;
  }
  for (int i = std::min(n, at) - 1; i >= 0; --i) {
    if (!gone.contains(rows[static_cast<size_t>(i)].name)) return rows[static_cast<size_t>(i)].name;
  }
  return "";
}

void App::deleteKey(bool permanent) {
  if (focus != onFiles || carry || !files) return;
  const std::vector<std::string> names = picked();
  if (names.empty()) return;
  auto d = std::make_shared<doomed>();
  d->dev = fp->dev;
  d->id = fp->id;
  d->folder = fp->list->path;
  for (const std::string& n : names) d->paths.push_back(across::JoinFar(d->id, d->folder, n));
  d->what = names.size() > 1 ? tx("phone.files.count", {{"n", std::to_string(names.size())}})
                             : names.front();
  d->land = landAfter(names);

  auto question = [this, d, permanent](bool trash) {
    const bool nuke = permanent || !trash;
    auto m = std::make_shared<Modal>();
    if (!nuke) {
      m->q = t("phone.files.delete");
      m->note = tx("phone.files.to_trash", {{"what", d->what}});
    } else {
      m->q = t("phone.files.delete_forever");
      m->note = tx("phone.files.erase", {{"what", d->what}}) + " — " +
                t(trash ? "vpn.no_undo" : "phone.files.no_trash");
    }
    m->buttons = {m->q, t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, d, nuke] { runDelete(d->dev, d->id, d->folder, d->paths, nuke, d->land); };
    modal = std::move(m);
  };

  if (auto it = places.find(d->dev); it != places.end() && it->second) {
    return question(it->second->trash);
  }
  App* ui = this;
  async([files = files, clock = clock, post = post, ui, d, question] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    auto got = files->Places(ctx, d->id);
    cancel();
    post([ui, d, question, got = std::move(got)] {
      // Without the places it is not known whether the device has a trash: asking as for one
      // without would turn a deletion to the trash into one for good, so nothing is asked.
      if (!got) {
        ui->strip = ui->tx("vpn.failed", {{"detail", ui->filesWhy(got.error())}});
        return;
      }
      ui->places[d->dev] = std::make_shared<localfs::Places>(*got);
      question(got->trash);
    });
  });
}

void App::runDelete(const std::string& dev, const std::string& id, const std::string& folder,
                    const std::vector<std::string>& paths, bool permanent,
                    const std::string& land) {
  App* ui = this;
  async([files = files, clock = clock, post = post, ui, dev, id, folder, paths, permanent, land] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Error err = files->Delete(ctx, id, paths, permanent);
    cancel();
    post([ui, err, dev, folder, land] {
      if (err) ui->strip = ui->tx("vpn.failed", {{"detail", ui->filesWhy(err)}});
      ui->relistAt(dev, folder, land);
    });
  });
}

}  // namespace vantrel::vpntui
