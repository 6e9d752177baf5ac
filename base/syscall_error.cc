#include "base/syscall_error.h"

#include <cstring>

#include "base/format.h"

namespace vantrel::base {

std::string ErrnoError::ErrnoText(int code) {
  const char* desc = strerrordesc_np(code);
  if (desc == nullptr) return Sprintf("errno %d", code);
  std::string text = desc;
  // glibc capitalises the first word; Go does not. Keep acronyms ("RPC struct is bad") as they are.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e ? e->code() : 0;
}

}  // namespace vantrel::base
