#include "rtc/webrtc/session_description.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/sdp_type.h"

namespace vantrel::webrtc {
namespace {

constexpr const char* kBrowserFixtures[] = {
    "data_offer.json", "data_answer.json",      "av_offer.json",
    "av_answer.json",  "simulcast_offer.json", "simulcast_answer.json",
};

std::string Fixture(std::string_view name) {
  auto text = base::ReadFile(std::string(VANTREL_WEBRTC_TESTDATA) + "/browser/" + std::string(name));
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// Chromium's descriptions read and write back byte for byte, as SDP and as JSON.
TEST(SessionDescription, BrowserDescriptionsRoundTrip) {
  for (const char* name : kBrowserFixtures) {
    SCOPED_TRACE(name);
    std::string json = Fixture(name);
    auto desc = SessionDescription::UnmarshalJSON(json);
    ASSERT_TRUE(desc) << desc.error().Message();
    EXPECT_EQ(desc->Type, std::string_view(name).find("offer") != std::string_view::npos
                              ? SDPType::kOffer
                              : SDPType::kAnswer);
    EXPECT_EQ(desc->parsed, nullptr);
    auto model = desc->Unmarshal();
    ASSERT_TRUE(model) << model.error().Message();
    EXPECT_EQ(desc->parsed, *model);
    auto text = sdp::Marshal(**model);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, desc->SDP);
    auto back = desc->MarshalJSON();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, json);
  }
}

TEST(SessionDescription, UnmarshalWrapsTheParserError) {
  SessionDescription d{SDPType::kOffer, "v=0\r\nbogus\r\n", nullptr};
  auto m = d.Unmarshal();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "failed to unmarshal SDP: line 2: \"bogus\" is not a type=value line");
  EXPECT_TRUE(base::Is(m.error(), ErrSDPUnmarshalling));
  EXPECT_NE(base::As<sdp::SyntaxError>(m.error()), nullptr);
}

TEST(SessionDescription, Json) {
  struct Case {
    std::string json;
    std::string error;  // empty: success
    SDPType type;
    std::string sdp;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0"})", "", SDPType::kOffer, "v=0"},
      {R"({"sdp":"x","TYPE":"OFFER"})", "", SDPType::kOffer, "x"},
      {R"({"type":"Rollback","extra":1})", "", SDPType::kRollback, ""},
      {R"({"type":"pranswer"})", "", SDPType::kPranswer, ""},
      {R"({})", "", SDPType::kUnknown, ""},
      {R"({"type":"Offer "})", "unknown", SDPType::kUnknown, ""},
      {R"({"type":"bogus"})", "unknown", SDPType::kUnknown, ""},
      {R"({"type":null})", "unknown", SDPType::kUnknown, ""},
      {R"({"type":1})", "json: cannot unmarshal number into Go value of type string",
       SDPType::kUnknown, ""},
      {R"([1])", "json: cannot unmarshal array into Go value of type webrtc.SessionDescription",
       SDPType::kUnknown, ""},
  };
  for (const Case& c : cases) {
    auto d = SessionDescription::UnmarshalJSON(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.json;
      EXPECT_EQ(d.error().Message(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(d) << c.json << ": " << d.error().Message();
    EXPECT_EQ(d->Type, c.type) << c.json;
    EXPECT_EQ(d->SDP, c.sdp) << c.json;
  }
  EXPECT_TRUE(base::Is(SessionDescription::UnmarshalJSON(R"({"type":"x"})").error(),
                       ErrUnknownType));
  // Every type writes its word, an unknown one "unknown".
  SessionDescription answer{SDPType::kAnswer, "v=0\r\n<&>", nullptr};
  EXPECT_EQ(*answer.MarshalJSON(), R"({"type":"answer","sdp":"v=0\r\n\u003c\u0026\u003e"})");
  SessionDescription odd{static_cast<SDPType>(9), "", nullptr};
  EXPECT_EQ(*odd.MarshalJSON(), R"({"type":"unknown","sdp":""})");
}

TEST(SessionDescription, EnumerationTexts) {
  EXPECT_EQ(String(SDPType::kPranswer), "pranswer");
  EXPECT_EQ(String(SDPType::kUnknown), "unknown");
  EXPECT_EQ(String(static_cast<SDPType>(5)), "unknown");
  EXPECT_EQ(String(ICETrickleCapability::kSupported), "supported");
  EXPECT_EQ(String(ICETrickleCapability::kUnsupported), "unsupported");
  EXPECT_EQ(String(static_cast<ICETrickleCapability>(3)), "unknown");
  EXPECT_EQ(MarshalJSON(SDPSemantics::kUnifiedPlanWithFallback), R"("unified-plan-with-fallback")");
  EXPECT_EQ(MarshalJSON(static_cast<SDPSemantics>(3)), R"("unknown")");

  struct Case {
    std::string json;
    SDPSemantics want;
  };
  const Case cases[] = {
      {R"("plan-b")", SDPSemantics::kPlanB},
      {R"("unified-plan-with-fallback")", SDPSemantics::kUnifiedPlanWithFallback},
      {R"("Plan-B")", SDPSemantics::kUnifiedPlan},  // compared with case
      {R"("unified-plan")", SDPSemantics::kUnifiedPlan},
      {R"("plan_b")", SDPSemantics::kUnifiedPlan},
  };
  for (const Case& c : cases) {
    auto s = UnmarshalSDPSemanticsJSON(c.json);
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(*s, c.want) << c.json;
  }
  EXPECT_FALSE(UnmarshalSDPSemanticsJSON("2"));
}

}  // namespace
}  // namespace vantrel::webrtc
