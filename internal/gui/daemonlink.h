// The app window's two roads to the daemon of this machine: the control socket (HTTP with JSON
// bodies on daemon.sock) and the token-guarded loopback web API, whose address and token are
// asked of the control socket before every call and every attempt of the event stream, so that a
// daemon that restarts with a new port or token is followed. And the per-window event watcher
// that keeps the page current from the API's server-sent events.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "internal/gui/rpc.h"

namespace vantrel::gui {

// Reading the event stream: the line buffer starts at 64 KiB and grows to lines of 4 MiB.
inline constexpr size_t kEventLineStart = 64 << 10;
inline constexpr size_t kEventLineMax = 4 << 20;
// Between two attempts of the event stream.
inline constexpr base::Duration kWatchRetry = std::chrono::seconds(2);
// Of an answer that is not 200, this much is quoted.
inline constexpr size_t kRefusalQuote = 4096;

VANTREL_SENTINEL(ErrLineTooLong, "bufio.Scanner: token too long");

// daemon.sock in the daemon's run folder.
base::Result<std::string> sockPath();
// The UI address the daemon hands out now ("http://HOST:PORT/?token=..."); an empty one means a
// daemon that serves no loopback API.
base::Result<std::string> uiURLNow(const base::Context& ctx);

struct uiAuth {
  std::string base;  // "http://HOST:PORT"
  std::string token;
};
base::Result<uiAuth> authFrom(std::string_view ui);

// One loopback API request (body: JSON, sent with its Content-Type); the answer's JSON.
rpcAnswer callLocal(const base::Context& ctx, std::string_view ui, std::string_view method,
                    std::string_view path, const std::optional<std::string>& body);
rpcAnswer daemonState(const base::Context& ctx);
rpcAnswer daemonGet(const base::Context& ctx, std::string_view path);
rpcAnswer daemonPost(const base::Context& ctx, std::string_view path,
                     const std::optional<std::string>& body);
// Reads the settings (no patch) or patches them with the JSON given.
rpcAnswer daemonSettings(const base::Context& ctx, const std::optional<std::string>& patch);
rpcAnswer settingsFrom(const base::Context& ctx, std::string_view ui,
                       const std::optional<std::string>& patch);

base::Error daemonTunnel(const base::Context& ctx, const std::string& device, bool on);
base::Error daemonRename(const base::Context& ctx, const std::string& device,
                         const std::string& name);
base::Error daemonHurry(const base::Context& ctx);
base::Error daemonDelete(const base::Context& ctx, const std::string& device);

// The first n params as strings: "%s: 인자 %d 개가 필요한데 %d 개가 왔다" when fewer came, "%s: %d 번째
// 인자가 문자열이 아니다: %w" for the first that is not one.
base::Result<std::vector<std::string>> stringArgs(const std::vector<std::string>& params, size_t n,
                                                  std::string_view method);

using onEvent = std::function<void(std::string_view json)>;

// Parses a server-sent event stream, handing each state (and, with on_diag, each diag) event
// whose data is JSON over. Ends with kEOF at the end of input, or "밀어주기가 끊겼다: %w".
base::Error readEvents(base::Reader& r, const onEvent& on_state, const onEvent& on_diag);

struct streamOutcome {
  bool connected = false;
  base::Error err;
};
// One stream connection at the UI address; states equal to the last one passed on are skipped.
streamOutcome streamEvents(const base::Context& ctx, std::string_view ui, const onEvent& on_state,
                           const onEvent& on_diag);
// Asks for the UI address, then streams.
streamOutcome connectOnce(const base::Context& ctx, const onEvent& on_state,
                          const onEvent& on_diag);
// Streams again and again until ctx ends: an attempt that never connected calls on_down; every
// attempt is followed by kWatchRetry on `clock`.
void watchDaemon(const base::Context& ctx, const onEvent& on_state, const onEvent& on_diag,
                 const std::function<void(const base::Error&)>& on_down,
                 base::Clock& clock = base::RealClock());

// The bridge methods over both roads (daemon.state, daemon.settings, daemon.addresses,
// diag.rings, diag.records, diag.probe, daemon.tunnel, daemon.rename, daemon.hurry,
// daemon.delete), and daemon.update on an area of its own.
methodArea daemonMethods();
methodArea updateMethods();

}  // namespace vantrel::gui
