// Session links: one per app window and device, joining the window to the session server of this
// machine (its local socket, redialled every 200 ms while it is away) or of another device (the
// door "sess" through the daemon, dialled once per need). A link carries the window's sess.*
// calls and brings the server's session pushes into the page as events that name the device; a
// server that announces its restart is given 20 s to come back before the page hears of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/gui/rpc.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::gui {

// Between two dials of the local link.
inline constexpr base::Duration kLocalRedial = std::chrono::milliseconds(200);
// How long a server that announced its restart has to come back, and the pauses between dials
// meanwhile (doubled from the first up to the last).
inline constexpr base::Duration kComeback = std::chrono::seconds(20);
inline constexpr base::Duration kComebackFirst = std::chrono::milliseconds(250);
inline constexpr base::Duration kComebackMost = std::chrono::seconds(2);
// How long a call waits for the local link to be up.
inline constexpr base::Duration kLocalWait = std::chrono::seconds(3);
// The push with which a session server announces that a new build takes over.
inline constexpr std::string_view kRestartingPush = "sess.restarting";

VANTREL_SENTINEL(errNoSessServer, "세션 서버 실행이 필요합니다 — 그 PC 에 로그인해 주세요");
VANTREL_SENTINEL(errWindowClosing, "창이 닫히는 중이다");

// The payload of the page event sessLink.
struct sessLinkUp {
  bool Up = false;
  std::string Why;  // died, lost or noserver; empty while up
  bool Again = false;
};
std::string sessLinkJSON(const sessLinkUp& e);

// Whether a server's push may reach the page: the session pushes only (sess, sessInfo, sessGone,
// sessClip). Any other name, above all from another device, could raise the page's dialogs or
// speak for the daemon.
bool pagePush(std::string_view name);

// The window's event function: event name, payload (JSON), device.
using linkPush =
    std::function<void(const std::string& name, const std::string& payload, const std::string& dev)>;
using linkDial = std::function<base::Result<std::shared_ptr<sessrpc::Client>>()>;

struct linkKey {
  uint64_t win = 0;
  std::string dev;
  auto operator<=>(const linkKey&) const = default;
};

// One window's link to one device.
class sessLink : public std::enable_shared_from_this<sessLink> {
 public:
  sessLink(linkKey key, linkPush push, std::shared_ptr<base::Signal> done, bool local);

  // The link's task: dials, reads pushes, redials, until it gives up or the window ends.
  void run(const std::string& desc, std::optional<base::Duration> redial, const linkDial& dial);
  // The client, waiting as long as the link's kind allows; else why it cannot be had.
  base::Result<std::shared_ptr<sessrpc::Client>> client();
  // Why the link is down, in the words the page shows.
  base::Error downReason();
  // A plain forwarded call: the server's raw JSON answer or its refusal.
  rpcAnswer call(std::string_view method, const std::vector<std::string>& params);

  bool set(std::shared_ptr<sessrpc::Client> cli);
  void clear();
  void noteDown(const base::Error& err);

  const std::string& dev() const { return key_.dev; }
  bool local() const { return local_; }
  const std::shared_ptr<base::Signal>& done() const { return done_; }
  const std::shared_ptr<base::Signal>& gaveUp() const { return gaveUp_; }

 private:
  void event(const sessLinkUp& e);
  // Waits before the next dial; false when the link is to stop.
  bool pause(std::optional<base::Duration> redial, std::optional<base::Time>& comeback,
             base::Duration& step);

  const linkKey key_;
  const linkPush push_;
  const std::shared_ptr<base::Signal> done_;
  const bool local_;
  const std::shared_ptr<base::Signal> gaveUp_ = std::make_shared<base::Signal>();
  std::mutex mu_;
  std::shared_ptr<sessrpc::Client> cli_;                               // guarded by mu_
  bool logged_ = false;                                                // guarded by mu_
  bool everUp_ = false;                                                // guarded by mu_
  base::Error lastErr_;                                                // guarded by mu_
  std::shared_ptr<base::Signal> up_ = std::make_shared<base::Signal>();  // guarded by mu_
};

// A registered window's event function and done signal; nothing for a window that is not (or no
// longer) registered.
struct winHooks {
  linkPush push;
  std::shared_ptr<base::Signal> done;
};
std::optional<winHooks> windowOf(uint64_t win);
// Tests only: registers a window as the start of its events does, without its local link.
void registerWindowForTesting(uint64_t win, linkPush push, std::shared_ptr<base::Signal> done);

// Registers the window and starts its local link. Once per window, when its events start.
void startSessionLink(uint64_t win, linkPush push, std::shared_ptr<base::Signal> done);
// Starts a link to another device through the daemon's door "sess".
std::shared_ptr<sessLink> startRemoteLink(uint64_t win, const std::string& dev, linkPush push,
                                          std::shared_ptr<base::Signal> done);
// Enters a new link for the key (or gives the live one) and starts its task.
std::shared_ptr<sessLink> startLink(const linkKey& key, linkPush push,
                                    std::shared_ptr<base::Signal> done, const std::string& desc,
                                    std::optional<base::Duration> redial, linkDial dial);
// The window's link to the device, a remote one started when needed.
base::Result<std::shared_ptr<sessLink>> linkFor(uint64_t win, const std::string& dev);
// The link named by a call's first param (the device).
base::Result<std::shared_ptr<sessLink>> linkOfCall(std::string_view method,
                                                   const std::vector<std::string>& params,
                                                   const rpcWin& win);

// The forwarded session methods (plain handlers for all, start handlers for the ordered ones).
methodArea sessMethods();
std::vector<std::pair<std::string, startHandler>> sessOrderedMethods();

// Tests only: the clock of the links' pauses and waits (null: the real clock).
void setLinkClockForTesting(base::Clock* clock);
// Tests only: the links' tasks still running (their own, and those that wait for a window's end).
int linkTasksForTesting();

}  // namespace vantrel::gui
