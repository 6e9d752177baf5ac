// The config command: the settings terminal UI on this terminal, once the daemon answers.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vantrel::daemoncmd {

base::Error runConfig(const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vantrel::daemoncmd
