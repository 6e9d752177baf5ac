#include "internal/daemon/ipc/snapshot.h"

#include <initializer_list>
#include <utility>

namespace vantrel::ipc {
namespace {

namespace json = base::json;
using base::Error;
using Doc = json::OrderedJson;

void OptionalBool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Bool(key, *v);
}

Error GetOptionalBool(const Doc& o, std::string_view key, std::optional<bool>* out) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  bool v = out->value_or(false);
  if (Error err = json::Get(o, key, &v)) return err;
  *out = v;
  return {};
}

Error GetOptionalString(const Doc& o, std::string_view key, std::optional<std::string>* out) {
  const Doc* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  std::string v = out->value_or("");
  if (Error err = json::Get(o, key, &v)) return err;
  *out = std::move(v);
  return {};
}

Error GetOfferUsers(const Doc& o, std::map<std::string, std::vector<std::string>>* out) {
  const Doc* m = json::Member(o, "offer_users");
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) {
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(*m), "map[string][]string",
                                                     "offer_users");
  }
  for (auto it = m->begin(); it != m->end(); ++it) {
    std::vector<std::string> names;
    // Read through a one-member object so that the list rules are the same as everywhere.
    Doc one = Doc::object();
    one[it.key()] = it.value();
    if (Error err = json::Get(one, it.key(), &names)) return err;
    (*out)[it.key()] = std::move(names);
  }
  return {};
}

}  // namespace

void WriteSnapshot(json::Writer& w, const Snapshot& s) {
  w.BeginObject().Key("model");
  screen::WriteModel(w, s.model);
  w.String("language", s.language)
      .OmitEmptyString("proxy_address", s.proxy_address)
      .Bool("offers_exit", s.offers_exit);
  OptionalBool(w, "offers_files", s.offers_files);
  OptionalBool(w, "diag_record", s.diag_record);
  OptionalBool(w, "offers_sessions", s.offers_sessions);
  if (s.local_user) w.String("local_user", *s.local_user);
  if (!s.offer_users.empty()) {
    w.Key("offer_users").BeginObject();
    for (const auto& [kind, names] : s.offer_users) w.Strings(kind, names);
    w.EndObject();
  }
  w.OmitEmptyString("exit_device", s.exit_device)
      .Bool("exit_on", s.exit_on)
      .Bool("exit_suspended", s.exit_suspended)
      .OmitEmptyString("exit_pending", s.exit_pending)
      .OmitEmptyString("exit_failed", s.exit_failed)
      .OmitEmptyBool("exit_lost", s.exit_lost)
      .Bool("kill_switch", s.kill_switch)
      .Bool("engine_off", s.engine_off)
      .OmitEmptyString("share_home", s.share_home);
  if (s.version) w.String("version", *s.version);
  w.EndObject();
}

base::Result<std::string> Marshal(const Snapshot& s) {
  json::Writer w;
  WriteSnapshot(w, s);
  return w.Finish();
}

Error DecodeSnapshot(const Doc& o, Snapshot* s) {
  if (!o.is_object()) {
    if (o.is_null()) return {};
    return base::MakeError<json::UnmarshalTypeError>(json::KindName(o), "ipc.Snapshot", "");
  }
  if (const Doc* m = json::Member(o, "model"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) {
      return base::MakeError<json::UnmarshalTypeError>(json::KindName(*m), "screen.Model", "model");
    }
    if (Error err = screen::DecodeModel(*m, &s->model)) return err;
  }
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"language", &s->language},
           {"proxy_address", &s->proxy_address},
           {"exit_device", &s->exit_device},
           {"exit_pending", &s->exit_pending},
           {"exit_failed", &s->exit_failed},
           {"share_home", &s->share_home}}) {
    if (Error err = json::Get(o, key, out)) return err;
  }
  for (auto [key, out] :
       std::initializer_list<std::pair<const char*, bool*>>{{"offers_exit", &s->offers_exit},
                                                            {"exit_on", &s->exit_on},
                                                            {"exit_suspended", &s->exit_suspended},
                                                            {"exit_lost", &s->exit_lost},
                                                            {"kill_switch", &s->kill_switch},
                                                            {"engine_off", &s->engine_off}}) {
    if (Error err = json::Get(o, key, out)) return err;
  }
  if (Error err = GetOptionalBool(o, "offers_files", &s->offers_files)) return err;
  if (Error err = GetOptionalBool(o, "diag_record", &s->diag_record)) return err;
  if (Error err = GetOptionalBool(o, "offers_sessions", &s->offers_sessions)) return err;
  if (Error err = GetOptionalString(o, "local_user", &s->local_user)) return err;
  if (Error err = GetOptionalString(o, "version", &s->version)) return err;
  return GetOfferUsers(o, &s->offer_users);
}

base::Result<Snapshot> ParseSnapshot(std::string_view text) {
  base::Result<Doc> doc = json::ParseRecord(text, "ipc.Snapshot");
  if (!doc) return base::Fail(doc.error());
  Snapshot s;
  if (Error err = DecodeSnapshot(*doc, &s)) return base::Fail(err);
  return s;
}

}  // namespace vantrel::ipc
