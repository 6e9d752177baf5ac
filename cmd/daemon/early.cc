#include "cmd/daemon/early.h"

#include <map>

#include "base/context.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/mcp.h"

namespace vantrel::daemoncmd {

namespace {

// "proxy-connect", "door" and "mcp", each added here with its command.
const std::map<std::string, EarlyCommand, std::less<>>& earlyCommands() {
  static const std::map<std::string, EarlyCommand, std::less<>> kEarly = {
      {"proxy-connect", [](const std::vector<std::string>& args) { return runProxyConnect(args); }},
      {"door",
       [](const std::vector<std::string>& args) { return runDoor(base::Background(), args); }},
      {"mcp", [](const std::vector<std::string>& args) { return runMCP(args); }},
  };
  return kEarly;
}

}  // namespace

const EarlyCommand* findEarly(std::string_view name) {
  const auto& all = earlyCommands();
  auto it = all.find(name);
  return it == all.end() ? nullptr : &it->second;
}

}  // namespace vantrel::daemoncmd
