#include "internal/protocol/protocol.h"

#include <openssl/evp.h>

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::protocol {

namespace json = base::json;

namespace {


// A Base64 member as bytes; absent or null leaves *out empty.
base::Error GetBytes(const json::OrderedJson& doc, std::string_view key, std::string* out) {
  std::string b64;
  if (base::Error err = json::Get(doc, key, &b64)) return err;
  if (b64.empty()) return {};
  base::Result<std::string> bytes = base::text::Base64Decode(b64);
  if (!bytes) return bytes.error();
  *out = std::move(*bytes);
  return {};
}


}  // namespace

base::Result<std::string> EncodeEnvelope(const Envelope& e) {
  json::Writer w;
  w.BeginObject()
      .String("kind", e.kind)
      .OmitEmptyString("to", e.to)
      .OmitEmptyString("from", e.from)
      .OmitEmptyString("device_id", e.device_id)
      .OmitEmptyString("reason", e.reason)
      .OmitEmptyString("about", e.about);
  if (!e.payload.empty()) w.Raw("payload", e.payload);
  w.OmitEmptyInt("sent_at", e.sent_at).OmitEmptyInt("relayed_at", e.relayed_at);
  if (!e.cert.empty()) w.String("cert", base::text::Base64Encode(e.cert));
  if (!e.proof.empty()) w.String("proof", base::text::Base64Encode(e.proof));
  w.OmitEmptyInt("proof_at", e.proof_at).EndObject();
  return w.Finish();
}

base::Result<Envelope> DecodeEnvelope(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.Envelope");
  if (!doc) return base::Fail(doc.error());
  Envelope e;
  for (auto [key, out] : {std::pair{"kind", &e.kind}, std::pair{"to", &e.to},
                          std::pair{"from", &e.from}, std::pair{"device_id", &e.device_id},
                          std::pair{"reason", &e.reason}, std::pair{"about", &e.about}}) {
    if (base::Error err = json::Get(*doc, key, out)) return base::Fail(err);
  }
  for (auto [key, out] : {std::pair{"sent_at", &e.sent_at}, std::pair{"relayed_at", &e.relayed_at},
                          std::pair{"proof_at", &e.proof_at}}) {
    if (base::Error err = json::Get(*doc, key, out)) return base::Fail(err);
  }
  if (base::Error err = GetBytes(*doc, "cert", &e.cert)) return base::Fail(err);
  if (base::Error err = GetBytes(*doc, "proof", &e.proof)) return base::Fail(err);
  if (json::Member(*doc, "payload") != nullptr) {
    // The payload travels on as the sender wrote it, so take its bytes from the text itself.
    auto members = json::RawMembers(text);
    if (!members) return base::Fail(members.error());
    for (const auto& [name, raw] : *members) {
      if (base::text::EqualFold(name, "payload")) e.payload = std::string(raw);
    }
  }
  return e;
}

base::Result<std::string> EncodeSessionDescription(const SessionDescription& d) {
  json::Writer w;
  w.BeginObject()
      .String("type", d.type)
      .String("sdp", d.sdp)
      .OmitEmptyBool("restart", d.restart)
      .EndObject();
  return w.Finish();
}

base::Result<SessionDescription> DecodeSessionDescription(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.SessionDescription");
  if (!doc) return base::Fail(doc.error());
  SessionDescription d;
  if (base::Error err = json::Get(*doc, "type", &d.type)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "sdp", &d.sdp)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "restart", &d.restart)) return base::Fail(err);
  return d;
}

base::Result<std::string> EncodeCandidate(const Candidate& c) {
  json::Writer w;
  w.BeginObject().String("candidate", c.candidate);
  if (c.sdp_mid) w.String("sdp_mid", *c.sdp_mid);
  if (c.sdp_mline_index) w.Uint("sdp_mline_index", *c.sdp_mline_index);
  w.EndObject();
  return w.Finish();
}

