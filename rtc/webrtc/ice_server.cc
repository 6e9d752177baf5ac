#include "rtc/webrtc/ice_server.h"

#include "base/format.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {

base::Result<stun::URI> parseURL(std::string_view url) { return stun::URI::Parse(url); }

base::Result<std::vector<stun::URI>> ICEServer::urls() const {
  std::vector<stun::URI> out;
  for (const std::string& text : URLs) {
    auto url = parseURL(text);
    if (!url) return base::Fail(rtcerr::InvalidAccess(url.error()));
    if (url->scheme == stun::SchemeType::kTURN || url->scheme == stun::SchemeType::kTURNS) {
      if (Username.empty() || !Credential) {
        return base::Fail(rtcerr::InvalidAccess(ErrNoTurnCredentials));
      }
      url->username = Username;
      bool ok = false;
      switch (CredentialType) {
        case ICECredentialType::kPassword:
          if (const auto* password = std::get_if<std::string>(&*Credential)) {
            url->password = *password;
            ok = true;
          }
          break;
        case ICECredentialType::kOauth:
          ok = std::holds_alternative<OAuthCredential>(*Credential);
          break;
      }
      if (!ok) return base::Fail(rtcerr::InvalidAccess(ErrTurnCredentials));
    }
    out.push_back(std::move(*url));
  }
  return out;
}

base::Error ICEServer::validate() const {
  auto u = urls();
  return u ? base::Error() : u.error();
}

std::string MarshalJSON(const ICEServer& s) {
  base::json::Writer w;
  w.BeginObject();
  if (s.Credential) {
    w.Key("credential");
    if (const auto* text = std::get_if<std::string>(&*s.Credential)) {
      w.String(*text);
    } else if (const auto* oauth = std::get_if<OAuthCredential>(&*s.Credential)) {
      w.BeginObject().String("MACKey", oauth->MACKey).String("AccessToken", oauth->AccessToken);
      w.EndObject();
    } else {
      w.Value(std::get<base::json::Json>(*s.Credential));
    }
  }
  w.Key("credentialType").Raw(MarshalJSON(s.CredentialType));
  w.Strings("urls", s.URLs);
  w.OmitEmptyString("username", s.Username);
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string();
}

base::Error UnmarshalJSON(std::string_view json, ICEServer* out) {
  auto doc = base::json::Parse(json);
  if (!doc) return doc.error();
  if (!doc->is_object()) return errInvalidICEServer;
  // Members are read by name in this order, whatever their order in the text; the last of
  // repeated names counts, as when decoding into a map.
  auto member = [&](const char* name) -> const base::json::Json* {
    auto it = doc->find(name);
    return it == doc->end() ? nullptr : &*it;
  };
  out->URLs.clear();
  if (const auto* urls = member("urls")) {
    if (!urls->is_array()) return errInvalidICEServer;
    for (const auto& u : *urls) {
      if (!u.is_string()) return errInvalidICEServer;
      out->URLs.push_back(u.get<std::string>());
    }
  }
  if (const auto* username = member("username")) {
    if (!username->is_string()) return errInvalidICEServer;
    out->Username = username->get<std::string>();
  }
  ICECredentialType type = ICECredentialType::kPassword;
  if (const auto* t = member("credentialType")) {
    if (!t->is_string()) return errInvalidICEServer;
    const std::string& text = t->get_ref<const std::string&>();
    if (text == "password") {
      type = ICECredentialType::kPassword;
    } else if (text == "oauth") {
      type = ICECredentialType::kOauth;
    } else {
      return errInvalidICECredentialTypeString;
    }
  }
  out->CredentialType = type;
  if (const auto* c = member("credential")) {
    if (type == ICECredentialType::kOauth) {
      if (!c->is_object()) return errInvalidICEServer;
      auto mac = c->find("MACKey");
      auto token = c->find("AccessToken");
      if (mac == c->end() || token == c->end() || !mac->is_string() || !token->is_string()) {
        return errInvalidICEServer;
      }
      out->Credential = OAuthCredential{mac->get<std::string>(), token->get<std::string>()};
    } else if (c->is_null()) {
      out->Credential.reset();
    } else if (c->is_string()) {
      out->Credential = c->get<std::string>();
    } else {
      out->Credential = *c;
    }
  }
  return {};
}

}  // namespace vantrel::webrtc
