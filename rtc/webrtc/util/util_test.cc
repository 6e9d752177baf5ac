#include "rtc/webrtc/util/util.h"

#include <set>

#include "base/format.h"
#include "gtest/gtest.h"

namespace vantrel::webrtc::util {
namespace {

VANTREL_SENTINEL(kErrA, "a failed");
VANTREL_SENTINEL(kErrB, "b failed");
VANTREL_SENTINEL(kErrC, "c failed");

TEST(FlattenErrs, TextsAndMatching) {
  EXPECT_FALSE(FlattenErrs({}));
  EXPECT_FALSE(FlattenErrs({base::Error(), base::Error()}));

  base::Error one = FlattenErrs({base::Error(), kErrA});
  EXPECT_EQ(one.Message(), "a failed");
  EXPECT_TRUE(base::Is(one, kErrA));

  base::Error wrapped = base::Errorf("closing: %w", kErrB);
  base::Error inner = FlattenErrs({kErrA, wrapped});
  EXPECT_EQ(inner.Message(), "a failed\nclosing: b failed");
  base::Error outer = FlattenErrs({inner, base::Error(), kErrC});
  EXPECT_EQ(outer.Message(), "a failed\nclosing: b failed\nc failed");
  EXPECT_TRUE(base::Is(outer, kErrB)) << "found through the nested list and the wrap";
  EXPECT_TRUE(base::Is(outer, kErrC));
  EXPECT_FALSE(base::Is(outer, base::NewError("a failed"))) << "identity, not text";

  EXPECT_EQ(base::MakeError<multiError>(std::vector<base::Error>{}).Message(),
            "multiError must contain multiple error but is empty");
}

TEST(Random, LettersAndValues) {
  std::string id = MathRandAlpha(16);
  EXPECT_EQ(id.size(), 16u);
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  std::set<uint32_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandUint32());
  EXPECT_GT(seen.size(), 95u);
}

}  // namespace
}  // namespace vantrel::webrtc::util
