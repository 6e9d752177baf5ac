// Lexical path handling as Go's path/filepath does it on Unix: Clean, Join, Base, Dir, IsAbs and
// Abs. Nothing here touches the disk except Abs, which asks for the working folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base::filepath {

// The shortest path naming the same file by purely lexical processing: repeated slashes become
// one, "." elements go, ".." eats the element before it (and goes at the root), a trailing
// slash goes. Empty gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

// The last element, trailing slashes removed: "." for "", "/" for a path of slashes only.
std::string Base(std::string_view path);

// All but the last element, cleaned: "." when there is no slash.
std::string Dir(std::string_view path);

inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The path made absolute against the working folder, and cleaned. Fails only when the working
// folder cannot be read ("getwd: ...").
Result<std::string> Abs(std::string_view path);

}  // namespace vantrel::base::filepath
