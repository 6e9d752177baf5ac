// Package settings shared between the files of the pty package, and hooks for its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "internal/gui/pty/pty.h"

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
// Makes the next Release fail to duplicate its handle `index` (0 the master, 1 the report pipe)
// with EMFILE, as a full descriptor table would; -1 turns it off.
void FailDupForTesting(int index);
// The process that started the terminal's child and reaps all below it: it is reaped itself only
// after the watcher has logged everything and ended the terminal. 0 for another kind of Pty.
pid_t KeeperForTesting(const Pty& pty);

}  // namespace vantrel::pty::internal
