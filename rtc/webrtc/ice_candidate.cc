#include "rtc/webrtc/ice_candidate.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "rtc/webrtc/errors.h"

namespace vantrel::webrtc {

std::string_view String(ICECandidateType t) {
  switch (t) {
    case ICECandidateType::kHost:
      return "host";
    case ICECandidateType::kSrflx:
      return "srflx";
    case ICECandidateType::kPrflx:
      return "prflx";
    case ICECandidateType::kRelay:
      return "relay";
    default:
      return "unknown";
  }
}

base::Result<ICECandidateType> NewICECandidateType(std::string_view raw) {
  for (auto t : {ICECandidateType::kHost, ICECandidateType::kSrflx, ICECandidateType::kPrflx,
                 ICECandidateType::kRelay}) {
    if (raw == String(t)) return t;
  }
  return base::Fail(base::Errorf("%w: %s", errICECandidateTypeUnknown, raw));
}

std::string_view String(ICEProtocol p) {
  switch (p) {
    case ICEProtocol::kUDP:
      return "udp";
    case ICEProtocol::kTCP:
      return "tcp";
    default:
      return "unknown";
  }
}

base::Result<ICEProtocol> NewICEProtocol(std::string_view raw) {
  if (base::text::EqualFold(raw, "udp")) return ICEProtocol::kUDP;
  if (base::text::EqualFold(raw, "tcp")) return ICEProtocol::kTCP;
  return base::Fail(base::Errorf("%w: %s", errICEProtocolUnknown, raw));
}

base::Result<ICECandidateType> convertTypeFromICE(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::kHost:
      return ICECandidateType::kHost;
    case ice::CandidateType::kServerReflexive:
      return ICECandidateType::kSrflx;
    case ice::CandidateType::kPeerReflexive:
      return ICECandidateType::kPrflx;
    case ice::CandidateType::kRelay:
      return ICECandidateType::kRelay;
    default:
      return base::Fail(base::Errorf("%w: %s", errICECandidateTypeUnknown, ice::String(t)));
  }
}

base::Result<ICECandidateType> getCandidateType(ice::CandidateType t) {
  switch (t) {
    case ice::CandidateType::kHost:
    case ice::CandidateType::kServerReflexive:
    case ice::CandidateType::kPeerReflexive:
    case ice::CandidateType::kRelay:
      return convertTypeFromICE(t);
    default:
      return base::Fail(
          base::Errorf("%w: %s", errICEInvalidConvertCandidateType, "Unknown candidate type"));
  }
}

std::string setExtensions(const std::vector<ice::CandidateExtension>& extensions) {
  std::string out;
  for (size_t i = 0; i < extensions.size(); ++i) {
    if (i) out += ' ';
    out += extensions[i].key;
    out += ' ';
    out += extensions[i].value;
  }
  return out;
}

base::Result<ICECandidate> newICECandidateFromICE(const ice::Candidate& c, std::string_view sdp_mid,
                                                  uint16_t sdp_mline_index) {
  auto typ = convertTypeFromICE(c.Type());
  if (!typ) return base::Fail(typ.error());
  auto protocol = NewICEProtocol(ice::NetworkShort(c.GetNetworkType()));
  if (!protocol) return base::Fail(protocol.error());
  ICECandidate out;
  out.statsID = c.ID();
  out.Foundation = c.Foundation();
  out.Priority = c.Priority();
  out.Address = c.Address();
  out.Protocol = *protocol;
  out.Port = static_cast<uint16_t>(c.Port());
  out.Typ = *typ;
  out.Component = c.Component();
  out.TCPType = std::string(ice::String(c.GetTCPType()));
  out.SDPMid = std::string(sdp_mid);
  out.SDPMLineIndex = sdp_mline_index;
  out.extensions = setExtensions(c.Extensions());
  if (const auto& related = c.RelatedAddress()) {
    out.RelatedAddress = related->address;
    out.RelatedPort = static_cast<uint16_t>(related->port);
  }
  return out;
}

}  // namespace vantrel::webrtc

namespace vantrel::webrtc {

base::Result<std::vector<ICECandidate>> newICECandidatesFromICE(
    const std::vector<ice::CandidatePtr>& candidates, std::string_view sdp_mid,
    uint16_t sdp_mline_index) {
  std::vector<ICECandidate> out;
  out.reserve(candidates.size());
  for (const ice::CandidatePtr& c : candidates) {
    auto converted = newICECandidateFromICE(*c, sdp_mid, sdp_mline_index);
    if (!converted) return base::Fail(converted.error());
    out.push_back(std::move(*converted));
  }
  return out;
}

base::Error exportExtensions(std::string_view text, ice::Candidate& c) {
  if (text.empty()) return {};
  // Words are cut at every single space, so two spaces in a row make an empty word.
  std::vector<std::string_view> words;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    if (sp == std::string_view::npos) {
      words.push_back(text.substr(start));
      break;
    }
    words.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  std::optional<std::string_view> key;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (key) {
      if (base::Error err = c.AddExtension({std::string(*key), std::string(w)})) return err;
      key.reset();
    } else if (i + 1 == words.size()) {
      // The last word with no key held is a key of its own, even an empty one.
      return c.AddExtension({std::string(w), ""});
    } else if (!w.empty()) {
      key = w;
    }
  }
  return {};
}

