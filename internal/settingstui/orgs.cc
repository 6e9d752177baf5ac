// Organisations in the settings UI: the wording over the snapshot's organisation block, the rows
// under the signed-in account (moving this device, asking to join by link, opening the manage
// page), the runner of every organisation action, and the manage-organisation page on which an
// admin answers join requests, makes and revokes join links and names and tags the organisation.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/daemon/ipc/errors.h"
#include "internal/settingstui/app.h"
#include "internal/tui/overlay.h"
#include "internal/tui/text.h"

namespace vantrel::settingstui {

namespace {

std::string blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string trimmed(const std::string& s) { return std::string(base::text::TrimSpace(s)); }

}  // namespace

// --- wording ---------------------------------------------------------------------------------

const screen::Orgs* App::orgs() const {
  if (signedOut() || !snap.model.orgs) return nullptr;
  return &*snap.model.orgs;
}

orgwords::W App::ow() const { return orgwords::W{lang(), orgs()}; }

bool App::orgListed() const { return ow().Listed(); }

std::optional<screen::Seat> App::currentSeat() const { return ow().Current(); }

bool App::isAdmin() const {
  const std::optional<screen::Seat> s = currentSeat();
  return s && s->role == "admin";
}

std::string App::orgName(const std::string& name) const { return ow().Name(name); }
std::string App::orgTwin(const screen::Seat& s) const { return ow().Twin(s); }
std::string App::orgLabel(const screen::Seat& s) const { return ow().Label(s); }
std::string App::roleWord(const std::string& role) const { return ow().Role(role); }
std::string App::requestsWord(int64_t n) const { return ow().Requests(n); }

std::string App::orgErr(std::string_view what, const base::Error& err) const {
  return ow().Err(what, err);
}

std::string App::orgLine() const {
  if (signedOut()) return "";
  return ow().Line();
}

// --- rows under the signed-in account --------------------------------------------------------

std::vector<std::string> App::orgRows() const {
  const screen::Orgs* o = orgs();
  if (o == nullptr) return {};
  std::vector<std::string> rows;
  if (orgListed()) {
    for (const screen::Seat& s : o->seats) rows.push_back("org:" + s.account_id);
    for (const screen::PendingJoin& p : o->pending) rows.push_back("pend:" + p.account_id);
  }
  rows.push_back("orgpaste");
  rows.push_back("orgmanage");
  return rows;
}

void App::paint(tui::Frame& f, bool sel, const std::vector<tui::Seg>& segs) const {
  if (sel) {
    std::string all;
    for (const tui::Seg& s : segs) all += s.Text;
    f.Styled(all, st.Sel);
    return;
  }
  f.Segs(segs);
}

bool App::drawOrgRow(tui::Frame& f, const std::string& row, bool sel) const {
  const screen::Orgs* o = orgs();
  if (row.starts_with("org:")) {
    const std::string id = row.substr(4);
    const std::optional<screen::Seat> found = ow().Seat(id);
    const screen::Seat seat = found.value_or(screen::Seat{});
    const bool current = o != nullptr && found && seat.account_id == o->current;
    std::vector<tui::Seg> segs;
    std::string lead = "    " + std::string(current ? "✓ " : "  ") + orgName(seat.name);
    int width = tui::Width(lead);
    segs.push_back({lead, st.Text});
    const std::string twin = found ? orgTwin(seat) : "";
    if (!twin.empty()) {
      segs.push_back({" " + twin, st.Dim});
      width += 1 + tui::Width(twin);
    }
    segs.push_back({blanks(std::max(colOrgRole - width, 1)) + roleWord(seat.role), st.Dim});
    if (current && o->requests > 0) segs.push_back({"  " + requestsWord(o->requests), st.Warn});
    paint(f, sel, segs);
    return true;
  }
  if (row.starts_with("pend:")) {
    f.Styled(tui::Pad("      " + ow().PendingName(row.substr(5)), 36) + t("org.waiting"), st.Dim);
    return true;
  }
  if (row == "orgpaste") {
    this->row(f, "      ＋ " + t("org.paste"), sel, false);
    return true;
  }
  if (row == "orgmanage") {
    const std::string text = "      " + t("org.manage");
    if (!orgListed() && o != nullptr && o->requests >= 1) {
      paint(f, sel, {{tui::Pad(text, 36), st.Text}, {requestsWord(o->requests), st.Warn}});
    } else {
      paint(f, sel, {{text, st.Text}});
    }
    return true;
  }
  return false;
}

bool App::orgEnter(const std::string& row) {
  if (row.starts_with("org:")) {
    const screen::Orgs* o = orgs();
    const std::optional<screen::Seat> seat = ow().Seat(row.substr(4));
    if (o != nullptr && seat && seat->account_id != o->current) askMove(*seat);
    return true;
  }
  if (row == "orgpaste") {
    auto fm = std::make_unique<Form>();
    fm->title = t("org.paste");
    fm->label = t("org.link");
    fm->done = [this](const std::string& v) { peekJoin(v); };
    form = std::move(fm);
    return true;
  }
  if (row == "orgmanage") {
    org = orgPage{};
    stack.push_back(Page{scrOrg, "", ""});
    loadOrg();
    return true;
  }
  return false;
}

void App::askMove(const screen::Seat& seat) {
  const orgwords::Question q = ow().Move(snap.model.devices, seat);
  auto m = std::make_unique<Modal>();
  m->q = q.Q;
  m->note = q.Note;
  m->buttons = {t("org.move"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this, id = seat.account_id] {
    orgDo("move", [d = d, id](const base::Context& ctx) { return d->UseOrg(ctx, id); }, nullptr);
  };
  modal = std::move(m);
}

void App::peekJoin(const std::string& pasted) {
  const std::string link = trimmed(pasted);
  if (link.empty()) return;
  async([this, post = post, d = d, link] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Result<client::JoinTarget> got = d->PeekJoin(ctx, link);
    release();
    post([this, got = std::move(got), link] {
      if (!got) {
        strip = orgErr("join", got.error());
        return;
      }
      const orgwords::Question q = ow().Join(*got);
      auto m = std::make_unique<Modal>();
      m->q = q.Q;
      m->note = q.Note;
      m->buttons = {t("org.join_send"), t("vpn.cancel")};
      m->focus = 0;
      m->act = [this, link] {
        orgDo(
            "join",
            [d = this->d, link](const base::Context& ctx) {
              base::Result<client::JoinTarget> joined = d->JoinOrg(ctx, link);
              return joined ? base::Error() : joined.error();
            },
            nullptr);
      };
      modal = std::move(m);
    });
  });
}

void App::orgDo(std::string what, std::function<base::Error(const base::Context&)> call,
                std::function<void(const base::Error&)> after) {
  do_(std::move(call), [this, what = std::move(what), after = std::move(after)](
                           const base::Error& err) {
    if (err) strip = orgErr(what, err);
    if (after) after(err);
  });
}

// --- manage-organisation page ----------------------------------------------------------------

void App::loadOrg() {
  const screen::Orgs* o = orgs();
  if (o == nullptr) return;
  org.askedOrg = o->current;
  org.askedN = o->requests;
  if (!isAdmin()) {
    org.reqs.clear();
    org.links.clear();
    return;
  }
  async([this, post = post, d = d] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Result<std::vector<client::JoinRequest>> reqs = d->JoinRequests(ctx);
    base::Result<std::vector<client::JoinLink>> links = d->JoinLinks(ctx);
    post([this, reqs = std::move(reqs), links = std::move(links)] {
      std::vector<base::Error> errs;
      if (!reqs) errs.push_back(reqs.error());
      if (!links) errs.push_back(links.error());
      if (!errs.empty()) strip = orgErr("admin", base::Join(errs));
      org.reqs = reqs ? *reqs : std::vector<client::JoinRequest>{};
      org.links = links ? *links : std::vector<client::JoinLink>{};
      if (!org.moved && stack.back().kind == scrOrg) stack.back().cur.clear();
    });
    release();
  });
}

