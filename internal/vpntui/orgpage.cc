// The manage-organisation page over the dimmed main screen: for an admin the waiting join
// requests and the open join links with a row that makes a new one; for everyone the
// organisation's name and tag and the person's own tag. It follows the snapshot: another
// organisation in use or another request count reloads the lists, and a snapshot without the
// current seat sends the person back to the settings screen.
#include <algorithm>

#include "base/text.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr int orgMinInner = 40;   // the narrowest box
constexpr int colOrgValue = 16;   // the value column of the name and tag rows
constexpr int qrQuiet = 2;        // modules of quiet zone around a link's QR code

constexpr std::string_view kReq = "req:";
constexpr std::string_view kLink = "link:";

std::string trimmed(const std::string& s) { return std::string(base::text::TrimSpace(s)); }

}  // namespace

void App::loadOrg() {
  if (!orgsPresent()) return;
  const screen::Orgs& o = *snap.model.orgs;
  org.askedOrg = o.current;
  org.askedN = o.requests;
  if (!ow().Admin()) {
    org.reqs.clear();
    org.links.clear();
    return;
  }
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Result<std::vector<client::JoinRequest>> reqs = daemon->JoinRequests(ctx);
    base::Result<std::vector<client::JoinLink>> links = daemon->JoinLinks(ctx);
    cancel();
    std::vector<base::Error> errs;
    if (!reqs) errs.push_back(reqs.error());
    if (!links) errs.push_back(links.error());
    base::Error err = base::Join(errs);
    std::vector<client::JoinRequest> r = reqs ? *reqs : std::vector<client::JoinRequest>{};
    std::vector<client::JoinLink> l = links ? *links : std::vector<client::JoinLink>{};
    post([ui, err, r = std::move(r), l = std::move(l)] {
      if (err) ui->strip = ui->ow().Err("admin", err);
      ui->org.reqs = r;
      ui->org.links = l;
      if (!ui->org.moved) ui->orgCur.clear();
    });
  });
}

void App::orgFollow() {
  if (scr != scrOrg || !orgsPresent()) return;
  const screen::Orgs& o = *snap.model.orgs;
  if (o.current != org.askedOrg || o.requests != org.askedN) loadOrg();
}

std::vector<std::string> App::orgPageRows() const {
  std::vector<std::string> rows;
  if (ow().Admin()) {
    if (!org.reqs.empty()) {
      rows.emplace_back("h:req");
      for (const client::JoinRequest& r : org.reqs) rows.push_back(std::string(kReq) + r.request_id);
    }
    rows.emplace_back("h:link");
    for (const client::JoinLink& l : org.links) rows.push_back(std::string(kLink) + l.link_id);
    rows.emplace_back("newlink");
  }
  for (const char* r : {"h:names", "oname", "otag", "hint:otag", "mytag", "hint:mytag"}) {
    rows.emplace_back(r);
  }
  return rows;
}

bool App::orgSelectable(const std::string& row) const {
  if (row.starts_with("h:") || row.starts_with("hint:")) return false;
  if (row == "oname" || row == "otag") return ow().Admin();
  return true;
}

std::vector<std::string> App::settleOrg() {
  std::vector<std::string> rows = orgPageRows();
  if (std::find(rows.begin(), rows.end(), orgCur) != rows.end() && orgSelectable(orgCur)) {
    return rows;
  }
  for (const std::string& r : rows) {
    if (orgSelectable(r)) {
      orgCur = r;
      break;
    }
  }
  return rows;
}

