// The files and processes of self-update: the setup program downloaded into the state
// directory's "update" folder and checked against its manifest entry, the attempt record and its
// report at the next start, the step file, and the setup program started so that it outlives the
// daemon.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "internal/release/release.h"

namespace vantrel::selfupdate {

// The folder in the state directory that holds the download, the verified setup program and
// the attempt record.
inline constexpr std::string_view kUpdateFolder = "update";
inline constexpr std::string_view kAttemptFile = "attempt.json";
// The step file the installer and the progress window share, in the machine run folder.
inline constexpr std::string_view kStepFile = "update-steps";
// One limit for a whole download, from the dial to the last byte of the body.
inline constexpr base::Duration kDownloadLimit = std::chrono::minutes(30);

// Runs the verified setup program: context, its manifest entry, its path.
using installFunc = std::function<base::Error(const base::Context& ctx, const release::File& file,
                                              const std::string& path)>;

// The one file of the manifest for os/arch, when it has exactly one.
std::optional<release::File> onlyFileFor(const release::Manifest& m, std::string_view os,
                                         std::string_view arch);
// The front end the new daemon starts again: "open" for a request with a flavor (the app
// window), "tray" otherwise.
std::string reopenFor(std::string_view flavor);

// Whether a release file name is a bare file name: not empty, not "." or "..", no separator
// ("/" or "\"), no drive prefix and no NUL.
bool bareName(std::string_view name);

// Downloads base_url + "/dl/" + the entry's name into `folder` (made 0700 and owned by this
// process, never through a symbolic link), through `transport` (a fresh one when null), checks
// it against the entry and gives the verified file's path. The file is executable only once it
// passed the check; nothing unchecked is left behind.
base::Result<std::string> fetchVerified(const base::Context& ctx,
                                        std::shared_ptr<base::http::Transport> transport,
                                        const std::string& base_url, const release::File& file,
                                        const std::string& folder);

// The record of one attempt, written before the setup program runs.
struct attempt {
  std::string version;  // being installed
  std::string from;     // running when the attempt started
  base::Time at;        // when the installer was about to run
  std::string at_text;  // `at` as the record carries it (read back only)
  std::string reopen;   // "open", "tray" or ""
};

// Writes folder/attempt.json (0600): version, from, at in RFC 3339 with the local offset,
// reopen when not empty.
base::Error writeAttempt(const std::string& folder, const attempt& a);

// What the last attempt came to: the line for the log (empty for none) and the record.
struct attemptReport {
  std::string line;
  std::optional<attempt> record;
};
// Reads the attempt record in state_dir's update folder and removes the folder (links in it
// removed, never followed). An unreadable record gives nothing and leaves the folder; one that
// does not parse or has no version gives nothing.
attemptReport reportUpdateAttempt(const std::string& state_dir, std::string_view running);

// The step file: deleted before the setup program starts, and one "failed " line appended when it
// fails. Neither reports errors.
void clearUpdateSteps(const std::string& run_dir);
void failUpdateSteps(const std::string& run_dir, std::string_view reason);

// What an installer exit code means.
std::string installerExit(int code);
// The catalogue key of the reason the step file gets for an installer exit code.
std::string_view installerExitKey(int code);

// A started setup program: Wait blocks until it ends and gives its exit code (-1 when the code
// cannot be read).
class startedProgram {
 public:
  virtual ~startedProgram() = default;
  virtual base::Result<int> Wait() = 0;
};

// The setup program started so that it outlives the daemon: a transient systemd unit when the
// daemon is the service, else a session of its own. Either way with a clean environment, no
// inherited descriptors and "/" as its working folder.
base::Result<std::unique_ptr<startedProgram>> startDetached(const std::string& program,
                                                            const std::vector<std::string>& args);

// The environment the setup program gets.
std::vector<std::string> setupEnvironment();
// The systemd-run command line that starts the setup program as the unit vantrel-update.
std::vector<std::string> systemdRunArgv(const std::string& program,
                                        const std::vector<std::string>& args);
inline constexpr std::string_view kSystemdRun = "/usr/bin/systemd-run";
inline constexpr std::string_view kUpdateUnit = "vantrel-update";
// Whether startDetached goes through systemd (the daemon runs as vantrel.service), and the runner
// that runs a systemd-run command line to its end, giving its exit code. Replaceable for tests.
extern std::function<bool()> underSystemd;
// Whether this process is the systemd unit vantrel.service; any error in asking counts as no.
bool runsAsService();

// The installer: checks the kind, clears the step file in the machine run folder, shows the
// window for it, runs the program with "/S" and waits for it without a limit. A failure appends
// the catalogue text of its reason, in the language `text` looks keys up in, to the step file.
installFunc installerWith(std::function<std::string(std::string_view key)> text,
                          std::function<void(const std::string& steps_path)> window);
extern std::function<base::Result<int>(const std::vector<std::string>& argv)> systemdRunner;

}  // namespace vantrel::selfupdate
