#include "internal/gui/sess/handoff.h"

#include <utility>

#include "base/random.h"
#include "base/text.h"

namespace vantrel::sess {

namespace {

namespace json = base::json;
using json::Json;

base::Error TypeError(const Json& v, std::string_view type, std::string_view field) {
  return base::MakeError<json::UnmarshalTypeError>(json::KindName(v), std::string(type),
                                                   std::string(field));
}

// Calls f on each element of the list under key; an absent or null list is empty.
template <typename F>
base::Error Each(const Json& obj, std::string_view key, std::string_view type, F f) {
  const Json* list = json::Member(obj, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return TypeError(*list, type, key);
  for (const Json& e : *list) {
    if (base::Error err = f(e)) return err;
  }
  return {};
}

base::Error GetInt(const Json& obj, std::string_view key, int* out) {
  int32_t v = *out;
  if (base::Error err = json::Get(obj, key, &v)) return err;
  *out = v;
  return {};
}

// --- Writing -----------------------------------------------------------------------------------

void WriteRaw(json::Writer& w, const RawHandoff& r) {
  w.BeginObject().Key("chunks");
  if (r.chunks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Base64 holds nothing a JSON string escapes: written as it stands, without the scan.
    for (const std::string& c : r.chunks) w.Prewritten("\"" + base::text::Base64Encode(c) + "\"");
    w.EndArray();
  }
  w.Key("alt");
  if (r.alt.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ChunkAlt& a : r.alt) {
      w.BeginObject().OmitEmptyBool("s", a.start).OmitEmptyBool("f", a.flip).EndObject();
    }
    w.EndArray();
  }
  w.OmitEmptyInt("cap", r.cap).Int("total", r.total).Int("dropped", r.dropped);
  if (!r.sizes.empty()) {
    w.Key("sizes").BeginArray();
    for (const SizeMark& m : r.sizes) {
      w.BeginObject().Int("at", m.at).Int("cols", m.cols).Int("rows", m.rows).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void WriteKeys(json::Writer& w, const KeysHandoff& k) {
  w.BeginObject();
  if (!k.kitty.empty()) {
    w.Key("kitty").BeginArray();
    for (int f : k.kitty) w.Int(f);
    w.EndArray();
  }
  w.OmitEmptyInt("other", k.other).OmitEmptyBool("win32", k.win32).EndObject();
}

void WriteSession(json::Writer& w, const HandoffSession& s) {
  w.BeginObject()
      .String("id", s.id)
      .OmitEmptyString("label", s.label)
      .OmitEmptyString("dir", s.dir)
      .Int("cols", s.cols)
      .Int("rows", s.rows)
      .OmitEmptyBool("shared", s.shared)
      .Int("pid", s.pid)
      .Int("fd", s.fd);
  w.Key("raw");
  WriteRaw(w, s.raw);
  if (!s.modes.empty()) {
    w.Key("modes").BeginArray();
    for (const vt::ModeEntry& m : s.modes) m.WriteJson(w);
    w.EndArray();
  }
  w.Key("keys");
  WriteKeys(w, s.keys);
  w.Bool("curvis", s.curvis);
  if (s.screens) {
    w.Key("screens").BeginObject().Key("main");
    s.screens->main.WriteJson(w);
    w.Key("alt");
    s.screens->alt.WriteJson(w);
    w.OmitEmptyBool("on_alt", s.screens->on_alt).EndObject();
  }
  w.EndObject();
}

void WriteTable(json::Writer& w, const Handoff& t) {
  w.BeginObject().Int("v", t.version).Int("seq", t.seq).OmitEmptyString("layout", t.layout);
  w.Key("sessions");
  if (t.sessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const HandoffSession& s : t.sessions) WriteSession(w, s);
    w.EndArray();
  }
  w.EndObject();
}

// --- Reading -----------------------------------------------------------------------------------

base::Result<RawHandoff> ReadRaw(const Json& v) {
  RawHandoff r;
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Fail(TypeError(v, "sess.RawHandoff", "raw"));
  base::Error err = Each(v, "chunks", "[][]uint8", [&](const Json& c) -> base::Error {
    if (c.is_null()) {
      r.chunks.emplace_back();
      return {};
    }
    if (!c.is_string()) return TypeError(c, "[]uint8", "chunks");
    base::Result<std::string> bytes = base::text::Base64Decode(c.get<std::string>());
    if (!bytes) return bytes.error();
    r.chunks.push_back(std::move(*bytes));
    return {};
  });
  if (!err) {
    err = Each(v, "alt", "[]sess.AltMark", [&](const Json& a) -> base::Error {
      ChunkAlt mark;
      if (!a.is_null() && !a.is_object()) return TypeError(a, "sess.AltMark", "alt");
      if (a.is_object()) {
        if (base::Error e = json::Get(a, "s", &mark.start)) return e;
        if (base::Error e = json::Get(a, "f", &mark.flip)) return e;
      }
      r.alt.push_back(mark);
      return {};
    });
  }
  if (!err) err = json::Get(v, "cap", &r.cap);
  if (!err) err = json::Get(v, "total", &r.total);
  if (!err) err = json::Get(v, "dropped", &r.dropped);
  if (!err) {
    err = Each(v, "sizes", "[]sess.SizeMark", [&](const Json& m) -> base::Error {
      SizeMark mark;
      if (!m.is_null() && !m.is_object()) return TypeError(m, "sess.SizeMark", "sizes");
      if (m.is_object()) {
        if (base::Error e = json::Get(m, "at", &mark.at)) return e;
        if (base::Error e = GetInt(m, "cols", &mark.cols)) return e;
        if (base::Error e = GetInt(m, "rows", &mark.rows)) return e;
      }
      r.sizes.push_back(mark);
      return {};
    });
  }
  if (err) return base::Fail(err);
  return r;
}

base::Result<KeysHandoff> ReadKeys(const Json& v) {
  KeysHandoff k;
  if (v.is_null()) return k;
  if (!v.is_object()) return base::Fail(TypeError(v, "sess.KeysHandoff", "keys"));
  base::Error err = Each(v, "kitty", "[]int", [&](const Json& f) -> base::Error {
    if (!f.is_number_integer()) return TypeError(f, "int", "kitty");
    k.kitty.push_back(static_cast<int>(f.get<int64_t>()));
    return {};
  });
  if (!err) err = GetInt(v, "other", &k.other);
  if (!err) err = json::Get(v, "win32", &k.win32);
  if (err) return base::Fail(err);
  return k;
}

base::Result<HandoffSession> ReadSession(const Json& v) {
  HandoffSession s;
  if (!v.is_object()) return base::Fail(TypeError(v, "sess.HandoffSession", "sessions"));
  base::Error err = json::Get(v, "id", &s.id);
  if (!err) err = json::Get(v, "label", &s.label);
  if (!err) err = json::Get(v, "dir", &s.dir);
  if (!err) err = GetInt(v, "cols", &s.cols);
  if (!err) err = GetInt(v, "rows", &s.rows);
  if (!err) err = json::Get(v, "shared", &s.shared);
  if (!err) err = GetInt(v, "pid", &s.pid);
  if (!err) err = json::Get(v, "fd", &s.fd);
  if (!err) err = json::Get(v, "curvis", &s.curvis);
  if (err) return base::Fail(err);
  if (const Json* raw = json::Member(v, "raw")) {
    auto r = ReadRaw(*raw);
    if (!r) return base::Fail(r.error());
    s.raw = std::move(*r);
  }
  err = Each(v, "modes", "[]vt.ModeEntry", [&](const Json& m) -> base::Error {
    auto e = vt::ModeEntry::FromJson(m);
    if (!e) return e.error();
    s.modes.push_back(*e);
    return {};
  });
  if (err) return base::Fail(err);
  if (const Json* keys = json::Member(v, "keys")) {
    auto k = ReadKeys(*keys);
    if (!k) return base::Fail(k.error());
    s.keys = std::move(*k);
  }
  if (const Json* sc = json::Member(v, "screens"); sc != nullptr && !sc->is_null()) {
    if (!sc->is_object()) return base::Fail(TypeError(*sc, "sess.ScreensHandoff", "screens"));
    ScreensHandoff screens;
    for (auto [key, out] : {std::pair{"main", &screens.main}, std::pair{"alt", &screens.alt}}) {
      const Json* snap = json::Member(*sc, key);
      if (snap == nullptr || snap->is_null()) continue;
      auto got = vt::ScreenSnap::FromJson(*snap);
      if (!got) return base::Fail(got.error());
      *out = std::move(*got);
    }
    if (base::Error e = json::Get(*sc, "on_alt", &screens.on_alt)) return base::Fail(e);
    s.screens = std::move(screens);
  }
  return s;
}

base::Result<Handoff> ReadTable(const Json& v) {
  Handoff t;
  t.version = 0;
  if (v.is_null()) return t;
  if (!v.is_object()) return base::Fail(TypeError(v, "sess.Handoff", "table"));
  base::Error err = json::Get(v, "v", &t.version);
  if (!err) err = json::Get(v, "seq", &t.seq);
  if (!err) err = json::Get(v, "layout", &t.layout);
  if (!err) {
    err = Each(v, "sessions", "[]sess.HandoffSession", [&](const Json& s) -> base::Error {
      auto got = ReadSession(s);
      if (!got) return got.error();
      t.sessions.push_back(std::move(*got));
      return {};
    });
  }
  if (err) return base::Fail(err);
  return t;
}

}  // namespace

std::string HandoffFileJson(const Handoff& table, const std::vector<pty::Ticket>& tickets) {
  json::Writer w;
  w.Reserve(4096);
  w.BeginObject().Key("table");
  WriteTable(w, table);
  w.Key("tickets").BeginArray();
  for (const pty::Ticket& t : tickets) {
    w.BeginObject()
        .Int("master", t.master)
        .Int("status", t.status)
        .Int("keeper", t.keeper)
        .Int("pid", t.pid)
        .EndObject();
  }
  w.EndArray().EndObject();
  // Every value above is encodable; the writer has nothing to refuse.
  base::Result<std::string> text = w.Finish();
  return text ? std::move(*text) : std::string();
}

base::Result<HandoffFile> ParseHandoffFile(std::string_view text) {
  base::Result<Json> doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(TypeError(*doc, "sesshost.winHandoff", ""));
  HandoffFile f;
  f.table.version = 0;
  if (const Json* table = json::Member(*doc, "table")) {
    auto t = ReadTable(*table);
    if (!t) return base::Fail(t.error());
    f.table = std::move(*t);
  }
  base::Error err = Each(*doc, "tickets", "[]pty.Ticket", [&](const Json& v) -> base::Error {
    pty::Ticket t;
    if (!v.is_null() && !v.is_object()) return TypeError(v, "pty.Ticket", "tickets");
    if (v.is_object()) {
      if (base::Error e = GetInt(v, "master", &t.master)) return e;
      if (base::Error e = GetInt(v, "status", &t.status)) return e;
      if (base::Error e = GetInt(v, "keeper", &t.keeper)) return e;
      if (base::Error e = GetInt(v, "pid", &t.pid)) return e;
    }
    f.tickets.push_back(t);
    return {};
  });
  if (err) return base::Fail(err);
  return f;
}

std::string NewMarker() {
  const std::vector<uint8_t> random = base::CryptoRandomBytes(16);
  std::string m("\0vantrel-resume-", 16);
  m += base::text::HexEncode(std::span<const uint8_t>(random));
  m += '\0';
  return m;
}

}  // namespace vantrel::sess
