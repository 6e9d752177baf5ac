#include "internal/gui/sess/records.h"

#include <algorithm>
#include <limits>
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

void WriteSpan(base::json::Writer& w, const Span& span) {
  w.BeginObject()
      .String("t", span.t)
      .Int("w", span.w)
      .OmitEmptyBool("d", span.d)
      .OmitEmptyString("f", span.f)
      .OmitEmptyString("b", span.b)
      .OmitEmptyUint("a", span.a)
      .OmitEmptyUint("u", span.u)
      .OmitEmptyString("l", span.l)
      .EndObject();
}

namespace {

void WriteLines(base::json::Writer& w, const std::vector<Line>& lines) {
  w.Key("l").BeginArray();
  for (const Line& line : lines) WriteLine(w, line);
  w.EndArray();
}

}  // namespace

void WriteLine(base::json::Writer& w, const Line& line) {
  w.BeginObject().Key("s").BeginArray();
  for (const Span& span : line.s) WriteSpan(w, span);
  w.EndArray().OmitEmptyBool("w", line.w).EndObject();
}

void WriteFrame(base::json::Writer& w, const Frame& frame) {
  w.BeginObject().Int("c", frame.cols).Int("r", frame.rows);
  WriteLines(w, frame.l);
  w.Int("g", frame.gen)
      .Int("x", frame.cur_x)
      .Int("y", frame.cur_y)
      .Bool("v", frame.cur_v)
      .Bool("alt", frame.alt)
      .OmitEmptyBool("mo", frame.mouse)
      .Int("b", frame.base)
      .EndObject();
}

std::string FrameJSON(const Frame& frame) {
  base::json::Writer w;
  WriteFrame(w, frame);
  return Finished(w);
}

void WriteScroll(base::json::Writer& w, const Scroll& scroll) {
  w.BeginObject().Int("b", scroll.base);
  WriteLines(w, scroll.l);
  w.Bool("top", scroll.top).Int("back", scroll.back).Int("chunk", scroll.chunk).EndObject();
}

std::string ScrollJSON(const Scroll& scroll) {
  base::json::Writer w;
  WriteScroll(w, scroll);
  return Finished(w);
}

namespace {

// An object to read a record from: null reads as the empty record; anything else but an object
// is the type error the other end's decoder gives.
base::Error CheckRecord(const base::json::OrderedJson& v, std::string_view type) {
  if (v.is_null() || v.is_object()) return {};
  return base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(v),
                                                          std::string(type), "");
}

// A position as an int: the other end's integers are 64-bit.
base::Error GetPosition(const base::json::OrderedJson& v, std::string_view key, int* out) {
  int64_t n = *out;
  if (base::Error err = base::json::Get(v, key, &n)) return err;
  *out = static_cast<int>(std::clamp<int64_t>(n, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
  return {};
}

}  // namespace

base::Result<KeyPress> DecodeKeyPress(const base::json::OrderedJson& v) {
  if (base::Error err = CheckRecord(v, "sess.KeyPress")) return base::Fail(err);
  KeyPress k;
  if (v.is_null()) return k;
  for (base::Error err : {base::json::Get(v, "k", &k.k), base::json::Get(v, "c", &k.ctrl),
                          base::json::Get(v, "a", &k.alt), base::json::Get(v, "s", &k.shift),
                          base::json::Get(v, "n", &k.soft)}) {
    if (err) return base::Fail(err);
  }
  return k;
}

base::Result<KeyPress> ParseKeyPress(std::string_view text) {
  auto doc = base::json::ParseRecord(text, "sess.KeyPress");
  if (!doc) return base::Fail(doc.error());
  return DecodeKeyPress(*doc);
}

base::Result<MousePress> DecodeMousePress(const base::json::OrderedJson& v) {
  if (base::Error err = CheckRecord(v, "sess.MousePress")) return base::Fail(err);
  MousePress m;
  if (v.is_null()) return m;
  for (base::Error err : {GetPosition(v, "x", &m.x), GetPosition(v, "y", &m.y),
                          base::json::Get(v, "b", &m.b), base::json::Get(v, "k", &m.k),
                          base::json::Get(v, "c", &m.ctrl), base::json::Get(v, "a", &m.alt),
                          base::json::Get(v, "s", &m.shift)}) {
    if (err) return base::Fail(err);
  }
  return m;
}

base::Result<MousePress> ParseMousePress(std::string_view text) {
  auto doc = base::json::ParseRecord(text, "sess.MousePress");
  if (!doc) return base::Fail(doc.error());
  return DecodeMousePress(*doc);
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
