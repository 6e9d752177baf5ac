#include "internal/daemon/screen/model.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::screen {
namespace {

namespace json = base::json;
using base::Error;

// What a Go writer sends for the zero time; it lies outside what a Time holds, so it is read
// back as the zero time rather than parsed.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

}  // namespace

bool Connected(std::string_view status) {
  return status == kLAN || status == kP2P || status == kRelay || status == kHairpin;
}

std::string Label(std::string_view status, std::string_view lang) {
  if (status.empty()) return {};
  std::string key = "status.";
  key += status;
  return i18n::Text(lang, key);
}

std::string_view Tag(std::string_view status) {
  if (status == kLAN || status == kHairpin) return "LAN";
  if (status == kP2P) return "P2P";
  if (status == kRelay) return "RELAY";
  return {};
}

std::string Device::Short() const {
  std::string_view tag = Tag(status);
  return tag.empty() ? status_label : std::string(tag);
}

std::string_view Device::Mark() const {
  if (self) return {};
  if (!online) return "○";
  if (Connected(status) || status == kVPN) return "◎";
  return "●";
}

bool Device::CanExit() const {
  return std::find(capabilities.begin(), capabilities.end(), "EXIT") != capabilities.end();
}

std::string Update::Line(std::string_view lang) const {
  if (state == "failed") {
    std::string why = error;
    if (base::text::RuneCount(why) > updateWhyMax) {
      // Cut on code points; an invalid byte counts as one and is kept as U+FFFD.
      std::string cut;
      std::string_view rest = why;
      for (size_t n = 0; n + 1 < updateWhyMax; ++n) {
        base::text::DecodedRune r = base::text::DecodeRune(rest);
        base::text::AppendRune(cut, r.rune);
        rest.remove_prefix(r.size);
      }
      why = std::move(cut) + "…";
    }
    return i18n::Expand(i18n::Text(lang, "update.failed"), {{"detail", why}});
  }
  if (state == "downloading" || state == "installing") {
    return version + " " + i18n::Expand(i18n::Text(lang, "update." + state), {});
  }
  return i18n::Expand(i18n::Text(lang, "tui.update"), {{"version", version}, {"current", current}});
}

bool Update::Running() const { return state == "downloading" || state == "installing"; }

bool Update::Pressable() const { return can_install && !Running(); }

std::string_view Update::DropsKey() const {
  return keeps_sessions ? "update.drops_keep" : "update.drops";
}

std::optional<Web> WebFor(std::string_view server_url) {
  std::string_view base = base::text::TrimRight(base::text::TrimSpace(server_url), "/");
  if (base.empty()) return std::nullopt;
  Web w;
  w.signup = std::string(base) + "/signup/";
  w.reset = std::string(base) + "/reset/";
  return w;
}

Device selfRow(std::string_view lang, Device row) {
  row.self = true;
  row.online = true;
  row.status.clear();
  row.status_label = Label(row.status, lang);
  row.short_label = row.status_label;
  return row;
}

Model LoggedOut(bool registered, std::string_view suggested_name, std::string_view lang,
                const Device& row) {
  Model m;
  m.auth = kAuthOut;
  m.lang = lang;
  m.registered = registered;
  if (!registered) m.suggested_name = suggested_name;
  m.devices.push_back(selfRow(lang, row));
  return m;
}

// --- Writing ------------------------------------------------------------------------------------

namespace {

// Zones change their offset only on the quarter hour.
int64_t Quarter(base::Time t) {
  const int64_t sec = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return sec >= 0 ? sec / 900 : (sec - 899) / 900;
}

// Writes a model's many times in the local zone, reading the zone once. When marks is set, it
// notes the offset of each quarter hour written.
struct Times {
  base::LocalRFC3339 local;
  std::string text;
  std::vector<SharedAttempt::ZoneMark>* marks = nullptr;

