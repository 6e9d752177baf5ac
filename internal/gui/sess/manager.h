// The session table of one session server: opens sessions on pseudo-terminals, numbers them,
// finds, lists and closes them, keeps the app windows' layout text, and tells every subscribed
// window connection when a session was born, changed or is gone. A slow subscriber loses notices;
// it never holds up a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/gui/pty/pty.h"
#include "internal/gui/sess/handoff.h"
#include "internal/gui/sess/records.h"
#include "internal/gui/sess/session.h"

namespace vantrel::sess {

// A guest asked to watch a session that is not offered to guests.
VANTREL_SENTINEL(kErrNotShared, "that session is not being shown right now");

// Raw log bytes per scroll-back page when the manager's ScrollChunk is unset.
inline constexpr int64_t kDefaultScrollChunk = 256 << 10;
// Notices a subscriber's channel holds.
inline constexpr size_t kChangeQueue = 64;

struct Options {
  std::string cmd;  // the program; empty: the login shell
  std::vector<std::string> args;
  std::string dir;  // the starting folder; empty: the user's home folder
  int cols = 0;     // below 1: 80 columns and 24 rows
  int rows = 0;
  bool then_shell = false;  // cmd first, then the login shell (pty::Config)
};

// A session was born or changed (read the rest from the session), or is gone.
struct Change {
  std::string sid;
  bool gone = false;
  friend bool operator==(const Change&, const Change&) = default;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using StartFn = std::function<base::Result<std::shared_ptr<pty::Pty>>(const pty::Config&)>;
  using AdoptFn =
      std::function<base::Result<std::shared_ptr<pty::Pty>>(const pty::Ticket&, pid_t pid)>;
  // What the manager runs on: the clock of the foreground checks and the terminal starter. Tests
  // give a virtual clock and a stand-in terminal.
  struct Deps {
    base::Clock* clock = nullptr;  // null: the real clock
    StartFn start;                 // empty: pty::Start
    AdoptFn adopt;                 // empty: pty::Adopt
  };

  static std::shared_ptr<Manager> New();
  static std::shared_ptr<Manager> New(Deps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The raw log limit of sessions opened from now on; 0 or less: kDefaultRawCap.
  void SetRawCap(int64_t cap) { raw_cap_.store(cap); }
  int64_t RawCap() const;
  // Raw log bytes per scroll-back page; 0 or less: kDefaultScrollChunk.
  void SetScrollChunk(int64_t chunk) { scroll_chunk_.store(chunk); }
  int64_t ScrollChunk() const;

  // Starts the program on a new terminal and enters its session as "s" and the next number. A
  // terminal that fails to start is returned as its error and uses up no number.
  base::Result<std::shared_ptr<Session>> Open(const Options& o);
  // Null for an unknown id.
  std::shared_ptr<Session> Get(std::string_view id) const;
  // Every session's summary, in no fixed order.
  std::vector<sess::Info> List() const;
  // Closes the session's terminal; it leaves the table when its reader ends.
  // Error: "sess: %q 를 모른다" for an unknown id.
  base::Error Close(std::string_view id);
  // Closes only a shell with no program in front: whether it closed, and the close's error.
  std::pair<bool, base::Error> CloseIfIdle(std::string_view id);
  // Closes every session's terminal (at shutdown).
  void CloseAll();

  // Hands every session over, in ascending order of the id text: releases its terminal, waits
  // for its reader to end, and records it. The tickets are in the order of the table's sessions;
  // after an error both hold what was handed over before it, and the sessions from the failing
  // one on stay here, running. Errors: "sess: %s 의 pty 는 넘길 수 없다", "sess: %s 를 못
  // 놓았다: %w".
  std::tuple<Handoff, std::vector<pty::Ticket>, base::Error> Handover();
  // A manager with the table's sessions stood up on their tickets; none, with "sess: 넘긴 표의
  // 모양 %d 를 모른다(이 판은 %d)", for a table of another version. A session that cannot stand
  // up costs only itself (its ticket is closed): the manager then comes with "sess: 다시 못 세운
  // 세션 %d 개: %v".
  static std::pair<std::shared_ptr<Manager>, base::Error> Resume(
      const Handoff& table, const std::vector<pty::Ticket>& tickets, Deps deps);
  static std::pair<std::shared_ptr<Manager>, base::Error> Resume(
      const Handoff& table, const std::vector<pty::Ticket>& tickets) {
    return Resume(table, tickets, Deps{});
  }
  // Stands the table's sessions up in this manager, beside those it still has (the take-back
  // after a hand-over that stopped part way). The errors as for Resume.
  base::Error ResumeInto(const Handoff& table, const std::vector<pty::Ticket>& tickets);

  std::string Layout() const;
  void SetLayout(std::string layout);

  struct Subscription {
    std::shared_ptr<base::Chan<Change>> changes;  // kChangeQueue deep
    std::function<void()> cancel;                 // closes the channel; later calls do nothing
  };
  Subscription Changes();

 private:
  friend class Session;
  struct Private {};

 public:
  Manager(Private, Deps deps);

 private:
  // Never waits: a full subscriber loses the notice. Subscribers and notices dropped.
  std::pair<int, int> EmitLocked(const std::string& sid, bool gone);
  // "born" or "renamed".
  void Tell(const std::string& sid, bool gone, std::string_view reason);
  // The session's reader ended.
  void Remove(const std::string& id);
  base::Error ResumeOne(const pty::Ticket& ticket, const HandoffSession& rec);

  base::Clock& clock_;
  const StartFn start_;
  const AdoptFn adopt_;
  std::atomic<int64_t> raw_cap_{0};
  std::atomic<int64_t> scroll_chunk_{0};

  // The manager lock, last in the order: a view's lock, a session's lock, then this. Nothing is
  // called on a session or a terminal while it is held.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> by_id_;
  int64_t seq_ = 0;  // the last number given out; only grows
  std::map<int64_t, std::shared_ptr<base::Chan<Change>>> subs_;
  int64_t sub_seq_ = 0;
  std::string layout_;
};

}  // namespace vantrel::sess
