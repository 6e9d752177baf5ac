#include "internal/tui/orgwords/orgwords.h"

#include <ctime>

#include "internal/daemon/ipc/errors.h"

namespace vantrel::orgwords {

namespace {

constexpr size_t kMaxCut = 3;  // cut-off devices named by a move; the rest are counted

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string W::t(std::string_view key) const { return i18n::Text(Lang, key); }

std::string W::tx(std::string_view key, const i18n::Values& values) const {
  return i18n::Expand(t(key), values);
}

std::string W::Name(std::string_view name) const {
  return name.empty() ? t("org.mine") : std::string(name);
}

std::string W::PendingName(std::string_view account_id) const {
  if (O) {
    for (const screen::PendingJoin& p : O->pending) {
      if (p.account_id == account_id) return Name(p.name);
    }
  }
  return Name("");
}

std::optional<screen::Seat> W::Seat(std::string_view account_id) const {
  if (!O) return std::nullopt;
  for (const screen::Seat& s : O->seats) {
    if (s.account_id == account_id) return s;
  }
  return std::nullopt;
}

std::optional<screen::Seat> W::Current() const {
  if (!O) return std::nullopt;
  return Seat(O->current);
}

std::string W::Twin(const screen::Seat& s) const {
  if (!O || s.tag.empty()) return "";
  const std::string name = Name(s.name);
  for (const screen::Seat& other : O->seats) {
    if (other.account_id != s.account_id && Name(other.name) == name) return s.tag;
  }
  return "";
}

std::string W::Label(const screen::Seat& s) const {
  std::string label = Name(s.name);
  if (std::string twin = Twin(s); !twin.empty()) label += " " + twin;
  return label;
}

std::string W::Role(std::string_view role) const {
  return t(role == "admin" ? "org.admin" : "org.member");
}

std::string W::Requests(int64_t n) const { return tx("org.requests", {{"n", std::to_string(n)}}); }

std::string W::Line() const {
  if (!O) return "";
  std::vector<std::string> parts;
  if (O->seats.size() > 1) {
    if (auto cur = Current()) parts.push_back(Label(*cur));
  }
  if (O->requests > 0) parts.push_back(Requests(O->requests));
  return join(parts, " · ");
}

bool W::Listed() const { return O && O->seats.size() + O->pending.size() > 1; }

bool W::Admin() const {
  auto cur = Current();
  return cur && cur->role == "admin";
}

Question W::Move(const std::vector<screen::Device>& devices, const screen::Seat& s) const {
  std::vector<std::string> cut;
  for (const screen::Device& d : devices) {
    if (!d.self && !d.tag.empty()) cut.push_back(d.name);
  }
  const std::string label = Label(s);
  std::string note = tx("org.move_note", {{"device", SelfName(devices)}, {"name", label}}) + "\n" +
                     t("org.move_keep");
  if (!cut.empty()) {
    std::string more;
    if (cut.size() > kMaxCut) {
      more = " " + tx("org.more", {{"n", std::to_string(cut.size() - kMaxCut)}});
      cut.resize(kMaxCut);
    }
    note += "\n" + tx("org.move_cut", {{"names", join(cut, ", ") + more}});
  }
  return {tx("org.move_q", {{"name", label}}), std::move(note)};
}

Question W::Join(const client::JoinTarget& target) const {
  auto cur = Current();
  const std::string here = cur ? Label(*cur) : "";
  const std::string name = Name(target.name);
  return {tx("org.join_q", {{"name", name}}),
          tx("org.join_note", {{"name", name}}) + "\n" + tx("org.join_stay", {{"name", here}})};
}

Question W::Answer(const client::JoinRequest& r) const {
  const std::string label = Label(Current().value_or(screen::Seat{}));
  const char* key = r.role == "admin" ? "org.req_note_admin" : "org.req_note_member";
  return {tx("org.req_q", {{"email", r.email}}), tx(key, {{"name", label}})};
}

std::string W::LinkNote(const client::JoinLink& l) const {
  return t("org.link_send") + "\n" + l.link + "\n" +
         tx("org.link_until", {{"when", When(l.expires_at.value_or(base::Time()))},
                               {"role", Role(l.role)}});
}

std::string W::LinkRow(const client::JoinLink& l) const {
  return tx("org.link_row",
            {{"role", Role(l.role)}, {"when", When(l.expires_at.value_or(base::Time()))}});
}

std::string W::Err(std::string_view what, const base::Error& err) const {
  if (const auto* r = base::As<ipc::OrgRefusal>(err)) {
    const int status = r->Status;
    const bool tag = what == "tag" || what == "mytag";
    if (status == 403) return t("org.err_admin_only");
    if (what == "join" && status == 404) return t("org.err_dead_link");
    if (what == "join" && status == 409) return t("org.err_already");
    if (what == "move" && status == 409) return t("org.err_shared");
    if (tag && status == 400) return t("org.err_tag_shape");
    if (what == "mytag" && status == 409 && r->Text() == "that tag is taken") {
      return t("org.err_tag_taken");
    }
    if (tag && status == 409) return t("org.err_tag_clash");
    if (what == "name" && status == 400) return t("org.err_name_shape");
  }
  return tx("vpn.failed", {{"detail", err.Message()}});
}

std::string W::Ago(base::Time now, base::Time then) const {
  const base::Duration d = now.Sub(then);
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d < minutes(1)) return t("org.ago_now");
  if (d < hours(1)) {
    return tx("org.ago_m", {{"n", std::to_string(std::chrono::duration_cast<minutes>(d).count())}});
  }
  if (d < hours(24)) {
    return tx("org.ago_h", {{"n", std::to_string(std::chrono::duration_cast<hours>(d).count())}});
  }
  return tx("org.ago_d",
            {{"n", std::to_string(std::chrono::duration_cast<hours>(d).count() / 24)}});
}

std::string W::TagHint(const std::vector<screen::Device>& devices, std::string_view tag) const {
  return tx("org.tag_hint", {{"example", SharedExample(devices, tag)}});
}

std::string W::MyTagHint(const std::vector<screen::Device>& devices) const {
  return tx("org.my_tag_hint", {{"example", SelfName(devices) + "." + (O ? O->tag : "")}});
}

std::string When(base::Time t) {
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm local{};
  if (!localtime_r(&secs, &local)) return "";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%m/%d %H:%M", &local);
  return std::string(buf, n);
}

std::string SelfName(const std::vector<screen::Device>& devices) {
  for (const screen::Device& d : devices) {
    if (d.self) return d.name;
  }
  return "";
}

std::string SharedExample(const std::vector<screen::Device>& devices, std::string_view tag) {
  if (!tag.empty()) {
    for (const screen::Device& d : devices) {
      if (d.tag == tag) return d.name;
    }
  }
  return "host." + std::string(tag);
}

}  // namespace vantrel::orgwords
