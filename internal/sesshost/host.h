// The session server's host: turns each connection of the session link into one window, answers
// its requests through one method table (the guests' watch-only subset on the ".guest" socket),
// and pushes screen frames, session changes and clipboard texts to every window that watches.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/gui/sess/manager.h"
#include "internal/gui/sess/records.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::sesshost {

// The pause between a view's wake-up and its snapshot: bursts of output fold into one frame.
inline constexpr base::Duration kFrameFloor = std::chrono::milliseconds(16);
// How long a hidden cursor stays drawn at its last place.
inline constexpr base::Duration kCursorHold = std::chrono::milliseconds(500);
// How long the restart notice waits for any one window that does not read its socket.
inline constexpr base::Duration kRestartingWait = std::chrono::seconds(3);

VANTREL_SENTINEL(kErrGuest, "this connection may only watch sessions that are being shown");
// Why a request still running ends when its window's link is closed by the server (a stop or
// an upgrade): its answer has nowhere to go.
VANTREL_SENTINEL(kErrLinkClosing, "the session server closed this window's link");

// The last cursor a window saw, so that a program hiding the cursor while it redraws does not
// make it blink.
struct CursorPin {
  bool has = false;
  int x = 0;
  int y = 0;
  int cols = 0;
  int rows = 0;
  bool alt = false;
  std::optional<base::Time> since;  // first seen hidden
  bool gave_up = false;

  // Adjusts the frame about to be pushed; gives the moment of the next snapshot when the cursor
  // is held.
  std::optional<base::Time> Apply(sess::Frame& f, base::Time now);
};

class Conn;
class Jobs;

// What a host runs on; tests give a virtual clock and a fixed build stamp.
struct HostDeps {
  base::Clock* clock = nullptr;        // null: the real clock
  std::function<std::string()> build;  // empty: the running executable's stamp
  // Takes an awake hold for a job and gives its release; empty: logind's idle inhibitor.
  std::function<std::function<void()>()> hold_awake;
};

class Host : public std::enable_shared_from_this<Host> {
  struct Private {};

 public:
  // Sends a letter to a mailbox on a device (end-of-job notices).
  using LetterFn = std::function<base::Error(const base::Context&, const std::string& device,
                                             const std::string& box, const std::string& text)>;
  using Deps = HostDeps;

  static std::shared_ptr<Host> NewWith(std::shared_ptr<sess::Manager> m, Deps deps = HostDeps());
  Host(Private, std::shared_ptr<sess::Manager> m, Deps deps);
  // Stops following detached jobs: they run on, but get no exit file or letter from here.
  ~Host();
  // At the end of the program, once the link servers have stopped: stops following detached
  // jobs and waits for every task the host started (the windows' pumps and notices, which end
  // with their windows). Later calls do nothing more.
  void Stop();

  // The handlers of the main and the guest socket's connections.
  std::shared_ptr<sessrpc::Handler> NewHandler(sessrpc::PushFunc push);
  std::shared_ptr<sessrpc::Handler> NewGuestHandler(sessrpc::PushFunc push);

  // Raised once, by the first "sess.quit".
  const base::Signal& Asked() const { return asked_; }
  // Paths of a new build to re-execute into; room for one.
  const std::shared_ptr<base::Chan<std::string>>& Reexec() const { return reexec_; }

  // Closes every session.
  void CloseAll();
  // Takes over another session table (after an upgrade that did not happen).
  void Adopt(std::shared_ptr<sess::Manager> m);
  std::shared_ptr<sess::Manager> Manager() const { return m_.load(); }
  // Tells every window that the server restarts into a new build; gives how many there were. A
  // window that does not read its socket is waited for at most kRestartingWait, all side by side.
  int SayRestarting();

  void SetLetter(LetterFn fn);
  LetterFn Letter() const;
  // What follows detached jobs and watches.
  const std::shared_ptr<Jobs>& Followers() const { return jobs_; }

  base::Clock& Clock() const { return clock_; }
  std::string Build() const;

 private:
  friend class Conn;
  std::shared_ptr<sessrpc::Handler> Attach(sessrpc::PushFunc push, bool guest);
  // Starts a task of the host's own, kept so that Stop can wait for it.
  void Spawn(std::string name, std::function<void()> fn);
  void Detach(const std::shared_ptr<Conn>& c);
  void AskQuit() { asked_.Raise(); }

  base::Clock& clock_;
  const std::function<std::string()> build_;
  base::AtomicSharedPtr<sess::Manager> m_;
  base::Signal asked_;
  const std::shared_ptr<base::Chan<std::string>> reexec_ =
      std::make_shared<base::Chan<std::string>>(1);

  const std::shared_ptr<Jobs> jobs_;

  mutable std::mutex letter_mu_;
  LetterFn letter_;  // guarded by letter_mu_

  std::mutex conns_mu_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;  // guarded by conns_mu_

  std::mutex tasks_mu_;
  std::vector<base::TaskHandle> tasks_;  // guarded by tasks_mu_: the unfinished of Spawn's
};

// The session number of an id ("s12" gives 12); 0 when it does not read as one.
int64_t SeqOf(std::string_view sid);

}  // namespace vantrel::sesshost
