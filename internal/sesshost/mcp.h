// The assistant's registration of the MCP server: the command lines shown to the person.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::sesshost {

// "claude mcp add --scope user vantrel -- "<vantrel>" mcp --channel; claude mcp get vantrel".
std::string McpAddCommand(std::string_view vantrel);

}  // namespace vantrel::sesshost
