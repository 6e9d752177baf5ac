// A fake daemon for the tests of the front ends (the command line, both terminal UIs, the MCP
// server): the real control socket, with the daemon's own route handlers, whose status comes from
// a file, whose answers and refusals a test scripts, and whose calls it reads back.
//
// - GET /status answers the snapshot file (the /status document). When the file changes (closed
//   after writing, or renamed into place) it is read again and every /watch feed gets its byte; a
//   change made before a request is always seen by it. A file that does not parse is reported and
//   the snapshot before it is served on.
// - The plain write routes change the served snapshot as the daemon would: the switches (engine,
//   kill switch, offers, diagnostics recording), the language, the exit device, a device's name
//   and the removal of a device; each change wakes /watch.
// - Every request other than GET /status and GET /watch is recorded as a Call, and appended to the
//   calls file as one JSON line {"method", "route", "body"} (the body as it came, compacted; null
//   without one; a JSON string when it is not JSON). Bodies are recorded whole, passwords
//   included: the file is made 0600.
// - The script (a JSON file read again when it changes, emptied when it is removed, or SetScript)
//   gives, per route, a
//   refusal, an organisation refusal, the answer of a route that returns one, and a delay; and
//   per door a refusal word:
//
//     {"routes": {"POST /kill-switch": {"status": 409, "text": "not now"},
//                 "POST /orgs/join": {"org": {"status": 404, "error": "no such link"}},
//                 "POST /orgs/peek": {"answer": {"account_id": "acme", "name": "Acme"}},
//                 "GET /whereami": {"answer": {"direct": "203.0.113.9"}, "delay": "250ms"}},
//      "doors": {"files": "not-offered"}}
//
//   A route is named by method and path, or by its path alone for every method. A refusal
//   answers its status with the text; an organisation refusal answers 422 with {"status",
//   "error"}, as the daemon passes the control server's refusals on. Answers are checked against
//   the route's record when the script is read. Door refusal words are "lost", "not-up-yet",
//   "not-offered" and "not-admitted".
// - POST /session-server registers with a real door-server registry, which keeps the doors of the
//   user-level servers ("files", "sess") for the user the fake daemon runs as. POST /door
//   connects the door of that device named in Options::doors ("DEVICE_ID/NAME"), else a door
//   registered there, else one named in Options::doors, to its socket; on a
//   "chan-" door the mailbox preamble line {"from"} goes first, naming Options::from, else the
//   snapshot's own id.
// - With Options::lanes, POST /lane/in and POST /lane/out are the daemon's own lane routes over
//   that table: a test binds an outbound lane under a token to see what a door server sends
//   out, or delivers into an inbound lane. CutLanes ends the lane connections, as a daemon that
//   went away would.
// - With Options::ui, the loopback web API stands beside it on 127.0.0.1 with a token of its
//   own, and GET /ui hands out its address ("http://127.0.0.1:PORT/?token=..."); without, GET /ui
//   answers 404 as a daemon older than the route does. The API asks for "Bearer TOKEN" (401
//   "unauthorised" otherwise). GET /v1/state answers the state JSON (SetUIState; "{}" at
//   first); GET /v1/events is a server-sent event stream that writes "event: state" with it
//   first and again at every SetUIState, equal or not, and with "?diag=1" every PushDiag as
//   "event: diag"; GET /v1/log answers SetUILog's texts and GET /v1/diag/records SetUIRecords's
//   records. Every other /v1/ route answers what the
//   script gives under its method and path ("POST /v1/login": {"answer": {...}}, a refusal or a
//   delay as for the control socket), "{}" by default, and is recorded as a Call (the route with
//   its query).
// - POST /stop answers, then raises StopAsked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/proxy/lanes.h"

namespace vantrel::fakedaemon {

struct Options {
  // The socket is config::SocketPath of this directory; its folder is made.
  std::string config_dir;
  std::string snapshot_file;  // required
  std::string script_file;    // optional; may appear later
  std::string calls_file;     // optional; appended to
  // Door name to the socket that serves it; "DEVICE_ID/NAME" names the door of one device,
  // which goes before the registered and the plain ones.
  std::map<std::string, std::string> doors;
  std::string from;  // the calling device of mailbox preambles; empty: the snapshot's own id
  base::Clock* clock = nullptr;  // for scripted delays; null: the real clock
  // The lane table of POST /lane/in and /lane/out; null: the daemon has no lanes (404).
  std::shared_ptr<proxy::Lanes> lanes;
  // Serve the loopback web API too, and GET /ui.
  bool ui = false;
  // Notes about the files (one that does not parse, a calls file that cannot be written); null:
  // standard error.
  std::function<void(const std::string&)> log;
};

// One request as recorded.
struct Call {
  std::string method;
  std::string route;
  std::string body;  // JSON text
  friend bool operator==(const Call&, const Call&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Call& c) {
    return o << c.method << " " << c.route << " " << c.body;
  }
};

// What the script says of one route.
struct Reply {
  int status = 0;  // a refusal with this status (300 to 599) and text
  std::string text;
  int org_status = 0;  // an organisation refusal: 422 carrying this status and error
  std::string org_error;
  std::optional<std::string> answer;  // JSON text of the route's answer
  base::Duration delay{0};            // before anything else is done
};

struct Script {
  std::map<std::string, Reply, std::less<>> routes;
  std::map<std::string, std::string, std::less<>> doors;  // door name to refusal word
};
base::Result<Script> ParseScript(std::string_view text);

class Daemon {
 public:
  // Reads the snapshot (and the script when it exists), opens the socket and serves it; the
  // socket accepts connections once this returns.
  static base::Result<std::shared_ptr<Daemon>> Start(Options o);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& SocketPath() const;
  // Stops serving and removes the socket; ends every watch, delay and door stream. Later calls
  // do nothing.
  base::Error Stop();
  // Raised once POST /stop has been answered.
  const base::Signal& StopAsked() const;

  // The requests recorded so far, oldest first.
  std::vector<Call> Calls() const;
  // What GET /status answers now.
  ipc::Snapshot Served() const;
  // Serves s until the next change (of the file included) and wakes every watch.
  void SetSnapshot(ipc::Snapshot s);
  // Replaces the script until the script file changes.
  base::Error SetScript(std::string_view json);
  // /watch feeds open now.
  size_t Watchers() const;
  // Closes every lane connection taken over so far; how many were still open.
  size_t CutLanes();
  // The loopback API's address as GET /ui hands it out; empty without Options::ui.
  std::string UIURL() const;
  // What GET /v1/state answers from now on; written to every open event stream.
  void SetUIState(std::string json);
  // Event streams open now.
  size_t EventStreams() const;
  // Writes one diag event (a peer's sample) to every open stream that asked for them (?diag=1),
  // and how many of those are open.
  void PushDiag(const std::string& json);
  size_t DiagStreams() const;
  // What GET /v1/log (prev: with ?prev=1) answers as text from now on; none: 404 "no log file".
  void SetUILog(bool prev, std::optional<std::string> text);
  // The diagnosis records (JSON objects) that GET /v1/diag/records hands out from now on, as the
  // daemon does: those newer than `since`, and about `peer` (its `peer` or `by`) when the query
  // names one; none: the script's answer or "{}".
  void SetUIRecords(std::optional<std::vector<std::string>> records);

  struct State;

 private:
  Daemon() = default;
  std::shared_ptr<State> s_;
};

// Reads a calls file.
base::Result<std::vector<Call>> ReadCalls(const std::string& path);

}  // namespace vantrel::fakedaemon