  void Mark(base::Time t) {
    const int64_t q = Quarter(t);
    for (const SharedAttempt::ZoneMark& m : *marks) {
      if (Quarter(m.at) == q) return;
    }
    marks->push_back({t, local.Offset(t)});
  }

  // The zone still gives every offset that a prewritten text was written with.
  bool Agree(const std::vector<SharedAttempt::ZoneMark>& written) {
    for (const SharedAttempt::ZoneMark& m : written) {
      if (local.Offset(m.at) != m.offset) return false;
    }
    return true;
  }
};

void WriteTime(json::Writer& w, Times& times, std::string_view key, base::Time t) {
  if (t.IsZero()) {
    w.String(key, kZeroTimeText);
    return;
  }
  times.text.clear();
  times.local.AppendNano(&times.text, t);
  if (times.marks != nullptr) times.Mark(t);
  w.String(key, times.text);
}

void OmitZeroTime(json::Writer& w, Times& times, std::string_view key, base::Time t) {
  if (!t.IsZero()) WriteTime(w, times, key, t);
}

void WriteAttempt(json::Writer& w, Times& times, const Attempt& a) {
  w.BeginObject();
  WriteTime(w, times, "started", a.started);
  OmitZeroTime(w, times, "ended", a.ended);
  w.String("outcome", a.outcome)
      .String("status", a.status)
      .String("status_label", a.status_label)
      .OmitEmptyString("problem", a.problem);
  w.Key("lines").BeginArray();
  for (const Line& l : a.lines) {
    w.BeginObject();
    WriteTime(w, times, "at", l.at);
    w.String("kind", l.kind).String("text", l.text).EndObject();
  }
  w.EndArray().EndObject();
}

void WriteDevice(json::Writer& w, Times& times, const Device& d) {
  w.BeginObject()
      .String("device_id", d.device_id)
      .String("name", d.name)
      .String("device_type", d.device_type)
      .String("fingerprint", d.fingerprint)
      .Bool("self", d.self)
      .OmitEmptyString("tag", d.tag)
      .Bool("online", d.online);
  if (d.capabilities.empty()) {
    w.Key("capabilities").Null();
  } else {
    w.Strings("capabilities", d.capabilities);
  }
  w.String("version", d.version)
      .String("status", d.status)
      .Bool("can_open", d.can_open)
      .Bool("can_close", d.can_close)
      .String("status_label", d.status_label)
      .String("short_label", d.short_label);
  OmitZeroTime(w, times, "since", d.since);
  OmitZeroTime(w, times, "last_seen", d.last_seen);
  w.OmitEmptyString("local_addr", d.local_addr)
      .OmitEmptyString("remote_addr", d.remote_addr)
      .OmitEmptyBool("path_quiet", d.path_quiet)
      .OmitEmptyBool("path_dead", d.path_dead)
      .OmitEmptyBool("path_deadlocked", d.path_deadlocked)
      .OmitEmptyBool("path_repairing", d.path_repairing)
      .OmitEmptyBool("no_signaling", d.no_signaling)
      .OmitEmptyString("last_problem", d.last_problem)
      .OmitEmptyString("files_url", d.files_url);
  w.Key("attempts").BeginArray();
  for (const SharedAttempt& a : d.attempts) {
    if (!a.json().empty() && times.Agree(a.marks())) {
      w.Prewritten(a.json());
    } else {
      WriteAttempt(w, times, *a);
    }
  }
  w.EndArray().EndObject();
}

// A rough size of a model's JSON, so that the text is laid out once rather than grown.
size_t Estimate(const Model& m) {
  size_t n = 1024;
  for (const Device& d : m.devices) {
    n += 1024;
    for (const SharedAttempt& a : d.attempts) {
      n += a.json().empty() ? 256 + 160 * a->lines.size() : a.json().size() + 1;
    }
  }
  return n;
}

void WriteOrgs(json::Writer& w, const Orgs& o) {
  w.BeginObject().String("current", o.current);
  w.Key("seats").BeginArray();
  for (const Seat& s : o.seats) {
    w.BeginObject()
        .String("account_id", s.account_id)
        .OmitEmptyString("name", s.name)
        .String("role", s.role)
        .String("kind", s.kind)
        .OmitEmptyString("tag", s.tag)
        .EndObject();
  }
  w.EndArray();
  if (!o.pending.empty()) {
    w.Key("pending").BeginArray();
    for (const PendingJoin& p : o.pending) {
      w.BeginObject()
          .String("account_id", p.account_id)
          .OmitEmptyString("name", p.name)
          .EndObject();
    }
    w.EndArray();
  }
  w.OmitEmptyInt("requests", o.requests).OmitEmptyString("tag", o.tag).EndObject();
}

}  // namespace

