// The status model: the one picture of the daemon that every front end draws (the command line,
// the terminal UIs, the tray, the app window, the MCP server and the door servers), as records
// and as the JSON they travel in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vantrel::screen {

// A device's tunnel status word. A text rather than an enum: a front end shows whatever word a
// daemon sends, a newer daemon's included.
using Status = std::string;

inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kLAN = "lan";
inline constexpr std::string_view kP2P = "p2p";
inline constexpr std::string_view kRelay = "relay";
inline constexpr std::string_view kHairpin = "hairpin";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kVPN = "vpn";

// "lan", "p2p", "relay" and "hairpin": a tunnel carries traffic on a proven path.
bool Connected(std::string_view status);
// The status in words, from the catalogue key "status." + status in lang (then English, then the
// key itself); empty for the empty status.
std::string Label(std::string_view status, std::string_view lang);
// "LAN" for lan and hairpin, "P2P", "RELAY"; empty for every other status.
std::string_view Tag(std::string_view status);

// The sign-in state.
inline constexpr std::string_view kAuthIn = "in";
inline constexpr std::string_view kAuthOut = "out";
inline constexpr std::string_view kAuthNoCloud = "no_cloud";

// One event of an attempt, rendered for people.
struct Line {
  base::Time at;
  std::string kind;  // the event kind, such as "ice.path.lan"
  std::string text;

  friend bool operator==(const Line&, const Line&) = default;
};

// One connection attempt to a peer.
struct Attempt {
  base::Time started;
  base::Time ended;     // zero while running
  std::string outcome;  // "running", "connected", "failed" or "superseded"
  Status status;        // the connected status of the path it reached, or empty
  std::string status_label;
  std::string problem;  // what failed it, as a sentence
  std::vector<Line> lines;

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// An attempt as a model holds it. An attempt that has ended never changes, so the models of
// successive snapshots share one copy of it, with its JSON written once ahead of them (see
// Prewrite); two are equal when their values are.
class SharedAttempt {
 public:
  // The time offset a prewritten text wrote a time with, to tell whether the local zone has
  // changed since.
  struct ZoneMark {
    base::Time at;
    int offset = 0;
  };

  SharedAttempt();
  // A model built or read here holds its attempts as they are.
  SharedAttempt(Attempt a);  // NOLINT(google-explicit-constructor)

  const Attempt& operator*() const { return node_->value; }
  const Attempt* operator->() const { return &node_->value; }

  // The attempt's JSON when it was written ahead, else empty; its times were written with the
  // zone offsets in marks, one per quarter hour that they fall in.
  const std::string& json() const { return node_->json; }
  const std::vector<ZoneMark>& marks() const { return node_->marks; }

  friend bool operator==(const SharedAttempt& x, const SharedAttempt& y) {
    return x.node_ == y.node_ || x.node_->value == y.node_->value;
  }

 private:
  struct Node {
    Attempt value;
    std::string json;
    std::vector<ZoneMark> marks;
  };
  explicit SharedAttempt(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend SharedAttempt Prewrite(Attempt a);

  std::shared_ptr<const Node> node_;
};

// The attempt with its JSON written now, for the many models that will carry it unchanged. A
// model writes the text as it stands unless the local zone has since changed an offset in it.
SharedAttempt Prewrite(Attempt a);

// One device of the account, as a row of every device list.
struct Device {
  std::string device_id;
  std::string name;
  std::string device_type;
  std::string fingerprint;
  bool self = false;
  std::string tag;
  bool online = false;
  std::vector<std::string> capabilities;  // written as null when empty
  std::string version;
  Status status;
  bool can_open = false;
  bool can_close = false;
  std::string status_label;
  std::string short_label;
  base::Time since;      // zero unless connected
  base::Time last_seen;  // zero when the directory gave none
  std::string local_addr;
  std::string remote_addr;
  bool path_quiet = false;
  bool path_dead = false;
  bool path_deadlocked = false;
  bool path_repairing = false;
  bool no_signaling = false;
  std::string last_problem;
  std::string files_url;
  std::vector<SharedAttempt> attempts;  // newest first

