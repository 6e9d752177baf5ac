// Where the lines of the session package go ("sess: opened ...", "keys: ...", "vt[sess]: ...").
#pragma once

#include <memory>
#include <string_view>

#include "base/logger.h"

namespace vantrel::sess {

// Nothing is logged until a logger is set; the session server points it at its log file.
void SetLogger(std::shared_ptr<const base::Logger> logger);

namespace internal {

std::shared_ptr<const base::Logger> Logger();

template <typename... A>
void Log(std::string_view format, const A&... args) {
  if (auto l = Logger()) l->Infof(format, args...);
}

}  // namespace internal

}  // namespace vantrel::sess