void WriteModelMembers(json::Writer& w, const Model& m) {
  w.Reserve(w.Size() + Estimate(m));
  w.String("auth", m.auth)
      .OmitEmptyString("email", m.email)
      .String("lang", m.lang)
      .Bool("registered", m.registered)
      .OmitEmptyString("suggested_name", m.suggested_name);
  if (m.web) {
    w.Key("web").BeginObject();
    w.String("signup", m.web->signup).String("reset", m.web->reset).EndObject();
  }
  w.String("self_id", m.self_id);
  Times times;
  w.Key("devices").BeginArray();
  for (const Device& d : m.devices) WriteDevice(w, times, d);
  w.EndArray();
  if (!m.accounts.empty()) {
    w.Key("accounts").BeginArray();
    for (const Account& a : m.accounts) {
      w.BeginObject()
          .String("email", a.email)
          .OmitEmptyString("device_name", a.device_name)
          .EndObject();
    }
    w.EndArray();
  }
  if (m.orgs) {
    w.Key("orgs");
    WriteOrgs(w, *m.orgs);
  }
  if (m.update) {
    const Update& u = *m.update;
    w.Key("update")
        .BeginObject()
        .String("version", u.version)
        .String("current", u.current)
        .OmitEmptyString("state", u.state)
        .OmitEmptyString("error", u.error)
        .OmitEmptyBool("can_install", u.can_install)
        .OmitEmptyBool("keeps_sessions", u.keeps_sessions)
        .EndObject();
  }
  if (m.google) {
    w.Key("google")
        .BeginObject()
        .Uint("flow", m.google->flow)
        .String("result", m.google->result)
        .OmitEmptyString("email", m.google->email)
        .EndObject();
  }
}

void WriteModel(json::Writer& w, const Model& m) {
  w.BeginObject();
  WriteModelMembers(w, m);
  w.EndObject();
}

SharedAttempt::SharedAttempt() {
  static const auto* const kEmpty = new std::shared_ptr<const Node>(std::make_shared<Node>());
  node_ = *kEmpty;
}

SharedAttempt::SharedAttempt(Attempt a) {
  auto node = std::make_shared<Node>();
  node->value = std::move(a);
  node_ = std::move(node);
}

SharedAttempt Prewrite(Attempt a) {
  auto node = std::make_shared<SharedAttempt::Node>();
  node->value = std::move(a);
  json::Writer w;
  Times times;
  times.marks = &node->marks;
  WriteAttempt(w, times, node->value);
  // An attempt's members are all encodable, so the writer cannot fail; should it, the attempt is
  // written afresh with each model instead.
  if (base::Result<std::string> text = w.Finish()) node->json = std::move(*text);
  return SharedAttempt(std::move(node));
}

base::Result<std::string> Marshal(const Model& m) {
  json::Writer w;
  WriteModel(w, m);
  return w.Finish();
}

// --- Reading ------------------------------------------------------------------------------------

namespace {

using Doc = json::OrderedJson;

Error Texts(const Doc& o, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, out] : fields) {
    if (Error err = json::Get(o, key, out)) return err;
  }
  return {};
}

