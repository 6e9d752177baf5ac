// The error kinds of the WebRTC API, named after the exceptions of W3C WebRTC and WebIDL. A kind
// classifies a failure; the cause travels inside it, so callers find the cause with base::Is and
// the kind with base::As<rtcerr::InvalidStateError>.
//
//   return base::Fail(rtcerr::InvalidState(ErrConnectionClosed));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::webrtc::rtcerr {

// One kind: its text is the kind's name, a colon, a space and the cause's text ("<nil>" for an
// absent cause, as %v prints it). Unwrapping gives the cause.
template <typename Tag>
class KindError final : public base::ErrorNode {
 public:
  explicit KindError(base::Error err) : Err(std::move(err)) {}

  std::string Text() const override {
    std::string out(Tag::kName);
    out += ": ";
    out += Err.Message();
    return out;
  }
  std::vector<base::Error> Unwrap() const override {
    if (!Err) return {};
    return {Err};
  }
  std::string TypeName() const override { return "*rtcerr." + std::string(Tag::kName); }

  base::Error Err;
};

struct UnknownTag {
  static constexpr std::string_view kName = "UnknownError";
};
struct InvalidStateTag {
  static constexpr std::string_view kName = "InvalidStateError";
};
struct InvalidAccessTag {
  static constexpr std::string_view kName = "InvalidAccessError";
};
struct NotSupportedTag {
  static constexpr std::string_view kName = "NotSupportedError";
};
struct InvalidModificationTag {
  static constexpr std::string_view kName = "InvalidModificationError";
};
struct TypeTag {
  static constexpr std::string_view kName = "TypeError";
};
struct OperationTag {
  static constexpr std::string_view kName = "OperationError";
};

using UnknownError = KindError<UnknownTag>;
using InvalidStateError = KindError<InvalidStateTag>;
using InvalidAccessError = KindError<InvalidAccessTag>;
using NotSupportedError = KindError<NotSupportedTag>;
using InvalidModificationError = KindError<InvalidModificationTag>;
using TypeError = KindError<TypeTag>;
using OperationError = KindError<OperationTag>;

inline base::Error Unknown(base::Error err) { return base::MakeError<UnknownError>(std::move(err)); }
inline base::Error InvalidState(base::Error err) {
  return base::MakeError<InvalidStateError>(std::move(err));
}
inline base::Error InvalidAccess(base::Error err) {
  return base::MakeError<InvalidAccessError>(std::move(err));
}
inline base::Error NotSupported(base::Error err) {
  return base::MakeError<NotSupportedError>(std::move(err));
}
inline base::Error InvalidModification(base::Error err) {
  return base::MakeError<InvalidModificationError>(std::move(err));
}
inline base::Error Type(base::Error err) { return base::MakeError<TypeError>(std::move(err)); }
inline base::Error Operation(base::Error err) {
  return base::MakeError<OperationError>(std::move(err));
}

}  // namespace vantrel::webrtc::rtcerr
