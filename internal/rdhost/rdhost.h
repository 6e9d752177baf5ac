// The remote desktop host's streaming: watches (the screen for one viewer, cut into pieces and
// paced onto the lane), listens (the sound for one viewer, as audio units), and the one outbound
// lane of the process that both write to, each lane frame starting with the viewer's token.
//
// A Host holds the process-wide state: the daemon's socket, the shared lane and its locks, the
// capture sources, the clock every timing rule runs on, and the log. The program's methods start
// and steer watches and listens through it and turn their callbacks into pushes.
//
// Lock order: a session's mu is never held while calling out (callbacks, the lane, the log); the
// host's lane_mu (held while a lane is opened) and lane_wmu (held for whole lane frames) are never
// held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "internal/rdcap/capture.h"

namespace vantrel::rdhost {

// Watches.
inline constexpr int watchMaxSecs = 3600;
inline constexpr uint32_t stampEvery = 30;
inline constexpr size_t cursorQueue = 8;
// The sender.
inline constexpr size_t watchQueue = 16;
inline constexpr base::Duration holdAfter = std::chrono::seconds(1);
inline constexpr int dropLogMax = 50;
inline constexpr int paceFactor = 3;
inline constexpr int paceBurst = 16384;
// Listens.
inline constexpr size_t listenQueue = 64;
inline constexpr base::Duration listenMax = std::chrono::hours(24);
// How long opening the shared lane may take.
inline constexpr base::Duration laneOpenLimit = std::chrono::seconds(3);
// A lane token is 32 lower-case hex characters.
inline constexpr size_t kTokenLen = 32;

// What a viewer asks for is held to these before anything is made from it: the bit rate to the
// most an H.264 level allows (level 5.2, 240 Mbit/s), the frame rate to what a screen refreshes
// at, the box to the largest X screen side.
inline constexpr int64_t kMaxKbps = 240000;
inline constexpr int64_t kMaxFPS = 240;
inline constexpr int64_t kMaxBox = 32767;

// Whether s is a lane token.
bool ValidToken(std::string_view s);

// --- Records -------------------------------------------------------------------------------------

struct WatchParams {
  std::string lane;
  int64_t secs = 0;  // 1..3600; anything else is 3600
  int64_t fps = 0;   // 0: the capture's default
  int64_t kbps = 0;  // below 1: 8000
  int64_t bw = 0;    // the viewer's box; 0: none
  int64_t bh = 0;
  bool stamps = false;
};

// The capture's statistics, then the sender's counts.
struct WatchResult {
  rdcap::Stats stats;
  int64_t KeyAsked = 0;
  int64_t FramesSent = 0;
  int64_t FramesDropped = 0;
  int64_t DropRuns = 0;
  int64_t PiecesSent = 0;
  int64_t BytesSent = 0;  // piece bytes, headers included, tokens not
  int64_t Holds = 0;
  int64_t KeyBytesMax = 0;
  int64_t KeyBytesSum = 0;
  int64_t DeltaBytesMax = 0;
  int64_t DeltaBytesSum = 0;
  std::string SendErr;
  std::string Err;
};
// One flat object: every member of the statistics, then the counts; SendErr and Err left out
// when empty.
base::Result<std::string> MarshalWatchResult(const WatchResult& r);

struct ListenResult {
  rdcap::AudioStats stats;
  int64_t Sent = 0;
  int64_t Dropped = 0;
  std::string SendErr;
  std::string Err;
};
base::Result<std::string> MarshalListenResult(const ListenResult& r);

// A pointer push: v always; id, png (Base64), hx, hy and s left out when empty or zero.
struct CursorMsg {
  bool v = false;
  std::string id;
  std::vector<uint8_t> png;
  int hx = 0;
  int hy = 0;
  double s = 0;
};
base::Result<std::string> MarshalCursor(const CursorMsg& m);

struct SizeMsg {
  int w = 0, h = 0, ow = 0, oh = 0;
};
base::Result<std::string> MarshalSize(const SizeMsg& m);

struct Stamp {
  uint32_t seq = 0;
  int64_t cap = 0;  // Unix nanoseconds of the host's clock
};
base::Result<std::string> MarshalStamp(const Stamp& s);

// --- Watches and listens ------------------------------------------------------------------------

// What a watch tells its connection; each may be empty. end runs once, on the capture task, when
// the watch has ended; stamp on the sender task; pointer on the cursor pump; size on the capture
// thread, once a capture run.
struct WatchCallbacks {
  std::function<void(const WatchResult&)> end;
  std::function<void(const Stamp&)> stamp;
  std::function<void(const CursorMsg&)> pointer;
  std::function<void(const SizeMsg&)> size;
};

class Host;

// One running watch.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Asks for a keyframe; requests the capture has not taken yet merge into one.
  void Keyframe();
  // Hands the capture a view, replacing one it has not taken yet.
  void SetView(rdcap::View v);
  // Ends the watch, waits for it and gives its result.
  WatchResult Stop();
  const base::Signal& Done() const { return done_; }

