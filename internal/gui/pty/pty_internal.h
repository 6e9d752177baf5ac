// Package settings shared between the files of the pty package, and hooks for its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace vantrel::pty::internal {

// The logger SetLogger installed, or null.
std::shared_ptr<const base::Logger> Logger();
// The TERM override, or "".
std::string Term();

template <typename... A>
void Log(std::string_view format, const A&... args) {
  if (auto l = Logger()) l->Infof(format, args...);
}

// Turns the write trace on or off as the environment variable would at start-up.
void SetTraceForTesting(bool on);

}  // namespace vantrel::pty::internal
