// The JSON forms of the records: written in their fixed key order, read in any order.
#include "base/json.h"
#include "internal/localfs/localfs.h"

namespace vantrel::localfs {
namespace json = base::json;

namespace {

void Write(json::Writer& w, const Entry& e) {
  w.BeginObject()
      .String("name", e.name)
      .Bool("dir", e.dir)
      .Int("size", e.size)
      .Int("mtime", e.mtime)
      .String("attr", e.attr)
      .Bool("link", e.link)
      .Bool("hidden", e.hidden)
      .EndObject();
}

void Write(json::Writer& w, const Place& p) {
  w.BeginObject()
      .String("name", p.name)
      .String("path", p.path)
      .OmitEmptyString("label", p.label)
      .Uint("free", p.free)
      .OmitEmptyUint("total", p.total)
      .EndObject();
}

void WritePlaces(json::Writer& w, std::string_view key, const std::vector<Place>& list) {
  w.Key(key).BeginArray();
  for (const Place& p : list) Write(w, p);
  w.EndArray();
}

// The writer fails only on misuse or unencodable numbers, neither of which these records hold.
std::string Finish(json::Writer& w) { return w.Finish().value_or(std::string()); }

base::Error TypeError(const json::OrderedJson& v, std::string_view type, std::string_view field) {
  return base::MakeError<json::UnmarshalTypeError>(json::KindName(v), std::string(type),
                                                   std::string(field));
}

base::Error Read(const json::OrderedJson& o, Entry* e) {
  for (base::Error err : {json::Get(o, "name", &e->name), json::Get(o, "dir", &e->dir),
                          json::Get(o, "size", &e->size), json::Get(o, "mtime", &e->mtime),
                          json::Get(o, "attr", &e->attr), json::Get(o, "link", &e->link),
                          json::Get(o, "hidden", &e->hidden)}) {
    if (err) return err;
  }
  return {};
}

base::Error Read(const json::OrderedJson& o, Place* p) {
  for (base::Error err : {json::Get(o, "name", &p->name), json::Get(o, "path", &p->path),
                          json::Get(o, "label", &p->label), json::Get(o, "free", &p->free),
                          json::Get(o, "total", &p->total)}) {
    if (err) return err;
  }
  return {};
}

// A list member of objects of type T (Go's []T): absent or null leaves *out empty and *present
// false; each null element reads as a zero T.
template <typename T>
base::Error ReadList(const json::OrderedJson& o, std::string_view key, std::string_view type,
                     std::vector<T>* out, bool* present = nullptr) {
  const json::OrderedJson* m = json::Member(o, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_array()) return TypeError(*m, std::string("[]") + std::string(type), key);
  if (present) *present = true;
  out->clear();
  out->reserve(m->size());
  for (const json::OrderedJson& item : *m) {
    T t;
    if (!item.is_null()) {
      if (!item.is_object()) return TypeError(item, type, key);
      if (base::Error err = Read(item, &t)) return err;
    }
    out->push_back(std::move(t));
  }
  return {};
}

}  // namespace

std::string ToJson(const Entry& entry) {
  json::Writer w;
  Write(w, entry);
  return Finish(w);
}

std::string ToJson(const Listing& l) {
  json::Writer w;
  w.BeginObject().String("path", l.path).Key("entries").BeginArray();
  for (const Entry& e : l.entries) Write(w, e);
  w.EndArray().String("label", l.label).Uint("free", l.free).Uint("total", l.total).EndObject();
  return Finish(w);
}

std::string ToJson(const Place& place) {
  json::Writer w;
  Write(w, place);
  return Finish(w);
}

std::string ToJson(const Places& p) {
  json::Writer w;
  w.BeginObject().String("home", p.home);
  WritePlaces(w, "folders", p.folders);
  if (p.mounts) {
    WritePlaces(w, "mounts", *p.mounts);
  } else {
    w.Key("mounts").Null();
  }
  w.OmitEmptyString("name", p.name).OmitEmptyString("os", p.os).Bool("trash", p.trash);
  if (p.pins) w.Strings("pins", *p.pins);
  w.EndObject();
  return Finish(w);
}

std::string ToJson(const DirSizeAnswer& a) {
  json::Writer w;
  w.BeginObject().String("path", a.path).Uint("size", a.size).EndObject();
  return Finish(w);
}

std::string ToJson(const MkdirAnswer& a) {
  json::Writer w;
  w.BeginObject().String("name", a.name).String("path", a.path).EndObject();
  return Finish(w);
}

std::string ToJson(const RenameAnswer& a) {
  json::Writer w;
  w.BeginObject().String("name", a.name).String("path", a.path).EndObject();
  return Finish(w);
}

std::string ToJson(const DeleteAnswer& a) {
  json::Writer w;
  w.BeginObject().Int("n", a.n).Bool("trash", a.trash).EndObject();
  return Finish(w);
}

base::Result<Listing> DecodeListing(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "localfs.Listing");
  if (!doc) return base::Fail(doc.error());
  Listing l;
  for (base::Error err :
       {json::Get(*doc, "path", &l.path), ReadList(*doc, "entries", "localfs.Entry", &l.entries),
        json::Get(*doc, "label", &l.label), json::Get(*doc, "free", &l.free),
        json::Get(*doc, "total", &l.total)}) {
    if (err) return base::Fail(err);
  }
  return l;
}

base::Result<Places> DecodePlaces(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "localfs.Places");
  if (!doc) return base::Fail(doc.error());
  Places p;
  std::vector<Place> mounts;
  bool have_mounts = false;
  std::vector<std::string> pins;
  base::Error pins_err = json::Get(*doc, "pins", &pins);
  const json::OrderedJson* pins_member = json::Member(*doc, "pins");
  for (base::Error err :
       {json::Get(*doc, "home", &p.home), ReadList(*doc, "folders", "localfs.Place", &p.folders),
        ReadList(*doc, "mounts", "localfs.Place", &mounts, &have_mounts),
        json::Get(*doc, "name", &p.name), json::Get(*doc, "os", &p.os),
        json::Get(*doc, "trash", &p.trash), pins_err}) {
    if (err) return base::Fail(err);
  }
  if (have_mounts) p.mounts = std::move(mounts);
  if (pins_member != nullptr && !pins_member->is_null()) p.pins = std::move(pins);
  return p;
}

}  // namespace vantrel::localfs
