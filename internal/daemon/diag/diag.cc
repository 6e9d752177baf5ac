#include "internal/daemon/diag/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "internal/daemon/diag/state.h"

namespace vantrel::diag {
namespace {

// The head's keys, in order: none of them may appear at a body's top level.
constexpr std::string_view kHeadKeys[] = {"v",    "t",         "off",  "rtt", "by",
                                          "peer", "peer_name", "kind", "att", "tun"};

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// The line for a head and an optional body, line feed included.
base::Result<std::string> Encode(const Head& head, const Body* body) {
  auto head_json = head.JSON();
  if (!head_json) return base::Fail(head_json.error());
  std::string line = std::move(*head_json);
  if (body == nullptr) return line + "\n";
  auto encoded = body->JSON();
  if (!encoded) return base::Fail(encoded.error());
  const std::string_view text = TrimBlanks(*encoded);
  if (text.size() < 2 || text[0] != '{') {
    return base::Fail(base::Errorf("diag: body of %s is not an object", head.kind));
  }
  // Compacting keeps the record on one line whatever the body's encoder did with white space,
  // and refuses a body that is not valid JSON.
  auto compact = base::json::Compact(text);
  if (!compact) return base::Fail(compact.error());
  if (*compact == "{}") return line + "\n";
  auto members = base::json::RawMembers(*compact);
  if (!members) return base::Fail(members.error());
  for (std::string_view key : kHeadKeys) {
    for (const auto& [name, value] : *members) {
      if (name == key) {
        return base::Fail(
            base::Errorf("diag: body of %s has the common field %q", head.kind, std::string(key)));
      }
    }
  }
  line.pop_back();  // the head's closing brace
  line += ',';
  line.append(*compact, 1);
  line += '\n';
  return line;
}

// A record file read through its descriptor.
class FdReader final : public base::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { close(fd_); }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      const ssize_t n = read(fd_, p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::kEOF);
      if (errno != EINTR) return base::Fail(base::NewPathError("read", path_, errno));
    }
  }

 private:
  const int fd_;
  const std::string path_;
};

// Before the first write into a file opened again, a last line left without its line feed by a
// crash is cut off: its record is lost anyway, and a line appended behind it would put the torn
// bytes in the middle of the file, where every reader stops.
base::Error CutTornTail(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? base::Error() : base::NewPathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::NewPathError("stat", path, errno);
  off_t end = st.st_size;
  char last = '\n';
  if (end == 0 || pread(fd, &last, 1, end - 1) != 1 || last == '\n') return {};
  std::vector<char> chunk(64 * 1024);
  while (end > 0) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(chunk.size()));
    const ssize_t n = pread(fd, chunk.data(), static_cast<size_t>(end - start), start);
    if (n != end - start) return base::NewPathError("read", path, n < 0 ? errno : EIO);
    for (ssize_t i = n - 1; i >= 0; --i) {
      if (chunk[static_cast<size_t>(i)] == '\n') {
        end = start + i + 1;
        if (ftruncate(fd, end) != 0) return base::NewPathError("truncate", path, errno);
        return {};
      }
    }
    end = start;
  }
  if (ftruncate(fd, 0) != 0) return base::NewPathError("truncate", path, errno);
  return {};
}

// A constant table with no destructor: the event sinks may still run in tasks that end after
// the program's static objects are gone.
constexpr std::pair<std::string_view, std::string_view> kHostWords[] = {
    {"network.changed", "net_move"},
    {"network.settled", "net_settled"},
    {"machine.suspending", "suspend"},
    {"machine.woke", "wake"},
    {"machine.resumed", "resumed"},
    {"machine.standby_in", "standby_in"},
    {"machine.standby_out", "standby_out"},
    {"signaling.disconnected", "signal_lost"},
    {"signaling.connected", "signal_back"},
};

}  // namespace

namespace internal {

base::Error State::OpenLocked() {
  if (file) return {};
  if (base::Error err = CutTornTail(path)) return base::Errorf("log file: %w", err);
  auto f = logfile::File::Open(path, max);
  if (!f) return f.error();
  file = std::move(*f);
  return {};
}

std::string State::SelfID() const { return self ? self() : std::string(); }

}  // namespace internal

// --- Head and bodies -----------------------------------------------------------------------------

base::Result<std::string> Head::JSON() const {
  base::json::Writer w;
  w.BeginObject().Int("v", v).Int("t", t);
  if (off) w.Int("off", *off);
  if (rtt) w.Int("rtt", *rtt);
  w.String("by", by)
      .OmitEmptyString("peer", peer)
      .OmitEmptyString("peer_name", peer_name)
      .String("kind", kind)
      .OmitEmptyString("att", att)
      .OmitEmptyString("tun", tun)
      .EndObject();
  return w.Finish();
}