void App::drawOrg(display::Screen& s) {
  const orgwords::W w = ow();
  const std::optional<screen::Seat> seat = w.Current();
  if (!seat) {
    scr = scrSettings;
    return drawSettings(s);
  }
  drawMain(s);
  mute(s);
  const std::vector<std::string> rows = settleOrg();
  const bool admin = w.Admin();
  const int col = emailCol();

  tui::Frame f;
  f.Over = true;
  f.Min = orgMinInner;
  if (bar.w >= 44) f.Area = tui::Area{bar.x, 0, bar.w, bar.y - 1};
  f.Title = t("org.manage_title") + " — " + w.Label(*seat);

  for (const std::string& r : rows) {
    const bool sel = r == orgCur;
    // One row: one Sel line when selected, else its segments in their styles.
    auto put = [&](std::vector<tui::Seg> segs) {
      if (!sel) return f.Segs(std::move(segs));
      std::string text;
      for (const tui::Seg& sg : segs) text += sg.Text;
      f.Styled(text, st.Sel);
    };
    if (r == "h:req") {
      f.Styled(tx("org.h_requests", {{"n", std::to_string(org.reqs.size())}}), st.Dim);
    } else if (r.starts_with(kReq)) {
      const std::string id = r.substr(kReq.size());
      auto it = std::find_if(org.reqs.begin(), org.reqs.end(),
                             [&](const client::JoinRequest& q) { return q.request_id == id; });
      if (it == org.reqs.end()) continue;
      const std::string ago = it->requested_at ? w.Ago(now(), *it->requested_at) : "";
      put({{tui::Pad("  " + it->email, col), st.Text}, {w.Role(it->role) + " · " + ago, st.Dim}});
    } else if (r == "h:link") {
      if (!org.reqs.empty()) f.Rule();
      f.Styled(t("org.h_links"), st.Dim);
    } else if (r.starts_with(kLink)) {
      const std::string id = r.substr(kLink.size());
      auto it = std::find_if(org.links.begin(), org.links.end(),
                             [&](const client::JoinLink& l) { return l.link_id == id; });
      if (it == org.links.end()) continue;
      put({{"  " + w.LinkRow(*it), st.Text}});
    } else if (r == "newlink") {
      put({{"  " + t("org.new_link"), st.Text}});
    } else if (r == "h:names") {
      if (admin) f.Rule();
      f.Styled(t("org.h_names"), st.Dim);
    } else if (r == "oname" || r == "otag") {
      const std::string text =
          r == "oname" ? tui::Pad("  " + t("org.name"), colOrgValue) + w.Name(seat->name)
                       : tui::Pad("  " + t("org.tag"), colOrgValue) + seat->tag;
      put({{text, admin ? st.Text : st.Dim}});
    } else if (r == "hint:otag") {
      f.Styled(std::string(colOrgValue, ' ') + w.TagHint(snap.model.devices, seat->tag), st.Dim);
    } else if (r == "mytag") {
      put({{tui::Pad("  " + t("org.my_tag"), colOrgValue) + snap.model.orgs->tag, st.Text}});
    } else if (r == "hint:mytag") {
      f.Styled(std::string(colOrgValue, ' ') + w.MyTagHint(snap.model.devices), st.Dim);
    }
  }
  f.Draw(s, st);
}

