// The package's log lines, through the logger SetLogger installed (none by default).
#pragma once

#include <memory>

#include "base/logger.h"

namespace vantrel::sessrpc::internal {

std::shared_ptr<const base::Logger> CurrentLogger();

}  // namespace vantrel::sessrpc::internal

namespace vantrel::sessrpc {

template <typename... A>
void Logf(std::string_view format, const A&... args) {
  if (auto log = internal::CurrentLogger()) log->Infof(format, args...);
}

}  // namespace vantrel::sessrpc