base::Result<Head> DecodeHead(std::string_view line) {
  // Ordered, so that where a member repeats under another letter case the last one in the line
  // wins.
  auto doc = base::json::ParseOrdered(line);
  if (!doc) return base::Fail(doc.error());
  Head h;
  // A null line decodes to an empty head, as null into a struct does.
  if (doc->is_null()) return h;
  if (!doc->is_object()) {
    return base::Fail(base::MakeError<base::json::UnmarshalTypeError>(
        base::json::KindName(*doc), "diag.Head", ""));
  }
  auto optional_int = [&](std::string_view key, std::optional<int64_t>* out) -> base::Error {
    const base::json::OrderedJson* m = base::json::Member(*doc, key);
    if (m == nullptr || m->is_null()) return {};
    int64_t v = 0;
    if (base::Error err = base::json::Get(*doc, key, &v)) return err;
    *out = v;
    return {};
  };
  for (base::Error err : {
           base::json::Get(*doc, "v", &h.v),
           base::json::Get(*doc, "t", &h.t),
           optional_int("off", &h.off),
           optional_int("rtt", &h.rtt),
           base::json::Get(*doc, "by", &h.by),
           base::json::Get(*doc, "peer", &h.peer),
           base::json::Get(*doc, "peer_name", &h.peer_name),
           base::json::Get(*doc, "kind", &h.kind),
           base::json::Get(*doc, "att", &h.att),
           base::json::Get(*doc, "tun", &h.tun),
       }) {
    if (err) return base::Fail(err);
  }
  return h;
}

base::Result<std::string> HostBody::JSON() const {
  base::json::Writer w;
  w.BeginObject().String("what", what).OmitEmptyString("detail", detail).EndObject();
  return w.Finish();
}

base::Result<std::string> ChokeBody::JSON() const {
  base::json::Writer w;
  w.BeginObject().OmitEmptyString("detail", detail).EndObject();
  return w.Finish();
}

// --- Reading -------------------------------------------------------------------------------------

base::Error ReadLines(base::Reader& r, std::string_view name, bool tolerate_tail,
                      const std::function<void(const Line&)>& fn) {
  std::vector<uint8_t> chunk(kFirstLineBuffer);
  std::string line;
  line.reserve(kFirstLineBuffer);
  int64_t number = 0;
  base::Error pending;  // a line that did not decode; fatal once another line follows it

  // Takes one line (without its line feed); an error ends the reading.
  auto take = [&](std::string_view text) -> base::Error {
    ++number;
    if (pending) return pending;
    const std::string_view trimmed = TrimBlanks(text);
    if (trimmed.empty()) return {};
    auto head = DecodeHead(trimmed);
    if (!head) {
      pending = base::Errorf("%s:%d: %w", name, number, head.error());
      return {};
    }
    if (head->v > Version) {
      return base::Errorf("%s:%d: v%d: %w", name, number, head->v, ErrNewerFormat);
    }
    fn(Line{std::move(*head), std::string(trimmed)});
    return {};
  };

  for (;;) {
    auto n = r.Read(chunk);
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) return base::Errorf("%s: %w", name, n.error());
      break;
    }
    std::string_view got(reinterpret_cast<const char*>(chunk.data()), *n);
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      const size_t piece = nl == std::string_view::npos ? got.size() : nl;
      // The line and its line feed must fit the largest line buffer.
      if (line.size() + piece + 1 > kMaxLine) return base::Errorf("%s: %w", name, ErrLineTooLong);
      if (nl == std::string_view::npos) {
        line.append(got);
        break;
      }
      base::Error err;
      if (line.empty()) {
        err = take(got.substr(0, nl));
      } else {
        line.append(got.substr(0, nl));
        err = take(line);
        line.clear();
      }
      if (err) return err;
      got.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) {
    if (base::Error err = take(line)) return err;
  }
  if (pending && !tolerate_tail) return pending;
  return {};
}

base::Error EachLine(const std::string& path, const std::function<void(const Line&)>& fn) {
  for (const std::string& file : {path + ".1", path}) {
    // A FIFO or a device in the record's place must not hang the reader.
    base::Result<base::Fd> opened = base::OpenRegularFile(file);
    if (!opened) {
      if (base::ErrnoOf(opened.error()) == ENOENT) continue;
      return opened.error();
    }
    FdReader reader(opened->Release(), file);
    if (base::Error err = ReadLines(reader, file, file == path, fn)) return err;
  }
  return {};
}

Selection ReadFile(const std::string& path) {
  Selection s;
  s.err = EachLine(path, [&](const Line& l) { s.lines.push_back(l); });
  return s;
}

// --- Recorder ------------------------------------------------------------------------------------

Recorder Recorder::New(const std::string& dir, std::function<std::string()> self, bool on,
                       base::Clock& clock) {
  auto s = std::make_shared<internal::State>(clock);
  s->path = (std::filesystem::path(dir) / kFileName).string();
  s->self = std::move(self);
  s->on = on;
  return Recorder(std::move(s));
}

bool Recorder::On() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->on;
}

