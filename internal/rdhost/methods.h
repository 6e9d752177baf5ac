// The remote desktop host's side of the session link: the methods a viewer calls (watch, stop,
// view, keyframe, input, clip, listen, unlisten, probe, clock, quit), the pushes it receives, one
// handler per connection keeping what that viewer started, and the clipboard relay that passes
// plain text between this machine's clipboard and the viewers.
//
// Lock order: a handler's mu is taken while a watch or listen starts (which may open the lane)
// and while its watch and listen are read or swapped, never while waiting for one to end, since
// their end callbacks take it. The relay's viewers_mu is taken before a handler's mu, briefly,
// and nothing is pushed under either. held_mu is taken alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "internal/cliptext/cliptext.h"
#include "internal/rddesk/rddesk.h"
#include "internal/rdhost/rdhost.h"
#include "internal/rdinput/rdinput.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::rdhost {

// The longest probe, in seconds, and the input problems logged per connection.
inline constexpr int probeMaxSecs = 60;
inline constexpr int inputLogMax = 5;

// A session-link message from a viewer is at most this long; a longer one ends its connection.
// Room for the largest clipboard text (1 MiB) even when escaping makes it six times as long.
inline constexpr size_t kMaxViewerMessage = size_t{8} << 20;

// The clipboard as the relay uses it: a write of a viewer's text. It is had by starting a
// watcher with the relay's change callback.
using ClipWrite = std::function<base::Error(std::string_view text)>;
using ClipStart = std::function<base::Result<ClipWrite>(cliptext::Watcher::OnChange on_change)>;
// A clipboard-text watcher on the X display (empty: $DISPLAY), kept for the process's life.
ClipStart WatcherClip(std::string display = "");

struct MethodsOptions {
  std::shared_ptr<Host> host;  // required
  // A connection's injector; null: the process-wide input desktop and XTest sender.
  std::function<std::unique_ptr<rdinput::Injector>()> new_injector;
};

class ConnHandler;

class Methods : public std::enable_shared_from_this<Methods> {
 public:
  static std::shared_ptr<Methods> New(MethodsOptions o);

  // The handler of a new connection, entered into the relay's viewers. A connection that came
  // through the daemon's door splice (another device's viewer) may not stop the program.
  std::shared_ptr<sessrpc::Handler> NewHandler(sessrpc::PushFunc push, bool from_door);

  // Raised once, after the answer to the first rd.quit has gone out.
  const base::Signal& Asked() const { return asked_; }

  // Starts the clipboard relay once: without a clipboard nothing is pushed and rd.clip answers
  // that there is none. The desktop-change hook goes to desk.
  void StartClip(const ClipStart& start, rddesk::Desk& desk);

  // The relay's parts, as the watcher, the methods and the desk call them.
  void ClipChanged(const std::string& text);
  base::Error Clip(const std::vector<std::string>& params);
  void ClipDeskChanged(const std::string& desktop);

  Host& host() const { return *o_.host; }

 private:
  friend class ConnHandler;
  explicit Methods(MethodsOptions o) : o_(std::move(o)) {}
  void AddViewer(ConnHandler* h);
  void RemoveViewer(ConnHandler* h);
  // The push functions of the connections that watch now.
  std::vector<sessrpc::PushFunc> Watching();
  void Quit();

  const MethodsOptions o_;
  base::Signal asked_;
  std::once_flag ask_once_;

  std::mutex clip_mu_;  // guards clip_; set once
  ClipWrite clip_;
  std::mutex viewers_mu_;
  std::set<ConnHandler*> viewers_;  // guarded by viewers_mu_
  std::mutex held_mu_;
  std::optional<std::string> held_;  // guarded by held_mu_
  // How many times the ordinary desktop came back (guarded by held_mu_): a viewer's write that
  // failed while it came back is tried again, since that return's notice found nothing held.
  uint64_t desk_returns_ = 0;
};

// The program's judgement of a connection's peer, from its SO_PEERCRED: whoever reaches the
// socket drives the screen, so only this user's programs and the daemon may. The daemon is its
// socket's owner (or root); its door streams are told apart from this user's own programs by the
// daemon's process id when both run as one user.
struct DaemonPeer {
  uid_t uid = 0;      // the daemon's user
  pid_t pid = 0;      // the daemon's process; 0: unknown
};
enum class PeerKind { kRefused, kLocal, kDoor };
PeerKind JudgePeer(const std::optional<base::net::PeerCred>& cred, uid_t self,
                   const std::optional<DaemonPeer>& daemon);

}  // namespace vantrel::rdhost
