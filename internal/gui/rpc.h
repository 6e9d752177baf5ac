// The page bridge: the page calls window.vantrel(method, ...args) and gets a promise; the program
// runs the method on a task of its own (the window thread for the few that must, the window's
// ordered input lane for session input) and settles the promise with a script run in the page.
// Events reach the page the same way, as scripts queued per window and run on the window thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "internal/daemon/client/client.h"

namespace vantrel::gui {

VANTREL_SENTINEL(ErrNoWindow, "gui: 이 플랫폼에는 아직 창 층이 없다");

// The device by which the page's calls mean this machine.
inline constexpr std::string_view kLocalDevice = "local";

// One call from the page: {"id", "method", "params"}; the params stay raw JSON until a method
// reads them.
struct rpcRequest {
  int64_t ID = 0;
  std::string Method;
  std::vector<std::string> Params;
};
// The request in the text, or an error when it is not strict JSON of that shape (a raw control
// character inside a string is not JSON).
base::Result<rpcRequest> decodeRequest(std::string_view text);
// The method of the text; empty when it does not decode.
std::string methodOf(std::string_view text);

// One param read as Go decodes a JSON value into a string, a bool or an int64: null leaves the
// zero value; another kind is an UnmarshalTypeError ("json: cannot unmarshal number into Go
// value of type string").
base::Result<std::string> stringParam(std::string_view raw);
base::Result<bool> boolParam(std::string_view raw);
base::Result<int64_t> intParam(std::string_view raw);
// A list of strings the same way: null gives an empty list; any other kind, or an element that
// is not a string, fails.
base::Result<std::vector<std::string>> stringsParam(std::string_view raw);

// What a method answers: JSON text (already encoded), checked and compacted on its way into the
// page. "null" for none.
using rpcAnswer = base::Result<std::string>;

// What a method receives of the window that called it. Hooks the window lacks are empty.
struct rpcWin {
  uint64_t Handle = 0;
  std::string Query;
  std::function<void()> NewWindow;
  std::function<void(const std::string& peer)> OpenDiag;
  // Opens the console window with a token (none: brings it to the front).
  std::function<void(const std::optional<client::ConsoleToken>& token)> OpenConsole;
  std::function<bool()> ConsoleUp;
  std::function<base::Error(const std::string& op, const std::string& arg)> Overlay;
  std::function<void(const std::string& name, const std::string& payload_json)> Push;
  // Runs a drag of this machine's files out of the window (shift: a move is allowed); the
  // result. Window-thread methods only.
  std::function<base::Result<std::string>(const std::vector<std::string>& paths, bool shift)> Drag;
  std::shared_ptr<base::Signal> Done;
};

using rpcHandler = std::function<rpcAnswer(const rpcWin&, const std::vector<std::string>&)>;
// Does the part of a call whose order matters and returns at once; the wait function, run on
// another task, gives the answer.
using waitFunc = std::function<rpcAnswer()>;
using startHandler =
    std::function<base::Result<waitFunc>(const rpcWin&, const std::vector<std::string>&)>;

// One area's methods, merged into the process's table at start.
using methodArea = std::vector<std::pair<std::string, rpcHandler>>;

// The process's method tables, complete before the first window opens and read without locks
// afterwards.
struct methodTables {
  std::map<std::string, rpcHandler, std::less<>> rpcMethods;
  std::map<std::string, startHandler, std::less<>> rpcOrdered;
  std::set<std::string, std::less<>> uiThreadMethods;
};
// Merges the areas in order into the tables; the first name met twice is the error
// "rpc: 메서드 이름이 겹친다 — NAME".
base::Error mergeAreas(methodTables& t, const std::vector<methodArea>& areas);
// The process's tables (empty until installTables).
const methodTables& tables();
// Builds the process's tables from the areas; a repeated name ends the program with its text.
void installTables(const std::vector<methodArea>& areas,
                   std::vector<std::pair<std::string, startHandler>> ordered,
                   std::set<std::string, std::less<>> ui_thread);

// The answer scripts: window.__vlResolve(id, json) and window.__vlReject(id, "text").
std::string rpcResolve(int64_t id, std::string_view result_json);
std::string rpcReject(int64_t id, const base::Error& err);
// Encodes a method's answer for the page: the success script, or the failure script for the
// handler's error or for an answer that is not JSON.
std::string answerScript(int64_t id, const rpcAnswer& answer);
// The page event script: window.__vlEvent&&window.__vlEvent(name, payload[, device]). A payload
// that is not JSON is replaced by the string "(답을 JSON 으로 못 만들었다)".
std::string eventJS(std::string_view name, std::string_view payload_json,
                    std::string_view device = {});

// Runs one call through the process's method table: the answer script, or empty when the text is
// not a call (does not decode, or id 0).
std::string dispatch(std::string_view text, const rpcWin& win, const methodTables& t = tables());

// A window's script queue: scripts waiting to run in its page, first in first out.
class rpcQueue {
 public:
  void push(std::string script);
  std::vector<std::string> drain();

 private:
  std::mutex mu_;
  std::vector<std::string> out_;  // guarded by mu_
};

// A window's ordered input lane: functions run one at a time in the order they came, on at most
// one task.
class inputLane : public std::enable_shared_from_this<inputLane> {
 public:
  void run(std::function<void()> fn);

 private:
  void drain();
  std::mutex mu_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  bool running_ = false;                  // guarded by mu_
};

// Queues an ordered call on the lane; false when the text is not one (then nothing is queued).
// reply receives the answer script, from the lane or from the task that awaits the answer.
bool dispatchOrdered(std::string_view text, const std::shared_ptr<inputLane>& lane,
                     std::function<void(std::string)> reply, const rpcWin& win,
                     const methodTables& t = tables());

// The line that the log gets for a script holding NUL bytes, or nothing for a sound script.
std::optional<std::string> nulReport(std::string_view script);

// The message as a log line may quote it: the params of the password-bearing methods and every
// member named like a password are replaced by "(가림)".
std::string redactForLog(std::string_view text);

// The script put at the start of every top-level document of a window: window.vantrel,
// __vlResolve, __vlReject, vantrelDropPaths, and vantrelBridge last. Each message it posts
// starts with the secret and a line feed, which only this script (in its closure) knows.
std::string bridgeScript(std::string_view secret);
// A fresh secret: 32 hexadecimal digits from the kernel's random source.
std::string newSecret();
// The message after the secret line, when the text starts with this secret; nothing otherwise.
std::optional<std::string_view> unseal(std::string_view text, std::string_view secret);

}  // namespace vantrel::gui