void App::orgFollow() {
  if (stack.back().kind != scrOrg) return;
  const screen::Orgs* o = orgs();
  if (o == nullptr) return;
  if (o->current != org.askedOrg || o->requests != org.askedN) loadOrg();
}

std::vector<std::string> App::orgPageRows() const {
  std::vector<std::string> rows;
  if (isAdmin()) {
    if (!org.reqs.empty()) {
      rows.push_back("h:req");
      for (const client::JoinRequest& r : org.reqs) rows.push_back("req:" + r.request_id);
    }
    rows.push_back("h:link");
    for (const client::JoinLink& l : org.links) rows.push_back("link:" + l.link_id);
    rows.push_back("newlink");
  }
  for (const char* r : {"h:names", "oname", "otag", "hint:otag", "mytag", "hint:mytag"}) {
    rows.push_back(r);
  }
  return rows;
}

bool App::selectableOrgRow(const std::string& row) const {
  if (row.starts_with("h:") || row.starts_with("hint:")) return false;
  if (row == "oname" || row == "otag") return isAdmin();
  return true;
}

void App::drawTop(tui::Frame& f) {
  Page& top = stack.back();
  if (top.kind == scrAccounts) {
    drawAccounts(f, top);
  } else {
    drawMain(f, stack.front());
  }
}

