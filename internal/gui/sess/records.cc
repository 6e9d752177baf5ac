#include "internal/gui/sess/records.h"

#include <string>

#include "base/text.h"

namespace vantrel::sess {

namespace {

std::string Finished(base::json::Writer& w) {
  // Nothing these records hold can fail to encode: texts are written with replacement characters.
  auto text = w.Finish();
  return text ? std::move(*text) : std::string();
}

}  // namespace

void WriteInfo(base::json::Writer& w, const Info& info) {
  w.BeginObject()
      .String("id", info.id)
      .String("name", info.name)
      .OmitEmptyString("dir", info.dir)
      .Int("cols", info.cols)
      .Int("rows", info.rows)
      .Bool("alive", info.alive)
      .OmitEmptyBool("shared", info.shared)
      .EndObject();
}

std::string InfoJSON(const Info& info) {
  base::json::Writer w;
  WriteInfo(w, info);
  return Finished(w);
}

void WriteRawDump(base::json::Writer& w, const RawDump& dump) {
  w.BeginObject()
      .Int("total", dump.total)
      .Int("start", dump.start)
      .Bool("startAlt", dump.start_alt)
      .Key("sizes")
      .BeginArray();
  for (const SizeMark& m : dump.sizes) {
    w.BeginObject().Int("at", m.at).Int("cols", m.cols).Int("rows", m.rows).EndObject();
  }
  w.EndArray()
      .Int("cols", dump.cols)
      .Int("rows", dump.rows)
      .String("b", base::text::Base64Encode(dump.b))
      .EndObject();
}

std::string RawDumpJSON(const RawDump& dump) {
  base::json::Writer w;
  WriteRawDump(w, dump);
  return Finished(w);
}

}  // namespace vantrel::sess
