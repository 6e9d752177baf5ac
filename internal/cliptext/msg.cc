#include "base/json.h"
#include "internal/cliptext/cliptext.h"

namespace vantrel::cliptext {

base::Result<std::string> MarshalMsg(const Msg& m) {
  base::json::Writer w;
  w.BeginObject().String("text", m.Text).EndObject();
  return w.Finish();
}

base::Result<Msg> ParseMsg(std::string_view json) {
  base::Result<base::json::OrderedJson> doc = base::json::ParseRecord(json, "cliptext.Msg");
  if (!doc) return base::Fail(doc.error());
  Msg m;
  if (base::Error err = base::json::Get(*doc, "text", &m.Text)) return base::Fail(err);
  return m;
}

}  // namespace vantrel::cliptext