  struct Private;
  Session(std::shared_ptr<Host> host, std::unique_ptr<Private> p);
  ~Session();

 private:
  friend class Host;
  void CaptureTask();
  void SenderTask();
  void CursorPump();
  void OnFrame(rdcap::Frame&& f);
  // The capture's hold option, asked every turn.
  bool Held();
  void EndHold();

  std::shared_ptr<Host> host_;
  std::unique_ptr<Private> p_;
  base::Signal done_;
};

struct ListenParams {
  std::string lane;
  int64_t kbps = 0;
};

struct ListenCallbacks {
  std::function<void(const rdcap::AudioFormat&)> format;
  std::function<void(const ListenResult&)> end;
};

// One running listen.
class Listening : public std::enable_shared_from_this<Listening> {
 public:
  ListenResult Stop();
  const base::Signal& Done() const { return done_; }

  struct Private;
  Listening(std::shared_ptr<Host> host, std::unique_ptr<Private> p);
  ~Listening();

 private:
  friend class Host;
  void CaptureTask();
  void SenderTask();

  std::shared_ptr<Host> host_;
  std::unique_ptr<Private> p_;
  base::Signal done_;
};

// --- The host -----------------------------------------------------------------------------------

struct Options {
  base::Clock* clock = nullptr;                 // null: the real clock
  std::string daemon_path;                      // may be set later; empty: no lane can be opened
  std::shared_ptr<rdcap::ScreenSource> screen;  // required
  std::shared_ptr<rdcap::AudioSource> audio;    // required
  std::shared_ptr<const base::Logger> log;      // null: no log lines
  std::function<double()> screen_scale;         // null: ScreenScale
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static base::Result<std::shared_ptr<Host>> New(Options o);

  // The daemon socket registration worked out; lanes are asked for on it.
  void SetDaemonPath(std::string path);

  // Starts a watch: a bad token or a lane that cannot be had fails it, and then nothing runs.
  base::Result<std::shared_ptr<Session>> StartWatch(const WatchParams& p, WatchCallbacks cb);
  base::Result<std::shared_ptr<Listening>> StartListen(const ListenParams& p, ListenCallbacks cb);

  // The shared outbound lane, opened on first use within laneOpenLimit; concurrent callers wait
  // for one open.
  base::Result<std::shared_ptr<base::net::Conn>> LaneConn();
  // Writes whole lane frames (as AppendLaneFrame makes them) under the lane's write lock.
  base::Error LaneWrite(const std::shared_ptr<base::net::Conn>& c, std::span<const uint8_t> frames);
  // Forgets the shared lane when it is c, and closes c.
  void DropLaneConn(const std::shared_ptr<base::net::Conn>& c);

  base::Clock& clock() const { return *clock_; }
  template <typename... A>
  void Logf(std::string_view format, const A&... args) const {
    if (o_.log) o_.log->Infof(format, args...);
  }
  const Options& options() const { return o_; }

 private:
  explicit Host(Options o);

  Options o_;
  base::Clock* clock_;
  std::mutex lane_mu_;  // laneMu: guards lane_out_ and daemon_path_, held while a lane opens
  std::shared_ptr<base::net::Conn> lane_out_;
  std::string daemon_path_;
  std::mutex lane_wmu_;  // laneWMu: held for the whole of one write of lane frames
};

// Appends one lane frame to buf: its 2-byte length, the token, and room for n bytes, where the
// returned pointer points. Null (buf unchanged) when the frame would pass the lane's most.
uint8_t* AppendLaneFrame(std::vector<uint8_t>& buf, std::string_view token, size_t n);

// The display scale of this machine's screen, for pointer images: the X resources' Xft.dpi
// over 96, and 1 where there is no display or no such setting.
double ScreenScale();

}  // namespace vantrel::rdhost
