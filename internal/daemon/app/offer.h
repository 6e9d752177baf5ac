// The update offer: the one release this machine may install, judged from the control server's
// signed release notices and shown in the status model. Nothing is downloaded here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/daemon/screen/model.h"
#include "internal/release/release.h"

namespace vantrel::app {

// Checks a notice's manifest against its signature record (release::Verify in the daemon).
using VerifyRelease =
    std::function<base::Result<release::Manifest>(std::string_view manifest, std::string_view sig)>;

// The offer and the verified manifest it came from, replaced together (both none when nothing
// is on offer). A published offer is never changed: a change swaps in a new record, so a reader
// may keep the one it got after letting go of mu.
struct updateState {
  mutable std::mutex mu;  // guards last and manifest; a leaf
  std::shared_ptr<const screen::Update> last;
  std::shared_ptr<const release::Manifest> manifest;
};

// What one notice gives: the offer (none when the notice is not taken), its manifest, and one
// line for the log.
struct ReleaseJudgement {
  std::shared_ptr<screen::Update> offer;
  std::shared_ptr<const release::Manifest> manifest;
  std::string account;
};

// Judges a "release" payload for a daemon running version `running` on os/arch: readable,
// signed, newer than what runs, and shipping a file for this platform.
ReleaseJudgement judgeRelease(std::string_view payload, std::string_view running,
                              std::string_view os, std::string_view arch,
                              const VerifyRelease& verify);

// Both none, or both present and equal in every field.
bool sameUpdate(const std::shared_ptr<const screen::Update>& a,
                const std::shared_ptr<const screen::Update>& b);

// Whether this daemon can install a release itself: it runs as the systemd unit vantrel.service.
// Any error in asking counts as no. Replaceable, for tests; platformCanInstall in the daemon.
extern std::function<bool()> canInstallHere;
bool platformCanInstall();

}  // namespace vantrel::app
