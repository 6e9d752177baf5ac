#include "rtc/webrtc/session_description.h"

#include "base/format.h"
#include "base/json.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

base::Result<std::shared_ptr<sdp::SessionDescription>> SessionDescription::Unmarshal() {
  parsed = std::make_shared<sdp::SessionDescription>();
  auto d = sdp::Unmarshal(SDP);
  if (!d) return base::Fail(base::Errorf("%w: %w", ErrSDPUnmarshalling, d.error()));
  *parsed = std::move(*d);
  return parsed;
}

base::Result<std::string> SessionDescription::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("type").Raw(webrtc::MarshalJSON(Type)).String("sdp", SDP).EndObject();
  return w.Finish();
}

base::Result<SessionDescription> SessionDescription::UnmarshalJSON(std::string_view json) {
  auto doc = base::json::ParseRecord(json, "webrtc.SessionDescription");
  if (!doc) return base::Fail(doc.error());
  SessionDescription d;
  if (const base::json::OrderedJson* type = base::json::Member(*doc, "type")) {
    auto t = UnmarshalSDPTypeJSON(type->dump());
    if (!t) return base::Fail(t.error());
    d.Type = *t;
  }
  if (base::Error err = base::json::Get(*doc, "sdp", &d.SDP)) return base::Fail(err);
  return d;
}

}  // namespace vantrel::webrtc