base::Result<ice::CandidatePtr> ICECandidate::ToICE() const {
  std::string network = Protocol == ICEProtocol::kUDP   ? "udp"
                        : Protocol == ICEProtocol::kTCP ? "tcp"
                                                        : "unknown";
  // What every kind's constructor takes; the reflexive and relay kinds add the related address.
  auto fill = [&](auto& config) {
    config.CandidateID = statsID;
    config.Network = network;
    config.Address = Address;
    config.Port = Port;
    config.Component = Component;
    config.Priority = Priority;
    config.Foundation = Foundation;
  };
  auto related = [&](auto& config) {
    fill(config);
    config.RelAddr = RelatedAddress;
    config.RelPort = RelatedPort;
  };
  auto take = [](auto made) -> base::Result<ice::CandidatePtr> {
    if (!made) return base::Fail(made.error());
    return ice::CandidatePtr(*made);
  };
  base::Result<ice::CandidatePtr> made = base::Fail(base::Error());
  switch (Typ) {
    case ICECandidateType::kHost: {
      ice::CandidateHostConfig config;
      fill(config);
      config.TCPType = ice::NewTCPType(base::text::ToLower(TCPType));
      made = take(ice::NewCandidateHost(config));
      break;
    }
    case ICECandidateType::kSrflx: {
      ice::CandidateServerReflexiveConfig config;
      related(config);
      made = take(ice::NewCandidateServerReflexive(config));
      break;
    }
    case ICECandidateType::kPrflx: {
      ice::CandidatePeerReflexiveConfig config;
      related(config);
      made = take(ice::NewCandidatePeerReflexive(config));
      break;
    }
    case ICECandidateType::kRelay: {
      ice::CandidateRelayConfig config;
      related(config);
      made = take(ice::NewCandidateRelay(config));
      break;
    }
    default:
      return base::Fail(base::Errorf("%w: %s", errICECandidateTypeUnknown, webrtc::String(Typ)));
  }
  if (!made) return base::Fail(made.error());
  ice::CandidatePtr c = *made;
  if (base::Error err = exportExtensions(extensions, *c)) return base::Fail(err);
  return c;
}

namespace {

// Go's %#v of the record: unsigned fields in hex, signed enumerations as numbers.
std::string GoSyntax(const ICECandidate& c) {
  return base::Sprintf(
      "webrtc.ICECandidate{statsID:%q, Foundation:%q, Priority:0x%x, Address:%q, Protocol:%d, "
      "Port:0x%x, Typ:%d, Component:0x%x, RelatedAddress:%q, RelatedPort:0x%x, TCPType:%q, "
      "SDPMid:%q, SDPMLineIndex:0x%x, extensions:%q}",
      c.statsID, c.Foundation, c.Priority, c.Address, static_cast<int>(c.Protocol), c.Port,
      static_cast<int>(c.Typ), c.Component, c.RelatedAddress, c.RelatedPort, c.TCPType, c.SDPMid,
      c.SDPMLineIndex, c.extensions);
}

}  // namespace

std::string ICECandidate::String() const {
  auto c = ToICE();
  if (!c) return base::Sprintf("%s failed to convert to ICE: %s", GoSyntax(*this), c.error());
  return (*c)->String();
}

ICECandidateInit ICECandidate::ToJSON() const {
  ICECandidateInit out;
  out.Candidate = "candidate:";
  if (auto c = ToICE()) out.Candidate += (*c)->Marshal();
  out.SDPMid = SDPMid;
  out.SDPMLineIndex = SDPMLineIndex;
  return out;
}

ICECandidatePair NewICECandidatePair(const ICECandidate* local, const ICECandidate* remote) {
  ICECandidatePair p;
  p.statsID = local->statsID + "-" + remote->statsID;
  p.Local = local;
  p.Remote = remote;
  return p;
}

std::string String(const ICECandidatePair* p) {
  if (p == nullptr) return "<nil>";
  return base::Sprintf("(local) %s <-> (remote) %s", p->Local->String(), p->Remote->String());
}

std::string MarshalJSON(const ICECandidateInit& c) {
  base::json::Writer w;
  w.BeginObject();
  w.String("candidate", c.Candidate);
  w.Key("sdpMid");
  if (c.SDPMid) {
    w.String(*c.SDPMid);
  } else {
    w.Null();
  }
  w.Key("sdpMLineIndex");
  if (c.SDPMLineIndex) {
    w.Uint(*c.SDPMLineIndex);
  } else {
    w.Null();
  }
  w.Key("usernameFragment");
  if (c.UsernameFragment) {
    w.String(*c.UsernameFragment);
  } else {
    w.Null();
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string();
}

base::Error UnmarshalJSON(std::string_view json, ICECandidateInit* out) {
  auto doc = base::json::ParseRecord(json, "webrtc.ICECandidateInit");
  if (!doc) return doc.error();
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  keep(base::json::Get(*doc, "candidate", &out->Candidate));
  // A null member sets an optional member back to absent, as it does a Go pointer.
  auto optional_string = [&](std::string_view key, std::optional<std::string>* field) {
    const base::json::OrderedJson* m = base::json::Member(*doc, key);
    if (m == nullptr) return;
    if (m->is_null()) {
      field->reset();
      return;
    }
    std::string v;
    base::Error err = base::json::Get(*doc, key, &v);
    if (!err) *field = std::move(v);
    keep(err);
  };
  optional_string("sdpMid", &out->SDPMid);
  optional_string("usernameFragment", &out->UsernameFragment);
  if (const auto* m = base::json::Member(*doc, "sdpMLineIndex")) {
    if (m->is_null()) {
      out->SDPMLineIndex.reset();
    } else {
      uint16_t v = 0;
      base::Error err = base::json::Get(*doc, "sdpMLineIndex", &v);
      if (!err) out->SDPMLineIndex = v;
      keep(err);
    }
  }
  return first;
}

}  // namespace vantrel::webrtc
