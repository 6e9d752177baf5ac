// The answer of the control socket's GET /status: the status model with the daemon-wide
// settings around it, and the plain text that `vantrel status` prints from it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/daemon/screen/model.h"

namespace vantrel::ipc {

struct Snapshot {
  screen::Model model;
  // The daemon's language; a client takes an answer without one as coming from an older daemon.
  std::string language;
  std::string proxy_address;  // host and port of the loopback HTTP proxy
  bool offers_exit = false;
  // Present only when the daemon reports them, so that "not reported" and false differ.
  std::optional<bool> offers_files;
  std::optional<bool> diag_record;
  std::optional<bool> offers_sessions;  // only when the session server is installed
  // The user sessions open as; present but empty when the daemon has none set.
  std::optional<std::string> local_user;
  // Offer kind ("exit", "files", "sess", "rd") to the names of the devices using it now.
  std::map<std::string, std::vector<std::string>> offer_users;
  std::string exit_device;
  bool exit_on = false;
  bool exit_suspended = false;
  std::string exit_pending;
  std::string exit_failed;
  bool exit_lost = false;
  bool kill_switch = false;
  bool engine_off = false;
  std::string share_home;
  // The running build's version; absent from a daemon that does not report it.
  std::optional<std::string> version;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

void WriteSnapshot(base::json::Writer& w, const Snapshot& s);
base::Result<std::string> Marshal(const Snapshot& s);
// Reads a snapshot with the model's reading rules (any member order, Go's name matching,
// unknown members ignored).
base::Error DecodeSnapshot(const base::json::OrderedJson& doc, Snapshot* out);
base::Result<Snapshot> ParseSnapshot(std::string_view text);

// --- The command line's status text -----------------------------------------------------------

// Writes the status text of s as it stands at now, in the snapshot's language: lines about the
// account and this machine, then one aligned row per device. Every line ends in a newline;
// writing errors are ignored.
void Render(base::Writer& out, base::Time now, const Snapshot& s);
std::string Render(base::Time now, const Snapshot& s);

// The text with every control character (C0, DEL and C1) and every byte that is not UTF-8 (a
// lone 0x9B is a control sequence to an 8-bit terminal) shown as U+FFFD. Device names, versions,
// addresses and the other texts the daemon hands a terminal come from other devices and the
// control server; written raw, an escape sequence in one would drive the terminal of whoever
// reads them (set its title or clipboard, move the cursor over earlier lines). Each control is
// one cell and so is its stand-in, so columns stay aligned.
std::string Printable(std::string_view line);

// A row's state column.
std::string deviceState(std::string_view lang, const screen::Device& d);
// A row's last column: how long its path has been up; empty when it has no since time.
std::string since(std::string_view lang, base::Time now, const screen::Device& d);
// "just now" under a minute (a negative span included), else whole minutes, hours or days.
std::string duration(base::Duration d, std::string_view lang);

// Whether a code point takes two terminal cells. A fixed table of East Asian wide ranges, so that
// the text lines up the same on every machine.
bool wide(char32_t r);
// Cells of a text; each code point (each invalid byte) takes one cell, or two when wide.
size_t width(std::string_view s);
// s followed by spaces up to `cells`; unchanged when it is already as wide.
std::string pad(std::string_view s, size_t cells);

}  // namespace vantrel::ipc
