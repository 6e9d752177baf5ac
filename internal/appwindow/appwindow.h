// Requests to the app window (`vantrel-gui`) of the desktop user: come forward, close every
// window, or open one view. The app window serves them on the per-user socket "gui.sock"; when
// nothing answers there, the view is opened by starting the app window beside our own executable
// with the view's query as its only argument.
//
// The frames on gui.sock, for the app window to serve:
//
//   request:  tag     4 bytes, big-endian
//             length  4 bytes, big-endian: the body's size in bytes
//             body    `length` bytes: the text as UTF-16LE with its terminating NUL (two zero
//                     bytes), so 12 bytes for a five-character name; absent (length 0) for none
//   answer:   4 bytes, big-endian: 1 when the window took the request, 0 when it did not
//
// MsgShow (0x8001: bring the most recently active window to the front) and MsgDismiss (0x8004:
// close every window as if its close button were pressed) carry no body and are not answered;
// the sender writes the frame and hangs up. Every other tag is a view request (the Copy* tags
// below) and waits for the answer. The app window answers 1 to a view it opened, and 0 to an
// unknown tag and to VLOF or VLOR with a body of 2 bytes or less. It reads a body up to the
// first NUL. One connection carries one request.
//
// Only a listener that runs as our own user counts as the app window (checked by SO_PEERCRED
// before anything is written): a socket served by anyone else is treated as no window, so a
// device name or a query never reaches another user's program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vantrel::appwindow {

// Posted requests.
inline constexpr uint32_t MsgShow = 0x8001;
inline constexpr uint32_t MsgDismiss = 0x8004;

// View requests: four characters, the first in the most significant byte.
inline constexpr uint32_t CopyOpenFiles = 0x564C4F46;     // VLOF, body: the device name
inline constexpr uint32_t CopyOpenOrg = 0x564C4F52;       // VLOR, body: the organisation view
inline constexpr uint32_t CopyOpenLogin = 0x564C4C49;     // VLLI
inline constexpr uint32_t CopyOpenSettings = 0x564C5354;  // VLST
inline constexpr uint32_t CopyOpenDiag = 0x564C4447;      // VLDG
inline constexpr uint32_t CopyOpenUpdate = 0x564C5550;    // VLUP

// The socket's file name in the per-user folder.
inline constexpr std::string_view kSockName = "gui.sock";
// How long a view request waits for the window's answer.
inline constexpr base::Duration kAnswerWait = std::chrono::seconds(5);
// How long finding the window waits for the connection.
inline constexpr base::Duration kDialWait = std::chrono::milliseconds(500);

// The outcome of a request.
using Action = std::string;
inline constexpr std::string_view kRaised = "raised an existing window";
inline constexpr std::string_view kStarted = "started the app";

// A URL query value in form encoding: a space as "+", every byte but ASCII letters, digits and
// "-_.~" as "%XX" in upper case.
std::string QueryEscape(std::string_view s);
// "?mode=files&dev=" and the device name; "?org=" and the organisation view argument.
std::string FilesQuery(std::string_view device);
std::string OrgQuery(std::string_view arg);

// configDir is the --config value (empty for the user's own folder); it places gui.sock.

// Brings the app window forward, or starts it without a query.
base::Result<Action> Summon(const std::string& configDir);
// Asks a running app window to come forward; false (and no error) when none runs.
base::Result<bool> Raise(const std::string& configDir);
// Asks a running app window to close all its windows; false (and no error) when none runs.
base::Result<bool> Dismiss(const std::string& configDir);

base::Result<Action> OpenFiles(const std::string& configDir, std::string_view device);
base::Result<Action> OpenOrg(const std::string& configDir, std::string_view arg);
base::Result<Action> OpenLogin(const std::string& configDir);
base::Result<Action> OpenSettings(const std::string& configDir);
base::Result<Action> OpenDiag(const std::string& configDir);
base::Result<Action> OpenUpdate(const std::string& configDir);

// Whether the app window's program lies beside our own executable.
bool Installed();

// Hands a request to the running app window without starting one: false (and no error) when
// none answers on gui.sock. A view request fails when the window answers 0 or not in time.
base::Result<bool> Deliver(const std::string& configDir, uint32_t tag, std::string_view body);

// Hands the view request to the running app window, or starts the app window with the query.
base::Result<Action> sendCopy(const std::string& configDir, uint32_t tag, std::string_view body,
                              const std::string& query);

// The body of a view request: the UTF-8 text as UTF-16LE with its NUL, empty for an empty
// text. A text holding a NUL byte cannot be carried; bytes that are not UTF-8 become U+FFFD.
base::Result<std::string> EncodeBody(std::string_view text);
// A request frame.
std::string Frame(uint32_t tag, std::string_view body);

namespace internal {
// Test hooks: the running program's own executable, and the user a listener must run as.
extern std::function<base::Result<std::string>()> selfFn;
extern std::function<uid_t()> uidFn;
}  // namespace internal

}  // namespace vantrel::appwindow
