// The session table that crosses to a new build of the server: one record per live session with
// its raw log, modes, keyboard state and screens, and the file that carries it beside the
// terminals' tickets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/keys.h"
#include "internal/gui/sess/rawlog.h"
#include "term/vt/snapshot.h"

namespace vantrel::sess {

// The shape of the table this build writes and reads.
inline constexpr int kHandoffVersion = 1;
// Raw log bytes replayed per cell of the terminal when a session is stood up again.
inline constexpr int64_t kReplaySpan = 8;

using KeysHandoff = Keyboard::State;

struct ScreensHandoff {
  vt::ScreenSnap main;
  vt::ScreenSnap alt;
  bool on_alt = false;
  friend bool operator==(const ScreensHandoff&, const ScreensHandoff&) = default;
};

struct HandoffSession {
  std::string id;
  std::string label;
  std::string dir;
  int cols = 0;
  int rows = 0;
  bool shared = false;
  pid_t pid = 0;   // the child's process id
  int64_t fd = 0;  // index of the session's ticket in the list beside the table
  RawHandoff raw;
  std::vector<vt::ModeEntry> modes;
  KeysHandoff keys;
  bool curvis = true;
  std::optional<ScreensHandoff> screens;
  friend bool operator==(const HandoffSession&, const HandoffSession&) = default;
};

struct Handoff {
  int64_t version = kHandoffVersion;
  int64_t seq = 0;  // the last session number given out
  std::string layout;
  std::vector<HandoffSession> sessions;  // ascending by id text
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// The hand-over file: {"table": ..., "tickets": [...]}, compact.
std::string HandoffFileJson(const Handoff& table, const std::vector<pty::Ticket>& tickets);
struct HandoffFile {
  Handoff table;
  std::vector<pty::Ticket> tickets;
};
base::Result<HandoffFile> ParseHandoffFile(std::string_view text);

// A fresh resume marker: "\x00vantrel-resume-", 32 lower-case hex digits of 16 random bytes, NUL.
std::string NewMarker();

}  // namespace vantrel::sess
