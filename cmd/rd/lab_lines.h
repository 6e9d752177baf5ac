// What the lab test's viewers print: one line a step, flushed at once for the shell test that
// reads it, and the first failure, after which the viewer exits 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantrel::rdprog::lablines {

inline void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] inline void Fail(const std::string& why) {
  Say("FAIL " + why);
  std::exit(1);
}

}  // namespace vantrel::rdprog::lablines
