#include <gtest/gtest.h>

#include "internal/cliptext/cliptext.h"

namespace vantrel::cliptext {
namespace {

TEST(Msg, WritesTextEscapedAndReadsItBack) {
  auto m = MarshalMsg(Msg{"a <b> & \"c\"\n"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, R"({"text":"a \u003cb\u003e \u0026 \"c\"\n"})");
  auto back = ParseMsg(*m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Text, "a <b> & \"c\"\n");
}

TEST(Msg, ReadsWhatViewersSend) {
  struct Case {
    const char* json;
    bool ok;
    const char* text;
  } cases[] = {
      {R"({"text":"x","other":1})", true, "x"},
      {R"({"TEXT":"any case"})", true, "any case"},
      {R"({})", true, ""},
      {"null", true, ""},
      {R"({"text":5})", false, ""},
      {R"("text")", false, ""},
      {"{", false, ""},
  };
  for (const Case& c : cases) {
    auto m = ParseMsg(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    if (m) {
      EXPECT_EQ(m->Text, c.text) << c.json;
    }
  }
}

}  // namespace
}  // namespace vantrel::cliptext