void App::drawOrg(tui::Frame& f, Page& p) {
  const std::optional<screen::Seat> seat = currentSeat();
  if (!seat) {
    // The organisation is gone: this page leaves for good and the one below shows instead.
    stack.pop_back();
    drawTop(f);
    return;
  }
  f.Title = "vantrel config › " + t("org.manage_title") + " — " + orgLabel(*seat);
  const std::vector<std::string> rows = orgPageRows();
  p.cur = settle(rows, p.cur, [this](const std::string& r) { return selectableOrgRow(r); });
  const orgwords::W w = ow();
  const bool admin = isAdmin();
  const screen::Orgs& o = *orgs();
  for (const std::string& key : rows) {
    const bool sel = key == p.cur;
    if (key == "h:req") {
      f.Styled(tx("org.h_requests", {{"n", std::to_string(org.reqs.size())}}), st.Dim);
    } else if (key == "h:link") {
      if (!org.reqs.empty()) f.Line("");
      f.Styled(t("org.h_links"), st.Dim);
    } else if (key == "h:names") {
      if (admin) f.Line("");
      f.Styled(t("org.h_names"), st.Dim);
    } else if (key.starts_with("req:")) {
      client::JoinRequest r;
      for (const client::JoinRequest& q : org.reqs) {
        if (q.request_id == key.substr(4)) r = q;
      }
      const std::string ago = r.requested_at ? w.Ago(now(), *r.requested_at) : "";
      paint(f, sel,
            {{tui::Pad("  " + r.email, 32), st.Text}, {roleWord(r.role) + " · " + ago, st.Dim}});
    } else if (key.starts_with("link:")) {
      client::JoinLink l;
      for (const client::JoinLink& q : org.links) {
        if (q.link_id == key.substr(5)) l = q;
      }
      row(f, "  " + w.LinkRow(l), sel, false);
    } else if (key == "newlink") {
      row(f, "  " + t("org.new_link"), sel, false);
    } else if (key == "oname") {
      row(f, tui::Pad("  " + t("org.name"), colOrgValue) + orgName(seat->name), sel, !admin);
    } else if (key == "otag") {
      row(f, tui::Pad("  " + t("org.tag"), colOrgValue) + seat->tag, sel, !admin);
    } else if (key == "hint:otag") {
      f.Styled(blanks(colOrgValue) + w.TagHint(snap.model.devices, seat->tag), st.Dim);
    } else if (key == "mytag") {
      row(f, tui::Pad("  " + t("org.my_tag"), colOrgValue) + o.tag, sel, false);
    } else if (key == "hint:mytag") {
      f.Styled(blanks(colOrgValue) + w.MyTagHint(snap.model.devices), st.Dim);
    }
  }
}

