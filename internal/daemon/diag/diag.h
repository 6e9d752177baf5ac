// The diagnostic record file, diag.jsonl in the state folder: one JSON object per line, each the
// record of one happening in the mesh (an ICE attempt, a path switch, a route's death, a tunnel's
// end, a capacity measurement, an SCTP anomaly, a host event, a choked tunnel). Every record
// starts with the same head fields and goes on with the fields of its kind. Two devices exchange
// these records; the local web API serves them. The recorder also keeps the per-peer rings of
// sample points, which fill whether or not recording is on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "internal/daemon/event/event.h"
#include "internal/logfile/logfile.h"

namespace vantrel::diag {

// The record format's version: the `v` of every record written here.
inline constexpr int64_t Version = 1;

// The record kinds.
using Kind = std::string;
inline constexpr std::string_view KindICE = "ice";
inline constexpr std::string_view KindSwitch = "switch";
inline constexpr std::string_view KindDeath = "death";
inline constexpr std::string_view KindTunnel = "tunnel";
inline constexpr std::string_view KindCap = "cap";
inline constexpr std::string_view KindWire = "wire";
inline constexpr std::string_view KindHost = "host";
inline constexpr std::string_view KindChoke = "choke";

VANTREL_SENTINEL(ErrNewerFormat, "diag: record from a newer format");
VANTREL_SENTINEL(ErrNoAnswer, "diag: the other device did not answer");
VANTREL_SENTINEL(ErrProbeEmpty, "diag: nothing arrived during the test");
// A line longer than kMaxLine.
VANTREL_SENTINEL(ErrLineTooLong, "line too long");

// The file names inside the state folder.
inline constexpr std::string_view kFileName = "diag.jsonl";
// The longest line a reader takes, line feed included; the buffer starts at kFirstLineBuffer.
inline constexpr size_t kMaxLine = 4 * 1024 * 1024;
inline constexpr size_t kFirstLineBuffer = 64 * 1024;

// The common fields; a record line's first keys, in this order.
struct Head {
  int64_t v = 0;               // format version
  int64_t t = 0;               // time of writing, Unix milliseconds
  std::optional<int64_t> off;  // the writer's clock offset, ms, when its clock knew it
  std::optional<int64_t> rtt;  // and its round-trip time, ms
  std::string by;              // device id of the writer; always written, may be empty
  std::string peer;            // the device the record is about
  std::string peer_name;       // that device's name at the time
  Kind kind;
  std::string att;  // attempt id: the offerer's and the answerer's ICE ufrags joined by ':'
  std::string tun;  // tunnel id: the first attempt id of the connection

  // The head as a JSON object in key order, leaving out the absent and empty optional keys.
  base::Result<std::string> JSON() const;
};

// A record read back: its head, decoded, and the line's bytes.
struct Line {
  diag::Head head;
  std::string raw;
};

// Decodes the head fields of a record line, as a lenient decoder of a struct would: members
// may come in any order and under any letter case, unknown members are ignored, and a member of
// the wrong JSON kind is an error.
base::Result<Head> DecodeHead(std::string_view line);

// A record body: any value that encodes itself as one JSON object.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<std::string> JSON() const = 0;
};

// A body whose JSON text is already made.
class RawBody final : public Body {
 public:
  explicit RawBody(std::string json) : json_(std::move(json)) {}
  base::Result<std::string> JSON() const override { return json_; }

 private:
  std::string json_;
};

// Body of a "host" record.
struct HostBody final : Body {
  std::string what;    // the host word
  std::string detail;  // the event's detail; left out when empty
  base::Result<std::string> JSON() const override;
};

// Body of a "choke" record.
struct ChokeBody final : Body {
  std::string detail;  // the "tunnel.choked" event's detail; left out when empty
  base::Result<std::string> JSON() const override;
};

// The last host record taken: its word and when.
struct LastHost {
  std::string what;
  base::Time at{};
};

// One sample of a peer's connection, as the web API shows it too.
struct Point {
  int64_t t = 0;        // Unix milliseconds
  uint64_t rx = 0;      // mean bytes received per second over the point
  uint64_t tx = 0;      // mean bytes sent per second
  uint64_t rx_peak = 0;  // highest one-second receive rate within the point
  uint64_t tx_peak = 0;  // highest one-second send rate
  std::optional<double> rtt;  // selected pair's round-trip time, ms, when known
  uint64_t checks = 0;   // connectivity checks sent on the selected pair so far
  uint64_t answers = 0;  // their responses so far
  int64_t held = 0;      // most bytes waiting in the SCTP send queue within the point
  std::string path;      // the last path verdict ("lan", "hole_punch", "hairpin", "relay")
  std::string tun;       // the connection's tunnel id

