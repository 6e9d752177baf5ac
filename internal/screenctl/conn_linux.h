// The package's X display connection: opened at first use and again after the server went
// away, used under one lock, with the errors of its requests gathered per call.
#pragma once

#include <poll.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/rdinput/xerrors.h"
#include "internal/screenctl/screenctl.h"

// Xlib's macros (Bool, Status, None) collide with other headers' names, so it comes last. Its
// Window type is spelt XID here, apart from the package's own Window.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace vantrel::screenctl {

// An X protocol error of one of our requests.
class XError final : public base::ErrorNode {
 public:
  XError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  std::string TypeName() const override { return "*screenctl.XError"; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

// Whether err is the server's word that a window does not exist.
bool IsBadWindow(const base::Error& err);
// "there is no window %d any more (it closed); list the windows again"
base::Error Vanished(uint64_t handle);

struct Atoms {
  Atom client_list_stacking, client_list, net_wm_name, utf8_string, net_wm_desktop,
      current_desktop, frame_extents, net_wm_state, state_hidden, state_sticky, net_wm_pid,
      active_window, wm_state, moveresize_window, close_window, wm_protocols, net_wm_ping;
};

// A rectangle in root-window pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

class Conn : public rdinput::xerrors::Sink, public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(std::string display) : display_(std::move(display)) {}
  ~Conn() override;

  // The display under the connection's lock, live and connected.
  class Use {
   public:
    Display* dpy() const { return conn_->dpy_; }
    XID root() const { return DefaultRootWindow(conn_->dpy_); }
    const Atoms& atoms() const { return conn_->atoms_; }
    Conn& conn() const { return *conn_; }

    // Forgets the errors so far; Check then reports only those of later requests.
    void Mark();
    // Waits for the server to take every request sent so far; the first error since Mark, as
    // "<doing>: <X error text>", or the lost connection (after which every call on the display
    // does nothing until the next Acquire connects afresh).
    base::Error Check(std::string_view doing);
    // The same without the round trip, for calls that waited for a reply themselves.
    base::Error Errors(std::string_view doing);

    // A 32-bit property (CARDINAL, WINDOW, ATOM...) as its values; nullopt when it is absent or
    // cannot be read.
    std::optional<std::vector<unsigned long>> Longs(XID w, Atom prop, Atom type);
    // An 8-bit property as its bytes; nullopt when absent.
    std::optional<std::string> Bytes(XID w, Atom prop, Atom type);

    // The client window's area in root pixels.
    base::Result<Rect> ClientRect(XID w);
    // The visible frame: the client area widened by _NET_FRAME_EXTENTS.
    base::Result<Rect> Frame(XID w);
    bool Hidden(XID w);
    uint64_t Active();

    // Reads the events that have come in, keeping the answers to our pings.
    void DrainEvents();

   private:
    friend class Conn;
    explicit Use(Conn* conn, std::unique_lock<std::mutex> lock)
        : conn_(conn), lock_(std::move(lock)) {}
    Conn* conn_;
    std::unique_lock<std::mutex> lock_;
  };

  base::Result<Use> Acquire();

  // X protocol errors and the lost connection, from Xlib's handlers; called on the thread that
  // holds the lock.
  void OnXError(unsigned long serial, int error_code, int request_code,
                const std::string& text) override;
  void OnXLost() override { lost_ = true; }

  // A _NET_WM_PING round trip to w, or, when w does not take pings, a round trip to the server;
  // waits until the deadline on clock. Errors: the window went away or did not answer in time.
  base::Error RoundTrip(uint64_t w, base::Clock& clock, base::Time deadline,
                        const base::Context& ctx = base::Background());

  // Windows this connection keeps redirected off screen, so that each has a picture of its own.
  std::set<XID>& redirected() { return redirected_; }

  // The shared-memory image of the last full-screen capture, kept for the next one.
  struct ShmImage {
    ~ShmImage();
    XImage* image = nullptr;
    void* info = nullptr;  // the XShmSegmentInfo
    bool attached = false;
    Display* dpy = nullptr;
  };
  std::unique_ptr<ShmImage>& shm() { return shm_; }
  bool& shm_broken() { return shm_broken_; }

 private:
  bool LiveLocked();
  base::Error ConnectLocked();
  void DisconnectLocked();

  std::string display_;
  std::mutex mu_;  // one user of the display at a time; guards everything below
  Display* dpy_ = nullptr;
  std::string shown_;  // the display's name as Xlib resolved it
  bool lost_ = false;
  Atoms atoms_{};
  unsigned long mark_ = 0;
  std::vector<std::pair<unsigned long, std::string>> errors_;  // serial, "text"
  std::vector<int> error_codes_;
  std::set<std::pair<XID, long>> pongs_;  // answered pings: window, stamp
  long ping_stamp_ = 0;
  std::set<XID> redirected_;
  std::unique_ptr<ShmImage> shm_;
  bool shm_broken_ = false;
};

}  // namespace vantrel::screenctl
