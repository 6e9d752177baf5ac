// The early commands: the byte pipes "proxy-connect" and "door" and the MCP server "mcp". They
// run before anything else of the program (no console, no log file) on the standard streams the
// process inherited, which are pipes from ssh or from an AI coding assistant.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::daemoncmd {

// An early command's work: the arguments after its name.
using EarlyCommand = std::function<base::Error(const std::vector<std::string>& args)>;

// The early command of that exact name, or null. A word whose command has not landed yet is no
// early command: it reaches the daemon role like any other.
const EarlyCommand* findEarly(std::string_view name);

}  // namespace vantrel::daemoncmd
