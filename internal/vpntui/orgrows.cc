// The organisation rows of the settings screen: the seats of the account in use and its pending
// joins (listed only when there is a choice), a row to paste a join link and a row that opens the
// manage page; the move question and the join-by-link flow; and orgDo, through which every
// organisation call of this UI runs so that refusals read as words.
#include <algorithm>

#include "base/text.h"
#include "internal/tui/text.h"
#include "internal/vpntui/app.h"

namespace vantrel::vpntui {

namespace {

constexpr std::string_view kSeat = "org:";
constexpr std::string_view kPending = "pend:";
constexpr std::string_view kEllipsis = "…";

}  // namespace

bool App::orgsPresent() const { return !signedOut() && snap.model.orgs.has_value(); }

orgwords::W App::ow() const {
  orgwords::W w;
  w.Lang = snap.language.empty() ? "en" : snap.language;
  w.O = orgsPresent() ? &*snap.model.orgs : nullptr;
  return w;
}

std::vector<std::string> App::orgRows() const {
  std::vector<std::string> rows;
  if (!orgsPresent()) return rows;
  const screen::Orgs& o = *snap.model.orgs;
  if (o.seats.size() + o.pending.size() > 1) {
    for (const screen::Seat& s : o.seats) rows.push_back(std::string(kSeat) + s.account_id);
    for (const screen::PendingJoin& p : o.pending) {
      rows.push_back(std::string(kPending) + p.account_id);
    }
  }
  rows.emplace_back("orgpaste");
  rows.emplace_back("orgmanage");
  return rows;
}

void App::drawOrgSetRow(tui::Frame& f, const std::string& row, bool sel) const {
  const orgwords::W w = ow();
  const int col = emailCol();
  std::vector<tui::Seg> segs;
  if (row.starts_with(kSeat)) {
    const std::optional<screen::Seat> seat = w.Seat(std::string_view(row).substr(kSeat.size()));
    if (!seat) return;
    const bool current = seat->account_id == snap.model.orgs->current;
    std::string head = std::string("  ") + (current ? "✓ " : "  ") + w.Name(seat->name);
    segs.push_back({head, st.Text});
    int width = tui::Width(head);
    if (const std::string twin = w.Twin(*seat); !twin.empty()) {
      segs.push_back({" " + twin, st.Dim});
      width += 1 + tui::Width(twin);
    }
    segs.push_back({std::string(static_cast<size_t>(std::max(col - width, 1)), ' ') +
                        w.Role(seat->role),
                    st.Dim});
    if (current && snap.model.orgs->requests > 0) {
      segs.push_back({"  " + w.Requests(snap.model.orgs->requests), st.Warn});
    }
  } else if (row.starts_with(kPending)) {
    // Never drawn selected: the cursor does not rest on it.
    const std::string name = w.PendingName(std::string_view(row).substr(kPending.size()));
    f.Styled(tui::Pad("    " + name, col) + t("org.waiting"), st.Dim);
    return;
  } else if (row == "orgpaste") {
    segs.push_back({"    ＋ " + t("org.paste"), st.Text});
  } else if (row == "orgmanage") {
    const int64_t n = snap.model.orgs ? snap.model.orgs->requests : 0;
    if (!w.Listed() && n >= 1) {
      // At least one blank keeps the count apart from a label wider than the column.
      const std::string label = "    " + t("org.manage");
      segs.push_back({tui::Pad(label, std::max(col, tui::Width(label) + 1)), st.Text});
      segs.push_back({w.Requests(n), st.Warn});
    } else {
      segs.push_back({"    " + t("org.manage"), st.Text});
    }
  } else {
    return;
  }
  if (!sel) return f.Segs(std::move(segs));
  std::string text;
  for (const tui::Seg& s : segs) text += s.Text;
  // The box shows a selected row's arrow at its right edge; "…" gives way to it.
  if (text.ends_with(kEllipsis)) text.replace(text.size() - kEllipsis.size(), kEllipsis.size(), "▸");
  f.Styled(text, st.Sel);
}

void App::orgSetEnter(const std::string& row) {
  if (row.starts_with(kSeat)) {
    const orgwords::W w = ow();
    const std::optional<screen::Seat> seat = w.Seat(std::string_view(row).substr(kSeat.size()));
    if (seat && seat->account_id != snap.model.orgs->current) askMove(*seat);
    return;
  }
  if (row == "orgpaste") {
    auto fm = std::make_shared<Form>();
    fm->title = t("org.paste");
    fm->label = t("org.link");
    fm->done = [this](const std::string& v) { peekJoin(v); };
    form = std::move(fm);
    return;
  }
  if (row == "orgmanage") {
    org = orgPage{};
    orgCur.clear();
    scr = scrOrg;
    loadOrg();
  }
}

void App::askMove(const screen::Seat& seat) {
  const orgwords::Question q = ow().Move(snap.model.devices, seat);
  auto m = std::make_shared<Modal>();
  m->q = q.Q;
  m->note = q.Note;
  m->buttons = {t("org.move"), t("vpn.cancel")};
  m->focus = 1;
  const std::string id = seat.account_id;
  m->act = [this, id] {
    orgDo("move", [id](const base::Context& ctx, doors::Daemon& dm) { return dm.UseOrg(ctx, id); });
  };
  modal = std::move(m);
}

void App::peekJoin(const std::string& pasted) {
  const std::string link(base::text::TrimSpace(pasted));
  if (link.empty()) return;
  App* ui = this;
  async([daemon = dShared, clock = clock, post = post, ui, link] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), actionTimeout, *clock);
    base::Result<client::JoinTarget> got = daemon->PeekJoin(ctx, link);
    cancel();
    base::Error err = got ? base::Error{} : got.error();
    client::JoinTarget target = got ? *got : client::JoinTarget{};
    post([ui, err, target, link] {
      const orgwords::W w = ui->ow();
      if (err) {
        ui->strip = w.Err("join", err);
        return;
      }
      const orgwords::Question q = w.Join(target);
      auto m = std::make_shared<Modal>();
      m->q = q.Q;
      m->note = q.Note;
      m->buttons = {ui->t("org.join_send"), ui->t("vpn.cancel")};
      m->focus = 0;
      m->act = [ui, link] {
        ui->orgDo("join", [link](const base::Context& ctx, doors::Daemon& dm) -> base::Error {
          auto joined = dm.JoinOrg(ctx, link);
          return joined ? base::Error{} : joined.error();
        });
      };
      ui->modal = std::move(m);
    });
  });
}

void App::orgDo(std::string what,
                std::function<base::Error(const base::Context&, doors::Daemon&)> call,
                std::function<void(const base::Error&)> after) {
  doCall(std::move(call), [this, what = std::move(what), after = std::move(after)](
                              const base::Error& err) {
    if (err) strip = ow().Err(what, err);
    if (after) after(err);
  });
}

}  // namespace vantrel::vpntui