void App::orgKey(const display::KeyEvent& ev) {
  const std::vector<std::string> rows = settleOrg();
  const int n = static_cast<int>(rows.size());
  const int c = static_cast<int>(std::find(rows.begin(), rows.end(), orgCur) - rows.begin());
  switch (ev.key) {
    case display::kKeyEscape:
      scr = scrSettings;
      return;
    case display::kKeyUp:
    case display::kKeyDown: {
      const int step = ev.key == display::kKeyUp ? n - 1 : 1;
      for (int i = 1, j = c; i < n && c < n; ++i) {
        j = (j + step) % n;
        if (orgSelectable(rows[j])) {
          orgCur = rows[j];
          break;
        }
      }
      org.moved = true;
      return;
    }
    case display::kKeyEnter:
      break;
    default:
      return;
  }
  if (c >= n || !orgSelectable(orgCur)) return;
  const std::string r = orgCur;
  const orgwords::W w = ow();
  const std::optional<screen::Seat> seat = w.Current();
  if (r.starts_with(kReq)) {
    const std::string id = r.substr(kReq.size());
    for (const client::JoinRequest& q : org.reqs) {
      if (q.request_id == id) return askAnswer(q);
    }
    return;
  }
  if (r.starts_with(kLink)) {
    const std::string id = r.substr(kLink.size());
    auto m = std::make_shared<Modal>();
    m->q = t("org.revoke_q");
    m->note = t("org.revoke_note");
    m->buttons = {t("org.revoke"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, id] {
      orgDo(
          "admin",
          [id](const base::Context& ctx, doors::Daemon& dm) { return dm.RevokeJoinLink(ctx, id); },
          [this](const base::Error&) { loadOrg(); });
    };
    modal = std::move(m);
    return;
  }
  if (r == "newlink") {
    auto m = std::make_shared<Modal>();
    m->q = t("org.newlink_q");
    m->note = t("org.newlink_note");
    m->buttons = {t("org.as_member"), t("org.as_admin"), t("vpn.cancel")};
    m->focus = 0;
    m->acts = {[this] { makeLink("", "member"); }, [this] { makeLink("", "admin"); }, nullptr};
    modal = std::move(m);
    return;
  }
  if (!seat) return;
  // The three edits: a trimmed text that is empty or unchanged sends nothing.
  auto edit = [this](std::string_view key, const std::string& was,
                     std::function<void(const std::string&)> send) {
    auto fm = std::make_shared<Form>();
    fm->title = t(key);
    fm->label = t(key);
    fm->value = was;
    fm->done = [was, send = std::move(send)](const std::string& v) {
      const std::string typed = trimmed(v);
      if (typed.empty() || typed == was) return;
      send(typed);
    };
    form = std::move(fm);
  };
  if (r == "oname") {
    return edit("org.name", seat->name, [this](const std::string& name) {
      orgDo("name", [name](const base::Context& ctx, doors::Daemon& dm) {
        return dm.UpdateOrg(ctx, name, "");
      });
    });
  }
  if (r == "otag") {
    return edit("org.tag", seat->tag, [this](const std::string& tag) {
      orgDo("tag", [tag](const base::Context& ctx, doors::Daemon& dm) {
        return dm.UpdateOrg(ctx, "", tag);
      });
    });
  }
  if (r == "mytag") {
    return edit("org.my_tag", snap.model.orgs->tag, [this](const std::string& tag) {
      orgDo("mytag", [tag](const base::Context& ctx, doors::Daemon& dm) {
        return dm.SetMyTag(ctx, tag);
      });
    });
  }
}

void App::askAnswer(const client::JoinRequest& r) {
  if (r.request_id.empty()) return;
  const orgwords::Question q = ow().Answer(r);
  auto m = std::make_shared<Modal>();
  m->q = q.Q;
  m->note = q.Note;
  m->buttons = {t("org.approve"), t("org.deny"), t("vpn.cancel")};
  m->focus = 2;
  const std::string id = r.request_id;
  auto answer = [this, id](bool approve) {
    orgDo(
        "admin",
        [id, approve](const base::Context& ctx, doors::Daemon& dm) {
          return dm.AnswerJoin(ctx, id, approve);
        },
        [this](const base::Error&) { loadOrg(); });
  };
  m->acts = {[answer] { answer(true); }, [answer] { answer(false); }, nullptr};
  modal = std::move(m);
}

void App::makeLink(const std::string& name, const std::string& role) {
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui, name, role] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Result<client::JoinLink> got = daemon->CreateJoinLink(ctx, name, role);
    cancel();
    base::Error err = got ? base::Error{} : got.error();
    client::JoinLink link = got ? *got : client::JoinLink{};
    post([ui, err, link, role] {
      const auto* refusal = err ? base::As<ipc::OrgRefusal>(err) : nullptr;
      if (refusal != nullptr && refusal->NameTheOrganisation()) {
        auto fm = std::make_shared<Form>();
        fm->title = ui->t("org.name_first");
        fm->label = ui->t("org.name");
        fm->done = [ui, role](const std::string& v) {
          const std::string typed = trimmed(v);
          if (!typed.empty()) ui->makeLink(typed, role);
        };
        ui->form = std::move(fm);
      } else if (err) {
        ui->strip = ui->ow().Err("admin", err);
      } else {
        auto m = std::make_shared<Modal>();
        m->q = ui->t("org.link_made");
        m->note = ui->ow().LinkNote(link);
        m->buttons = {ui->t("org.close")};
        m->focus = 0;
        if (auto qr = tui::QR(link.link, qrQuiet)) m->qr = std::move(*qr);
        ui->modal = std::move(m);
      }
      ui->loadOrg();
    });
  });
}

}  // namespace vantrel::vpntui
