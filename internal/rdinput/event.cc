// Events and batches as JSON, as viewers and the session server's callers send them.
#include "base/json.h"
#include "internal/rdinput/rdinput.h"

namespace vantrel::rdinput {

namespace json = base::json;

void WriteEvent(json::Writer& w, const Event& e) {
  w.BeginObject()
      .String("t", e.T)
      .OmitEmptyInt("x", e.X)
      .OmitEmptyInt("y", e.Y)
      .OmitEmptyInt("b", e.B)
      .OmitEmptyBool("d", e.D)
      .OmitEmptyInt("dx", e.DX)
      .OmitEmptyInt("dy", e.DY)
      .OmitEmptyString("c", e.C)
      .OmitEmptyString("s", e.S)
      .EndObject();
}

base::Result<std::string> MarshalEvent(const Event& e) {
  json::Writer w;
  WriteEvent(w, e);
  return w.Finish();
}

base::Result<std::string> MarshalBatch(const Batch& b) {
  json::Writer w;
  w.BeginObject().Uint("g", b.Gen).Key("ev").BeginArray();
  for (const Event& e : b.Ev) WriteEvent(w, e);
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<Event> DecodeEvent(const json::OrderedJson& v) {
  Event e;
  if (v.is_null()) return e;
  if (!v.is_object()) {
    return base::Fail(
        base::MakeError<json::UnmarshalTypeError>(json::KindName(v), "rdinput.Event", ""));
  }
  for (base::Error err :
       {json::Get(v, "t", &e.T), json::Get(v, "x", &e.X), json::Get(v, "y", &e.Y),
        json::Get(v, "b", &e.B), json::Get(v, "d", &e.D), json::Get(v, "dx", &e.DX),
        json::Get(v, "dy", &e.DY), json::Get(v, "c", &e.C), json::Get(v, "s", &e.S)}) {
    if (err) return base::Fail(err);
  }
  return e;
}

base::Result<Batch> ParseBatch(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "rdinput.Batch");
  if (!doc) return base::Fail(doc.error());
  Batch b;
  if (base::Error err = json::Get(*doc, "g", &b.Gen)) return base::Fail(err);
  const json::OrderedJson* ev = json::Member(*doc, "ev");
  if (ev == nullptr || ev->is_null()) return b;
  if (!ev->is_array()) {
    return base::Fail(
        base::MakeError<json::UnmarshalTypeError>(json::KindName(*ev), "[]rdinput.Event", "ev"));
  }
  b.Ev.reserve(ev->size());
  for (const json::OrderedJson& item : *ev) {
    base::Result<Event> e = DecodeEvent(item);
    if (!e) return base::Fail(e.error());
    b.Ev.push_back(std::move(*e));
  }
  return b;
}

}  // namespace vantrel::rdinput
