// `vantrel update`: shows the release the daemon offers and what installing it interrupts, asks,
// starts it and follows it until the daemon comes back on the new version.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::daemoncmd {

// One of the command's texts: the catalogue text of a key in the language of the first status,
// its placeholders filled.
using UpdateText = std::function<std::string(std::string_view key, const i18n::Values& values)>;

// How long the whole install may take, how long the daemon may stay away, and the turn of the
// watch.
inline constexpr base::Duration kUpdateDeadline = std::chrono::minutes(33);
inline constexpr base::Duration kUpdateReturnLimit = std::chrono::minutes(3);
inline constexpr base::Duration kUpdateTurn = std::chrono::seconds(1);

// The command, given the arguments after its name; the watch runs on `clock`.
base::Error runUpdate(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runUpdateOn(const base::Context& ctx, const std::vector<std::string>& args,
                        base::Clock& clock);

// Follows the update of `version` through the daemon's status until it is up: none when the
// daemon runs it, else why not.
base::Error watchUpdate(const base::Context& ctx, const std::string& socket,
                        const std::string& version, const UpdateText& text, base::Clock& clock);

}  // namespace vantrel::daemoncmd