base::Error Recorder::SetOn(bool on) const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  state_->on = on;
  if (on || !state_->file) return {};
  base::Error err = state_->file->Close();
  state_->file.reset();
  return err;
}

base::Error Recorder::Close() const { return SetOn(false); }

std::string Recorder::Path() const { return state_ ? state_->path : std::string(); }

std::string Recorder::Self() const { return state_ ? state_->SelfID() : std::string(); }

base::Error Recorder::Write(Head head, const Body* body) const {
  if (!state_) return {};
  internal::State& s = *state_;
  std::lock_guard lk(s.mu);
  if (!s.on) return {};
  head.v = Version;
  if (head.t == 0) head.t = base::UnixMilli(s.clock.Now());
  if (head.by.empty() && s.self) head.by = s.self();
  auto line = Encode(head, body);
  if (!line) return line.error();
  if (base::Error err = s.OpenLocked()) return err;
  return s.file->Write(*line).err;
}

base::Error Recorder::Append(const Line& line) const {
  if (!state_) return {};
  internal::State& s = *state_;
  const std::string& by = line.head.by;
  if (by.empty() || (s.self && by == s.self())) {
    return base::Errorf("diag: a received record must name another writer, got %q", by);
  }
  // A line feed inside would make more than one record of it, and those would not have been
  // checked.
  if (line.raw.find('\n') != std::string::npos) {
    return base::NewError("diag: a received record must be one line");
  }
  std::lock_guard lk(s.mu);
  if (!s.on) return {};
  if (base::Error err = s.OpenLocked()) return err;
  std::string bytes;
  bytes.reserve(line.raw.size() + 1);
  bytes += line.raw;
  bytes += '\n';
  return s.file->Write(bytes).err;
}

namespace {

// Whether a record belongs to the selection for `peer` (every record when peer is empty).
bool Selected(const Line& l, std::string_view peer, int64_t since, const std::string& self) {
  if (l.head.t <= since) return false;
  if (peer.empty()) return true;
  return l.head.by == peer || (l.head.by == self && l.head.peer == peer);
}

}  // namespace

Selection Recorder::Records(std::string_view peer, int64_t since) const {
  Selection out;
  if (!state_) return out;
  const std::string self = state_->SelfID();
  out.err = EachLine(state_->path, [&](const Line& l) {
    if (Selected(l, peer, since, self)) out.lines.push_back(l);
  });
  return out;
}

Selection Recorder::RecordsTail(std::string_view peer, int64_t since, int64_t budget) const {
  Selection out;
  if (!state_) return out;
  const std::string self = state_->SelfID();
  std::deque<Line> kept;
  int64_t sum = 0;
  out.err = EachLine(state_->path, [&](const Line& l) {
    if (!Selected(l, peer, since, self)) return;
    kept.push_back(l);
    sum += static_cast<int64_t>(l.raw.size());
    while (budget > 0 && sum > budget && kept.size() > 1) {
      sum -= static_cast<int64_t>(kept.front().raw.size());
      kept.pop_front();
      out.cut = true;
    }
  });
  out.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

std::pair<int64_t, base::Error> Recorder::LastFrom(std::string_view id) const {
  if (!state_) return {0, {}};
  int64_t last = 0;
  base::Error err = EachLine(state_->path, [&](const Line& l) {
    if (l.head.by == id) last = std::max(last, l.head.t);
  });
  return {last, err};
}

std::optional<LastHost> Recorder::Last() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (state_->last_host.what.empty()) return std::nullopt;
  return state_->last_host;
}

event::Emit Recorder::HostSink() const {
  if (!state_) return nullptr;
  return [s = state_](const event::Event& e) {
    const auto* it = std::find_if(std::begin(kHostWords), std::end(kHostWords),
                                  [&](const auto& w) { return w.first == e.kind; });
    if (it == std::end(kHostWords)) return;
    const std::string_view word = it->second;
    {
      std::lock_guard lk(s->mu);
      // A lasting loss of signaling gives one record; the first one's time stays.
      if (word == "signal_lost" && s->last_host.what == "signal_lost") return;
      s->last_host = LastHost{std::string(word), s->clock.Now()};
    }
    Head head;
    head.kind = KindHost;
    HostBody body;
    body.what = word;
    body.detail = e.detail;
    (void)Recorder(s).Write(std::move(head), &body);
  };
}

event::Emit Recorder::ChokeSink(std::function<std::string(std::string_view id)> name) const {
  if (!state_) return nullptr;
  return [s = state_, name = std::move(name)](const event::Event& e) {
    if (e.kind != "tunnel.choked") return;
    // The name lookup may wait on the directory, so the record is written on a task of its own.
    base::Go("diag choke record", [s, name, peer = e.peer_id, detail = e.detail] {
      Head head;
      head.peer = peer;
      if (name) head.peer_name = name(peer);
      head.kind = KindChoke;
      ChokeBody body;
      body.detail = detail;
      (void)Recorder(s).Write(std::move(head), &body);
    });
  };
}

}  // namespace vantrel::diag
