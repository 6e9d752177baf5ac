#include "rtc/webrtc/ice_server.h"

#include "gtest/gtest.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

TEST(ICEServer, URLs) {
  struct Case {
    const char* name;
    ICEServer server;
    base::Error want;
  } cases[] = {
      {"stun without credentials", {{"stun:stun.example.org"}}, {}},
      {"turn without a credential", {{"turn:turn.example.org"}, "user"}, ErrNoTurnCredentials},
      {"turn without a user",
       {{"turn:turn.example.org"}, "", std::string("pw")},
       ErrNoTurnCredentials},
      {"turn with a numeric password",
       {{"turns:turn.example.org"}, "user", base::json::Json(5)},
       ErrTurnCredentials},
      {"oauth type with a text",
       {{"turn:turn.example.org"}, "user", std::string("pw"), ICECredentialType::kOauth},
       ErrTurnCredentials},
      {"second URL does not parse",
       {{"stun:ok.example.org", "http://nope"}, "user", std::string("pw")},
       stun::kErrSchemeType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto urls = c.server.urls();
    EXPECT_EQ(c.server.validate().ok(), !c.want);
    if (!c.want) {
      ASSERT_TRUE(urls) << urls.error().Message();
      continue;
    }
    ASSERT_FALSE(urls);
    EXPECT_TRUE(base::Is(urls.error(), c.want)) << urls.error().Message();
    EXPECT_NE(base::As<rtcerr::InvalidAccessError>(urls.error()), nullptr);
  }
  ICEServer no_credential{{"turn:t.example.org"}, "user"};
  EXPECT_EQ(no_credential.validate().Message(),
            "InvalidAccessError: turn server credentials required");

  ICEServer pw{
      {"stun:s.example.org", "turn:t.example.org?transport=tcp"}, "user", std::string("secret")};
  auto urls = pw.urls();
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[1].username, "user");
  EXPECT_EQ((*urls)[1].password, "secret");
  EXPECT_EQ((*urls)[0].password, "");

  ICEServer oauth{
      {"turn:t.example.org"}, "user", OAuthCredential{"mac", "token"}, ICECredentialType::kOauth};
  urls = oauth.urls();
  ASSERT_TRUE(urls) << urls.error().Message();
  EXPECT_EQ((*urls)[0].username, "user");
  EXPECT_EQ((*urls)[0].password, "");
  EXPECT_TRUE(ICEServer{}.urls()->empty());
}

TEST(ICEServer, JSON) {
  ICEServer s;
  ASSERT_FALSE(
      UnmarshalJSON(R"({"credential":{"MACKey":"m","AccessToken":"t"},"credentialType":"oauth",)"
                    R"("urls":["turn:a"],"username":"u","other":1})",
                    &s));
  EXPECT_EQ(s.CredentialType, ICECredentialType::kOauth);
  EXPECT_EQ(std::get<OAuthCredential>(*s.Credential), (OAuthCredential{"m", "t"}));
  EXPECT_EQ(s.URLs, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(MarshalJSON(s),
            R"({"credential":{"MACKey":"m","AccessToken":"t"},"credentialType":"oauth",)"
            R"("urls":["turn:a"],"username":"u"})");

  ICEServer p;
  ASSERT_FALSE(UnmarshalJSON(R"({"username":"u","credential":7})", &p));
  EXPECT_TRUE(p.URLs.empty());
  EXPECT_EQ(p.CredentialType, ICECredentialType::kPassword);
  EXPECT_EQ(MarshalJSON(p),
            R"({"credential":7,"credentialType":"password","urls":[],"username":"u"})");
  ASSERT_FALSE(UnmarshalJSON(R"({"credential":"pw"})", &p));
  EXPECT_EQ(std::get<std::string>(*p.Credential), "pw");
  ASSERT_FALSE(UnmarshalJSON(R"({"credential":null})", &p));
  EXPECT_FALSE(p.Credential);

  struct Bad {
    const char* json;
    base::Error want;
  } bad[] = {
      {R"({"credentialType":"OAuth"})", errInvalidICECredentialTypeString},
      {R"({"username":5})", errInvalidICEServer},
      {R"({"urls":"stun:a"})", errInvalidICEServer},
      {R"({"urls":[1]})", errInvalidICEServer},
      {R"({"credentialType":"oauth","credential":"x"})", errInvalidICEServer},
      {R"({"credentialType":"oauth","credential":{"MACKey":"m"}})", errInvalidICEServer},
      {R"([])", errInvalidICEServer},
  };
  for (const auto& b : bad) {
    ICEServer out;
    EXPECT_TRUE(base::Is(UnmarshalJSON(b.json, &out), b.want)) << b.json;
  }
  EXPECT_TRUE(UnmarshalJSON("{", &s));
  // Members before the failing one keep their values.
  ICEServer partial;
  EXPECT_TRUE(
      UnmarshalJSON(R"({"urls":["stun:a"],"username":"u","credentialType":"x"})", &partial));
  EXPECT_EQ(partial.URLs, std::vector<std::string>{"stun:a"});
  EXPECT_EQ(partial.Username, "u");
}

}  // namespace
}  // namespace vantrel::webrtc