void App::orgKey(const display::KeyEvent& ev, Page& p) {
  auto ok = [this](const std::string& r) { return selectableOrgRow(r); };
  if (ev.key == display::kKeyUp || ev.key == display::kKeyDown) {
    p.cur = move(orgPageRows(), p.cur, ev.key == display::kKeyUp ? -1 : +1, ok);
    org.moved = true;
    return;
  }
  if (!isEnter(ev) || p.cur.empty() || !ok(p.cur)) return;
  const std::optional<screen::Seat> seat = currentSeat();
  if (p.cur.starts_with("req:")) {
    client::JoinRequest r;
    for (const client::JoinRequest& q : org.reqs) {
      if (q.request_id == p.cur.substr(4)) r = q;
    }
    askAnswer(r);
  } else if (p.cur.starts_with("link:")) {
    auto m = std::make_unique<Modal>();
    m->q = t("org.revoke_q");
    m->note = t("org.revoke_note");
    m->buttons = {t("org.revoke"), t("vpn.cancel")};
    m->focus = 1;
    m->act = [this, id = p.cur.substr(5)] {
      orgDo(
          "admin", [d = d, id](const base::Context& ctx) { return d->RevokeJoinLink(ctx, id); },
          [this](const base::Error&) { loadOrg(); });
    };
    modal = std::move(m);
  } else if (p.cur == "newlink") {
    auto m = std::make_unique<Modal>();
    m->q = t("org.newlink_q");
    m->note = t("org.newlink_note");
    m->buttons = {t("org.as_member"), t("org.as_admin"), t("vpn.cancel")};
    m->focus = 0;
    m->acts = std::vector<std::function<void()>>{[this] { makeLink("", "member"); },
                                                 [this] { makeLink("", "admin"); }, nullptr};
    modal = std::move(m);
  } else if (p.cur == "oname" || p.cur == "otag" || p.cur == "mytag") {
    if (!seat) return;
    const std::string what = p.cur == "oname" ? "name" : p.cur == "otag" ? "tag" : "mytag";
    const std::string key = p.cur == "oname" ? "org.name" : p.cur == "otag" ? "org.tag" : "org.my_tag";
    const std::string was = p.cur == "oname"  ? seat->name
                            : p.cur == "otag" ? seat->tag
                                              : orgs()->tag;
    auto fm = std::make_unique<Form>();
    fm->title = t(key);
    fm->label = t(key);
    fm->value = was;
    fm->done = [this, what, was](const std::string& typed) {
      const std::string v = trimmed(typed);
      if (v.empty() || v == was) return;
      orgDo(
          what,
          [d = d, what, v](const base::Context& ctx) {
            if (what == "name") return d->UpdateOrg(ctx, v, "");
            if (what == "tag") return d->UpdateOrg(ctx, "", v);
            return d->SetMyTag(ctx, v);
          },
          nullptr);
    };
    form = std::move(fm);
  }
}

void App::askAnswer(const client::JoinRequest& r) {
  if (r.request_id.empty()) return;
  const orgwords::Question q = ow().Answer(r);
  auto m = std::make_unique<Modal>();
  m->q = q.Q;
  m->note = q.Note;
  m->buttons = {t("org.approve"), t("org.deny"), t("vpn.cancel")};
  m->focus = 2;
  auto answer = [this, id = r.request_id](bool approve) {
    orgDo(
        "admin",
        [d = d, id, approve](const base::Context& ctx) { return d->AnswerJoin(ctx, id, approve); },
        [this](const base::Error&) { loadOrg(); });
  };
  m->acts = std::vector<std::function<void()>>{[answer] { answer(true); },
                                               [answer] { answer(false); }, nullptr};
  modal = std::move(m);
}

void App::makeLink(const std::string& name, const std::string& role) {
  async([this, post = post, d = d, name, role] {
    auto [ctx, release] = base::WithTimeout(base::Background(), actionTimeout);
    base::Result<client::JoinLink> got = d->CreateJoinLink(ctx, name, role);
    release();
    post([this, got = std::move(got), role] {
      if (!got) {
        const auto* refusal = base::As<ipc::OrgRefusal>(got.error());
        if (refusal != nullptr && refusal->NameTheOrganisation()) {
          auto fm = std::make_unique<Form>();
          fm->title = t("org.name_first");
          fm->label = t("org.name");
          fm->done = [this, role](const std::string& typed) {
            const std::string v = trimmed(typed);
            if (!v.empty()) makeLink(v, role);
          };
          form = std::move(fm);
        } else {
          strip = orgErr("admin", got.error());
        }
      } else {
        auto m = std::make_unique<Modal>();
        m->q = t("org.link_made");
        m->note = ow().LinkNote(*got);
        if (auto code = tui::QR(got->link, 2)) m->qr = std::move(*code);
        m->buttons = {t("org.close")};
        m->focus = 0;
        modal = std::move(m);
      }
      loadOrg();
    });
  });
}

}  // namespace vantrel::settingstui
