// curl as the tests' HTTP client: a program at the far end of HTTP, as a person would use it.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"

namespace vantrel::app::testing {

struct Answer {
  int status = 0;  // 0: nothing answered
  std::string body;
};

// One request; `args` go before the URL (--unix-socket PATH, -X POST, ...).
inline Answer Curl(const std::string& url, std::vector<std::string> args = {}) {
  base::proc::Options o;
  o.argv = {"curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(url);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  Answer a;
  if (out.err) return a;
  const size_t nl = out.stdout_data.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = out.stdout_data.substr(0, nl);
  a.status = std::atoi(out.stdout_data.c_str() + nl + 1);
  return a;
}

}  // namespace vantrel::app::testing
