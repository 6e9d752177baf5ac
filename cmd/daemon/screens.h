// The terminal screen commands of the device-and-file UI: `vpn` (one file pane) and `file` (two).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::daemoncmd {

base::Error runVpn(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runFile(const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vantrel::daemoncmd
