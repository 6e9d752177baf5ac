// For lab test programs: running a command in the lab host the test runs in, and `ip` with a
// failure that names the command and what it printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"

namespace vantrel::lab {

inline base::proc::Outcome RunCmd(std::vector<std::string> argv,
                                  base::Duration limit = std::chrono::seconds(20)) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.timeout = limit;
  o.combine_output = true;
  return base::proc::Run(base::Background(), o);
}

inline void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto out = RunCmd(args);
  ASSERT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.stdout_data;
}

}  // namespace vantrel::lab
