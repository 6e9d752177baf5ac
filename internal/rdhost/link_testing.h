// A viewer's side of the session link in the host's tests and test tools: one call with its
// answer or the far side's refusal as text, and the next push of a name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::rdhost::link_testing {

// The answer's raw JSON, or "error: " and the error's text.
inline std::string Ask(sessrpc::Client& c, std::string_view method,
                       std::vector<std::string> params = {}) {
  auto r = c.Call(method, params);
  if (!r) return "error: " + r.error().Message();
  return *r;
}

// The next push named `name`, skipping others; none when the link ends or patience runs out.
inline std::optional<sessrpc::Push> NextPush(sessrpc::Client& c, std::string_view name,
                                             base::Duration patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<sessrpc::Push> p;
    const int i =
        base::Select({base::OnRecv(c.Pushes(), p), base::OnTimeout(std::chrono::milliseconds(100))});
    if (i == 0 && !p) return std::nullopt;
    if (p && p->name == name) return p;
  }
  return std::nullopt;
}

}  // namespace vantrel::rdhost::link_testing
