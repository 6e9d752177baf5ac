// A failed system call as an error value: the errno, with the text Go gives it ("connection
// refused", "permission denied"), matched by callers through As or ErrnoOf.
#pragma once

#include <string>

#include "base/error.h"

namespace vantrel::base {

class ErrnoError final : public ErrorNode {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Text() const override { return ErrnoText(code_); }
  std::string TypeName() const override { return "syscall.Errno"; }

  // The system's description in Go's spelling: lower case, "errno N" when unknown.
  static std::string ErrnoText(int code);

 private:
  int code_;
};

// An ErrnoError for `code`.
inline Error Errno(int code) { return MakeError<ErrnoError>(code); }

// The errno somewhere in err's chain, or 0 when there is none.
int ErrnoOf(const Error& err);

}  // namespace vantrel::base