  // The status's tag when it has one, else the status label.
  std::string Short() const;
  // The mark of device lists: empty for this machine, "○" offline, "◎" online with a tunnel up
  // (a connected status or "vpn"), "●" online otherwise.
  std::string_view Mark() const;
  // The device offers itself as an exit (the exact capability word "EXIT").
  bool CanExit() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// A saved account.
struct Account {
  std::string email;
  std::string device_name;  // this device's name under that account

  friend bool operator==(const Account&, const Account&) = default;
};

struct Seat {
  std::string account_id;
  std::string name;
  std::string role;  // "admin" or "member"
  std::string kind;
  std::string tag;

  friend bool operator==(const Seat&, const Seat&) = default;
};

// A join request this account sent that is not answered yet.
struct PendingJoin {
  std::string account_id;
  std::string name;

  friend bool operator==(const PendingJoin&, const PendingJoin&) = default;
};

// The organisation state of the account in use.
struct Orgs {
  std::string current;  // account id of the account or organisation in use
  std::vector<Seat> seats;
  std::vector<PendingJoin> pending;
  int64_t requests = 0;  // join requests waiting, counted for the current organisation's admins
  std::string tag;       // the person's own tag

  friend bool operator==(const Orgs&, const Orgs&) = default;
};

// The offered release and the progress of its install.
struct Update {
  std::string version;  // offered
  std::string current;  // running here
  std::string state;    // "downloading", "installing", "failed" or empty
  std::string error;
  bool can_install = false;
  bool keeps_sessions = false;

  // One line for people: the failure with its error (cut to 63 code points and "…" when longer
  // than 64), the version and the step under way, or the offer.
  std::string Line(std::string_view lang) const;
  // Downloading or installing.
  bool Running() const;
  // An install may be started now.
  bool Pressable() const;
  // The catalogue key of what installing does to this machine's sessions.
  std::string_view DropsKey() const;

  friend bool operator==(const Update&, const Update&) = default;
};

// Errors longer than this many code points are cut in the update line.
inline constexpr size_t updateWhyMax = 64;

// The outcome of the latest Google sign-in flow for a further account.
struct GoogleEnd {
  uint64_t flow = 0;
  std::string result;  // "ok", "current", "name_taken" or "google_failed"
  std::string email;

  friend bool operator==(const GoogleEnd&, const GoogleEnd&) = default;
};

// The control server's account pages.
struct Web {
  std::string signup;
  std::string reset;

  friend bool operator==(const Web&, const Web&) = default;
};

struct Model {
  std::string auth;  // kAuthIn, kAuthOut or kAuthNoCloud
  std::string email;
  std::string lang;
  bool registered = false;
  std::string suggested_name;
  std::optional<screen::Web> web;
  std::string self_id;
  std::vector<Device> devices;
  std::vector<Account> accounts;
  std::optional<screen::Orgs> orgs;
  std::optional<screen::Update> update;
  std::optional<GoogleEnd> google;

  friend bool operator==(const Model&, const Model&) = default;
};

// The account pages of a control server: its address with spaces and trailing slashes trimmed,
// followed by "/signup/" and "/reset/"; none when nothing is left.
std::optional<Web> WebFor(std::string_view server_url);

// The model of a daemon that is not logged in: auth "out", the language, whether this device is
// registered, the name to suggest (only when it is not), and this device's row as its one
// device. The caller sets web.
Model LoggedOut(bool registered, std::string_view suggested_name, std::string_view lang,
                const Device& row);

// The row marked as this machine: self and online set, the status and its labels cleared.
Device selfRow(std::string_view lang, Device row);

// --- JSON ---------------------------------------------------------------------------------------
//
// Keys in the order above; the omitted members are those of the model's documentation. Times are
// RFC 3339 in the local zone with the fraction trimmed.

// The members of a model, into an object the caller has begun (the web API adds its own after
// them).
void WriteModelMembers(base::json::Writer& w, const Model& m);
// The model as one object.
void WriteModel(base::json::Writer& w, const Model& m);
base::Result<std::string> Marshal(const Model& m);

// Reads a model as front ends receive it: members in any order, names matched as a Go decoder
// matches them, unknown members ignored, absent or null members left as they are. A member of
// the wrong kind, or a time that does not parse, is an error. The zero time a Go writer sends
// ("0001-01-01T00:00:00Z") reads as the zero time.
base::Error DecodeModel(const base::json::OrderedJson& doc, Model* out);
base::Result<Model> ParseModel(std::string_view text);

}  // namespace vantrel::screen