Error Bools(const Doc& o, std::initializer_list<std::pair<const char*, bool*>> fields) {
  for (auto [key, out] : fields) {
    if (Error err = json::Get(o, key, out)) return err;
  }
  return {};
}

Error GetTime(const Doc& o, std::string_view key, base::Time* out) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return base::NewError("Time.UnmarshalJSON: input is not a JSON string");
  const std::string& text = m->get_ref<const std::string&>();
  if (text == kZeroTimeText) {
    *out = base::Time{};
    return {};
  }
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t) return t.error();
  *out = *t;
  return {};
}

// The object members that a Go decoder reads into a struct field: null or absent leaves *out.
// `present` reports whether a value was read.
template <typename T, typename F>
Error GetObject(const Doc& o, std::string_view key, std::string_view type, T* out, F one,
                bool* present = nullptr) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) {
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(*m), std::string(type),
                                                     std::string(key));
  }
  if (Error err = one(*m, out)) return err;
  if (present) *present = true;
  return {};
}

// An array of objects: an array replaces *out whole; null elements read as zero records.
template <typename T, typename F>
Error GetObjects(const Doc& o, std::string_view key, std::string_view type, std::vector<T>* out,
                 F one) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) {
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(*m), "[]" + std::string(type),
                                                     std::string(key));
  }
  std::vector<T> list;
  list.reserve(m->size());
  for (const Doc& e : *m) {
    T v{};
    if (!e.is_null()) {
      if (!e.is_object()) {
        return base::MakeError<json::UnmarshalTypeError>(json::KindName(e), std::string(type),
                                                         std::string(key));
      }
      if (Error err = one(e, &v)) return err;
    }
    list.push_back(std::move(v));
  }
  *out = std::move(list);
  return {};
}

template <typename T, typename F>
Error GetOptional(const Doc& o, std::string_view key, std::string_view type, std::optional<T>* out,
                  F one) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  T v = out->value_or(T{});
  bool present = false;
  if (Error err = GetObject(o, key, type, &v, one, &present)) return err;
  if (present) *out = std::move(v);
  return {};
}

Error DecodeLine(const Doc& o, Line* l) {
  if (Error err = GetTime(o, "at", &l->at)) return err;
  return Texts(o, {{"kind", &l->kind}, {"text", &l->text}});
}

Error DecodeAttempt(const Doc& o, Attempt* a) {
  if (Error err = GetTime(o, "started", &a->started)) return err;
  if (Error err = GetTime(o, "ended", &a->ended)) return err;
  if (Error err = Texts(o, {{"outcome", &a->outcome},
                            {"status", &a->status},
                            {"status_label", &a->status_label},
                            {"problem", &a->problem}})) {
    return err;
  }
  return GetObjects(o, "lines", "screen.Line", &a->lines, DecodeLine);
}

Error DecodeDevice(const Doc& o, Device* d) {
  if (Error err = Texts(o, {{"device_id", &d->device_id},
                            {"name", &d->name},
                            {"device_type", &d->device_type},
                            {"fingerprint", &d->fingerprint},
                            {"tag", &d->tag},
                            {"version", &d->version},
                            {"status", &d->status},
                            {"status_label", &d->status_label},
                            {"short_label", &d->short_label},
                            {"local_addr", &d->local_addr},
                            {"remote_addr", &d->remote_addr},
                            {"last_problem", &d->last_problem},
                            {"files_url", &d->files_url}})) {
    return err;
  }
  if (Error err = Bools(o, {{"self", &d->self},
                            {"online", &d->online},
                            {"can_open", &d->can_open},
                            {"can_close", &d->can_close},
                            {"path_quiet", &d->path_quiet},
                            {"path_dead", &d->path_dead},
                            {"path_deadlocked", &d->path_deadlocked},
                            {"path_repairing", &d->path_repairing},
                            {"no_signaling", &d->no_signaling}})) {
    return err;
  }
  if (Error err = json::Get(o, "capabilities", &d->capabilities)) return err;
  if (Error err = GetTime(o, "since", &d->since)) return err;
  if (Error err = GetTime(o, "last_seen", &d->last_seen)) return err;
  return GetObjects(o, "attempts", "screen.Attempt", &d->attempts,
                    [](const Doc& e, SharedAttempt* out) -> Error {
                      Attempt a;
                      if (Error err = DecodeAttempt(e, &a)) return err;
                      *out = std::move(a);
                      return {};
                    });
}