base::Result<Candidate> DecodeCandidate(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.Candidate");
  if (!doc) return base::Fail(doc.error());
  Candidate c;
  if (base::Error err = json::Get(*doc, "candidate", &c.candidate)) return base::Fail(err);
  if (const auto* m = json::Member(*doc, "sdp_mid"); m && !m->is_null()) {
    std::string mid;
    if (base::Error err = json::Get(*doc, "sdp_mid", &mid)) return base::Fail(err);
    c.sdp_mid = std::move(mid);
  }
  if (const auto* m = json::Member(*doc, "sdp_mline_index"); m && !m->is_null()) {
    uint16_t index = 0;
    if (base::Error err = json::Get(*doc, "sdp_mline_index", &index)) return base::Fail(err);
    c.sdp_mline_index = index;
  }
  return c;
}

base::Result<std::string> EncodeTunnelClaims(const TunnelClaims& c) {
  json::Writer w;
  w.BeginObject();
  w.Strings("peers", c.peers);
  w.EndObject();
  return w.Finish();
}

base::Result<TunnelClaims> DecodeTunnelClaims(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.TunnelClaims");
  if (!doc) return base::Fail(doc.error());
  TunnelClaims c;
  if (base::Error err = json::Get(*doc, "peers", &c.peers)) return base::Fail(err);
  return c;
}

base::Result<std::string> EncodeReleaseNotice(const ReleaseNotice& n) {
  json::Writer w;
  w.BeginObject().String("manifest", n.manifest).String("sig", n.sig).EndObject();
  return w.Finish();
}

base::Result<ReleaseNotice> DecodeReleaseNotice(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.ReleaseNotice");
  if (!doc) return base::Fail(doc.error());
  ReleaseNotice n;
  if (base::Error err = json::Get(*doc, "manifest", &n.manifest)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "sig", &n.sig)) return base::Fail(err);
  return n;
}

base::Result<std::string> EncodeTURNCredential(const TURNCredential& c) {
  json::Writer w;
  w.BeginObject()
      .String("username", c.username)
      .String("password", c.password)
      .Int("ttl", c.ttl);
  w.Strings("uris", c.uris);
  w.EndObject();
  return w.Finish();
}

base::Result<TURNCredential> DecodeTURNCredential(std::string_view text) {
  base::Result<json::OrderedJson> doc = json::ParseRecord(text, "protocol.TURNCredential");
  if (!doc) return base::Fail(doc.error());
  TURNCredential c;
  if (base::Error err = json::Get(*doc, "username", &c.username)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "password", &c.password)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "ttl", &c.ttl)) return base::Fail(err);
  if (base::Error err = json::Get(*doc, "uris", &c.uris)) return base::Fail(err);
  return c;
}

std::string String(Verdict v) {
  switch (v) {
    case Verdict::Absent:
      return "absent";
    case Verdict::Held:
      return "held";
    case Verdict::Gone:
      return "gone";
    default:
      return "no answer";
  }
}

std::string String(Floor f) {
  switch (f) {
    case Floor::Granted:
      return "granted";
    case Floor::Yielded:
      return "yielded";
    default:
      return "no answer";
  }
}

bool ValidDeviceName(std::string_view name) {
  return !name.empty() && base::text::RuneCount(name) <= MaxDeviceNameLen &&
         name.find(':') == std::string_view::npos;
}

bool TagShape(std::string_view tag) {
  if (tag.empty() || tag.size() > static_cast<size_t>(MaxTagLen)) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : tag) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(tag.front()) && alnum(tag.back());
}

std::string HelloProofMessage(std::string_view device_id, std::string_view token, int64_t at) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return base::Sprintf("vantrel hello v1\n%s\n%s\n%d", device_id,
                       base::text::HexEncode(std::span<const uint8_t>(digest, len)), at);
}

bool RestartOffer(const Envelope& e) {
  if (e.kind != kKindOffer || e.payload.empty()) return false;
  base::Result<SessionDescription> d = DecodeSessionDescription(e.payload);
  return d && d->restart;
}

}  // namespace vantrel::protocol
