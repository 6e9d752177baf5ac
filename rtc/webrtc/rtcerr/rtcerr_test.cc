#include "rtc/webrtc/rtcerr/rtcerr.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::webrtc::rtcerr {
namespace {

VANTREL_SENTINEL(kCause, "connection closed");

TEST(RtcErr, KindsNameThemselvesAndKeepTheirCause) {
  struct Case {
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {Unknown(kCause), "UnknownError: connection closed"},
      {InvalidState(kCause), "InvalidStateError: connection closed"},
      {InvalidAccess(kCause), "InvalidAccessError: connection closed"},
      {NotSupported(kCause), "NotSupportedError: connection closed"},
      {InvalidModification(kCause), "InvalidModificationError: connection closed"},
      {Type(kCause), "TypeError: connection closed"},
      {Operation(kCause), "OperationError: connection closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(base::Is(c.err, kCause)) << c.text;
    EXPECT_EQ(base::Unwrap(c.err), kCause) << c.text;
  }
  // The kind is found through further wrapping, and only the right kind matches.
  base::Error wrapped = base::Errorf("set description: %w", InvalidState(kCause));
  EXPECT_NE(base::As<InvalidStateError>(wrapped), nullptr);
  EXPECT_EQ(base::As<TypeError>(wrapped), nullptr);
  EXPECT_TRUE(base::Is(wrapped, kCause));
  // A kind around a formatted cause prints the whole cause.
  EXPECT_EQ(Type(base::Errorf("%w: '%d' is bad", kCause, 5)).Message(),
            "TypeError: connection closed: '5' is bad");
  EXPECT_EQ(InvalidState(base::Error()).Message(), "InvalidStateError: <nil>");
}

}  // namespace
}  // namespace vantrel::webrtc::rtcerr