Error DecodeAccount(const Doc& o, Account* a) {
  return Texts(o, {{"email", &a->email}, {"device_name", &a->device_name}});
}

Error DecodeSeat(const Doc& o, Seat* s) {
  return Texts(o, {{"account_id", &s->account_id},
                   {"name", &s->name},
                   {"role", &s->role},
                   {"kind", &s->kind},
                   {"tag", &s->tag}});
}

Error DecodePending(const Doc& o, PendingJoin* p) {
  return Texts(o, {{"account_id", &p->account_id}, {"name", &p->name}});
}

Error DecodeOrgs(const Doc& o, Orgs* g) {
  if (Error err = Texts(o, {{"current", &g->current}, {"tag", &g->tag}})) return err;
  if (Error err = json::Get(o, "requests", &g->requests)) return err;
  if (Error err = GetObjects(o, "seats", "screen.Seat", &g->seats, DecodeSeat)) return err;
  return GetObjects(o, "pending", "screen.PendingJoin", &g->pending, DecodePending);
}

Error DecodeUpdate(const Doc& o, Update* u) {
  if (Error err = Texts(o, {{"version", &u->version},
                            {"current", &u->current},
                            {"state", &u->state},
                            {"error", &u->error}})) {
    return err;
  }
  return Bools(o, {{"can_install", &u->can_install}, {"keeps_sessions", &u->keeps_sessions}});
}

Error DecodeGoogle(const Doc& o, GoogleEnd* g) {
  if (Error err = json::Get(o, "flow", &g->flow)) return err;
  return Texts(o, {{"result", &g->result}, {"email", &g->email}});
}

Error DecodeWeb(const Doc& o, Web* w) {
  return Texts(o, {{"signup", &w->signup}, {"reset", &w->reset}});
}

}  // namespace

Error DecodeModel(const Doc& o, Model* m) {
  if (!o.is_object()) {
    if (o.is_null()) return {};
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(o), "screen.Model", "");
  }
  if (Error err = Texts(o, {{"auth", &m->auth},
                            {"email", &m->email},
                            {"lang", &m->lang},
                            {"suggested_name", &m->suggested_name},
                            {"self_id", &m->self_id}})) {
    return err;
  }
  if (Error err = json::Get(o, "registered", &m->registered)) return err;
  if (Error err = GetOptional(o, "web", "screen.Web", &m->web, DecodeWeb)) return err;
  if (Error err = GetObjects(o, "devices", "screen.Device", &m->devices, DecodeDevice)) return err;
  if (Error err = GetObjects(o, "accounts", "screen.Account", &m->accounts, DecodeAccount)) {
    return err;
  }
  if (Error err = GetOptional(o, "orgs", "screen.Orgs", &m->orgs, DecodeOrgs)) return err;
  if (Error err = GetOptional(o, "update", "screen.Update", &m->update, DecodeUpdate)) return err;
  return GetOptional(o, "google", "screen.GoogleEnd", &m->google, DecodeGoogle);
}

base::Result<Model> ParseModel(std::string_view text) {
  base::Result<Doc> doc = json::ParseRecord(text, "screen.Model");
  if (!doc) return base::Fail(doc.error());
  Model m;
  if (Error err = DecodeModel(*doc, &m)) return base::Fail(err);
  return m;
}

}  // namespace vantrel::screen