  void WriteJSON(base::json::Writer& w) const;
  base::Result<std::string> JSON() const;
};

// Points kept per peer, and the sampler's spacing of them.
inline constexpr size_t RingPoints = 150;
inline constexpr base::Duration RingEvery = std::chrono::seconds(2);

// What the record readers give: the records read before an error, and that error.
struct Selection {
  std::vector<Line> lines;
  bool cut = false;  // RecordsTail dropped older records to fit its budget
  base::Error err;
};

// Reads the records of one file's bytes from `r`, calling fn for each in file order. `name`
// names the file in errors. With `tolerate_tail`, a last line that does not decode is ignored
// (a record torn by a crash at the end of the live file). Never holds more than kMaxLine bytes
// of one line, whatever the input.
base::Error ReadLines(base::Reader& r, std::string_view name, bool tolerate_tail,
                      const std::function<void(const Line&)>& fn);

// Every record of the file at `path` and of its rotated predecessor (path + ".1", read first),
// oldest first, one call per record. A missing file is skipped.
base::Error EachLine(const std::string& path, const std::function<void(const Line&)>& fn);
// The same, collected; on an error, the records read before it come with it.
Selection ReadFile(const std::string& path);

namespace internal {
class State;
}

// The recorder: a cheap handle shared by everyone who records. A default-made Recorder is the
// missing recorder: every operation on it does nothing, reads as off and gives nothing back.
class Recorder {
 public:
  Recorder() = default;

  // The recorder of the file kFileName in `dir`. `self` gives this device's id, the writer of
  // every record, and may be empty; `on` is the initial state (the diag_record setting). Record
  // times come from `clock`, which must outlive the recorder.
  static Recorder New(const std::string& dir, std::function<std::string()> self, bool on,
                      base::Clock& clock = base::RealClock());

  explicit operator bool() const { return state_ != nullptr; }

  bool On() const;
  // Switching off closes and drops the open file; its close error comes back, and recording is
  // off all the same.
  base::Error SetOn(bool on) const;
  base::Error Close() const;
  std::string Path() const;
  // This device's id; empty without a self function.
  std::string Self() const;

  // Appends one record while recording is on (success without writing while off). `v` becomes
  // 1, a zero `t` becomes now, an empty `by` this device's id. The body, when given, must encode
  // to a JSON object without any of the head's keys at its top level.
  base::Error Write(Head head, const Body* body = nullptr) const;
  // Appends a record received from another device, byte for byte. It must name another writer
  // and be one line.
  base::Error Append(const Line& line) const;

  // The records written by `peer`, or by this device about `peer`, whose `t` is above `since`;
  // every record when peer is empty.
  Selection Records(std::string_view peer, int64_t since) const;
  // The same selection cut to the newest records whose lines fit `budget` bytes (at least the
  // newest one); a budget of 0 or less is no limit.
  Selection RecordsTail(std::string_view peer, int64_t since, int64_t budget) const;
  // The newest `t` among the records `id` wrote, 0 when none.
  std::pair<int64_t, base::Error> LastFrom(std::string_view id) const;
  // The last host record taken, if any.
  std::optional<LastHost> Last() const;

  // Answers one ask of the record exchange on `stream` (exchange.h): the reply head, then every
  // record on file that this device wrote and that matches the ask, whether or not recording is
  // on. Records copied in from other devices are never passed on. The caller owns the stream
  // and closes it afterwards.
  base::Error Serve(base::net::Conn& stream) const;

  // Event sinks for the fan-out: host events become "host" records (a lasting loss of signaling
  // only one), and choked tunnels "choke" records named by `name` when given.
  event::Emit HostSink() const;
  event::Emit ChokeSink(std::function<std::string(std::string_view id)> name) const;

  // The per-peer rings. Sample stores the point (allocating nothing once the peer's ring
  // exists) and then hands it to the sample callback outside the rings' lock; an empty peer id
  // is ignored.
  void Sample(std::string_view peer, const Point& point) const;
  // The peer's points, oldest first.
  std::vector<Point> Ring(std::string_view peer) const;
  // The peers with a ring, in ascending byte order.
  std::vector<std::string> RingPeers() const;
  // The callback each new point is handed to; it must not block.
  void OnSample(std::function<void(std::string_view peer, const Point& point)> fn) const;

 private:
  explicit Recorder(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::State> state_;
};

}  // namespace vantrel::diag
