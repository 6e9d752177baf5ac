// diag pull and diag probe: another device's diagnostic records copied into a file here, and the
// throughput of the tunnel to it measured, each over a door opened through the daemon.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/signals.h"
#include "internal/daemon/diag/exchange.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/ipc/door.h"

namespace vantrel::daemoncmd {

namespace {

constexpr base::Duration kPullLimit = std::chrono::seconds(120);

// The local time as YYYYMMDD-HHMM.
std::string localStamp() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

// The device's id, or the text as typed when the daemon does not know it by that.
std::string deviceOrTyped(const base::Context& ctx, const std::string& socket,
                          const std::string& text) {
  auto id = deviceIDOf(ctx, socket, text);
  return id ? *id : text;
}

// A file created new (never an existing one) for the records, mode 0600.
class RecordFile {
 public:
  static base::Result<std::unique_ptr<RecordFile>> Create(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Errorf("open %s: %s", name, std::strerror(errno)));
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
      const int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("open %s: %s", name, std::strerror(e)));
    }
    return std::unique_ptr<RecordFile>(new RecordFile(name, f));
  }
  ~RecordFile() { (void)Close(); }

  base::Error Add(std::string_view raw) {
    if (std::fwrite(raw.data(), 1, raw.size(), f_) != raw.size() || std::fputc('\n', f_) == EOF) {
      return base::Errorf("write %s: %s", name_, std::strerror(errno));
    }
    return {};
  }
  base::Error Close() {
    if (f_ == nullptr) return {};
    const int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) return base::Errorf("close %s: %s", name_, std::strerror(errno));
    return {};
  }
  void Remove() {
    (void)Close();
    ::unlink(name_.c_str());
  }

 private:
  RecordFile(std::string name, FILE* f) : name_(std::move(name)), f_(f) {}
  std::string name_;
  FILE* f_;
};

// A context that an interrupt or a termination request ends, and its release.
std::pair<base::Context, std::function<void()>> stopContext(const base::Context& parent) {
  blockStopSignals();
  return signalContext(parent);
}

base::Error pull(const base::Context& parent, const std::string& device, const std::string& file) {
  const std::string name =
      file.empty() ? base::Sprintf("diag-%s-%s.jsonl", device, localStamp()) : file;
  auto [stop_ctx, release] = stopContext(parent);
  auto [ctx, cancel] = base::WithTimeout(stop_ctx, kPullLimit);
  struct Release {
    std::function<void()> cancel, release;
    ~Release() {
      cancel();
      release();
    }
  } on_exit{cancel, release};

  auto socket = socketFor("");
  if (!socket) return socket.error();
  const std::string id = deviceOrTyped(ctx, *socket, device);
  auto out = RecordFile::Create(name);
  if (!out) return out.error();
  auto conn = ipc::OpenDoor(ctx, *socket, id, "diag");
  if (!conn) {
    (*out)->Remove();
    return conn.error();
  }
  auto stream = std::make_shared<proxy::DirectStream>(*conn);
  int64_t count = 0;
  auto [reply, fetch_err] = diag::Fetch(ctx, stream, diag::Ask{}, [&](const diag::Line& l) {
    ++count;
    return (*out)->Add(l.raw);
  });
  (void)stream->Close();
  base::Error close_err = (*out)->Close();
  base::Error err = fetch_err ? fetch_err : close_err;
  if (base::Is(err, diag::ErrNoAnswer)) {
    err = base::Errorf("%w - that device's vantrel is older than this door", err);
  }
  if (err) {
    if (count == 0) (*out)->Remove();
    return err;
  }
  if (count > 0) {
    stdio().out(base::Sprintf("%d record(s) -> %s (%s)\n", count, name,
                              reply.on ? "recording" : "not recording now"));
    return {};
  }
  (*out)->Remove();
  stdio().out(reply.on ? "no records yet\n"
                       : "no records: that device is not recording (settings diag_record)\n");
  return {};
}

std::string probeLine(const diag::ProbeResult& r) {
  const char* label = r.dir == "down" ? "down (that device -> here)" : "up   (here -> that device)";
  const char* mark = r.capped ? ">= " : (r.rough ? "~ " : "");
  return base::Sprintf("%s  %s%.1f Mbps  %.1f s  %.1f MB\n", label, mark,
                       static_cast<double>(r.rate) * 8 / 1e6, static_cast<double>(r.ms) / 1e3,
                       static_cast<double>(r.bytes) / 1e6);
}

}  // namespace

base::Error runDiag(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "probe") {
    return runDiagProbe(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "pull") {
    return pull(ctx, args[1], args.size() == 3 ? args[2] : "");
  }
  return base::Errorf("usage: %s %s pull <device> [file] | probe <device> [down|up] [--json]",
                      kProgram, "diag");
}

base::Error runDiagProbe(const base::Context& parent, const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> pos;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty() || pos.size() > 2) {
    return base::Errorf("usage: %s %s probe <device> [down|up] [--json]", kProgram, "diag");
  }
  std::vector<std::string> dirs = {"down", "up"};
  if (pos.size() == 2) {
    if (pos[1] != "down" && pos[1] != "up") {
      return base::Errorf("direction %q: down or up", pos[1]);
    }
    dirs = {pos[1]};
  }
  auto [ctx, release] = stopContext(parent);
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } on_exit{release};

  auto socket = socketFor("");
  if (!socket) return socket.error();
  const std::string id = deviceOrTyped(ctx, *socket, pos[0]);
  for (const std::string& dir : dirs) {
    auto conn = ipc::OpenDoor(ctx, *socket, id, "speed");
    if (!conn) return base::Errorf("%s: %w", dir, conn.error());
    diag::ProbeAsk ask;
    ask.dir = dir;
    auto [result, err] = diag::Probe(ctx, std::make_shared<proxy::DirectStream>(*conn), ask);
    if (err) {
      return base::Errorf("%s: %w (that device may be older than the speed test)", dir, err);
    }
    stdio().out(json ? result.JSON() + "\n" : probeLine(result));
  }
  return {};
}

}  // namespace vantrel::daemoncmd
