// The file tools: a folder listing on another device, and single files sent there or fetched
// from there, over the file link through its door "files".
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "internal/vanmcp/remote.h"

namespace vantrel::vanmcp {

namespace json = base::json;

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// Reads and writes a descriptor this tool opened.
class FdReader final : public base::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::kEOF);
      if (errno != EINTR) return base::Fail(base::NewPathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

class FdWriter final : public base::Writer {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", path_, errno);
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// The date of a listing row: UTC, to the minute.
std::string rowDate(int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return base::Sprintf("%04d-%02d-%02d %02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min);
}

struct prepared {
  fileArgs a;
  screen::Device d;
  filesDial dial;
};

base::Result<prepared> fileTool(const base::Context& ctx, Server& s, std::string_view args) {
  auto doc = json::ParseRecord(args, "vanmcp.fileArgs");
  prepared p;
  base::Error err = doc ? base::Error() : doc.error();
  if (!err) err = json::Get(*doc, "device", &p.a.device);
  if (!err) err = json::Get(*doc, "path", &p.a.path);
  if (!err) err = json::Get(*doc, "local_path", &p.a.local_path);
  if (!err) err = json::Get(*doc, "remote_path", &p.a.remote_path);
  if (!err) err = json::Get(*doc, "overwrite", &p.a.overwrite);
  if (err) return base::Fail(base::Errorf("arguments: %w", err));
  auto d = s.farDevice(ctx, p.a.device, "FILES");
  if (!d) return base::Fail(d.error());
  p.d = std::move(*d);
  p.dial = s.dialer(p.d, "files");
  return p;
}

std::string elapsed(Server& s, base::Time start) {
  return base::FormatDuration(base::Round(s.clock().Since(start), std::chrono::milliseconds(1)));
}

}  // namespace

std::string farBase(std::string_view far) {
  while (!far.empty() && isSep(far.back())) far.remove_suffix(1);
  size_t i = far.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? far : far.substr(i + 1));
}

std::string farJoin(std::string_view far, std::string_view name) {
  std::string out(far);
  if (!far.empty() && isSep(far.back())) out += name;
  return out;
}

filesDial Server::dialer(const screen::Device& d, std::string door) {
  return [door_fn = Door, id = d.device_id,
          door = std::move(door)](const base::Context& ctx)
             -> base::Result<std::shared_ptr<base::net::Conn>> {
    if (!door_fn) return base::Fail(base::NewError("no daemon to open doors with"));
    return door_fn(ctx, id, door);
  };
}

base::Result<std::string> runLs(const base::Context& ctx, Server& s, std::string_view args) {
  auto p = fileTool(ctx, s, args);
  if (!p) return base::Fail(p.error());
  auto param = json::Marshal(json::Json(p->a.path));
  auto raw = filesrpc::Call(ctx, p->dial, "fs.list", {param ? *param : std::string("\"\"")});
  if (!raw) return base::Fail(base::Errorf("%s: %w", p->d.name, raw.error()));
  const std::string& name = p->d.name;
  auto shape = [&](const base::Error& err) {
    return base::Fail(
        base::Errorf("%s answered in a shape this vantrel does not read: %w", name, err));
  };
  auto doc = json::ParseRecord(*raw, "localfs.Listing");
  if (!doc) return shape(doc.error());
  std::string path;
  if (base::Error err = json::Get(*doc, "path", &path)) return shape(err);
  std::string rows;
  size_t count = 0;
  if (const json::OrderedJson* entries = json::Member(*doc, "entries");
      entries && !entries->is_null()) {
    if (!entries->is_array()) {
      return shape(base::Error(std::make_shared<json::UnmarshalTypeError>(
          json::KindName(*entries), "[]localfs.Entry", "entries")));
    }
    for (const json::OrderedJson& e : *entries) {
      std::string entry_name;
      bool dir = false;
      int64_t size = 0, mtime = 0;
      base::Error err;
      if (!e.is_object() && !e.is_null()) {
        err = base::Error(std::make_shared<json::UnmarshalTypeError>(json::KindName(e),
                                                                     "localfs.Entry", "entries"));
      }
      if (!err && e.is_object()) {
        err = json::Get(e, "name", &entry_name);
        if (!err) err = json::Get(e, "dir", &dir);
        if (!err) err = json::Get(e, "size", &size);
        if (!err) err = json::Get(e, "mtime", &mtime);
      }
      if (err) return shape(err);
      ++count;
      if (dir) {
        rows += base::Sprintf("%12s  %s  %s/\n", "<dir>", rowDate(mtime), entry_name);
      } else {
        rows += base::Sprintf("%12d  %s  %s\n", size, rowDate(mtime), entry_name);
      }
    }
  }
  return base::Sprintf("%s:%s  (%d entries)\n", name, path, count) + rows;
}

base::Result<std::string> runSend(const base::Context& ctx, Server& s, std::string_view args) {
  auto p = fileTool(ctx, s, args);
  if (!p) return base::Fail(p.error());
  const fileArgs& a = p->a;
  if (a.local_path.empty() || a.remote_path.empty()) {
    return base::Fail(base::NewError("local_path and remote_path are both required"));
  }
  auto local = base::filepath::Abs(a.local_path);
  if (!local) return base::Fail(local.error());
  // Non-blocking, so that a FIFO named here cannot hold the tool before it is looked at.
  base::Fd fd(::open(local->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", *local, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::NewPathError("stat", *local, errno));
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf(
        "%s is a folder: send files one at a time (or archive the folder first)", *local));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("open %s: %w", *local, base::kErrNotRegularFile));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  const std::string far = farJoin(a.remote_path, base::filepath::Base(*local));
  const base::Time start = s.clock().Now();
  FdReader body(fd.get(), *local);
  auto client = filesrpc::NewClient(p->dial);
  filesrpc::PushOpts opts;
  opts.Replace = a.overwrite;
  auto sent = client->PushWith(ctx, far, body, st.st_size, opts);
  client->Close();
  const std::string& name = p->d.name;
  if (!sent) {
    const base::Error& err = sent.error();
    if (const filesrpc::FarError* fe = filesrpc::AsFar(err); fe && fe->Code() == 409) {
      if (!a.overwrite) {
        return base::Fail(
            base::Errorf("%s:%s: %w (pass overwrite: true to replace it)", name, far, err));
      }
      if (fe->Msg().find("folder") == std::string::npos) {
        return base::Fail(base::Errorf(
            "%s:%s: %w (%s's vantrel is older than overwrite (version %s): it has to be upgraded "
            "first)",
            name, far, err, name, orQ(p->d.version)));
      }
    }
    return base::Fail(base::Errorf("%s:%s: %w", name, far, err));
  }
  return base::Sprintf("sent %d bytes: %s → %s:%s  (%s)\n", static_cast<int64_t>(st.st_size),
                       *local, name, far, elapsed(s, start));
}

base::Result<std::string> runFetch(const base::Context& ctx, Server& s, std::string_view args) {
  auto p = fileTool(ctx, s, args);
  if (!p) return base::Fail(p.error());
  const fileArgs& a = p->a;
  if (a.local_path.empty() || a.remote_path.empty()) {
    return base::Fail(base::NewError("local_path and remote_path are both required"));
  }
  auto abs = base::filepath::Abs(a.local_path);
  if (!abs) return base::Fail(abs.error());
  std::string target = *abs;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    target = base::filepath::Join({target, farBase(a.remote_path)});
  }
  const std::string folder = base::filepath::Dir(target);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("the receiving folder is not there: %s", folder));
  }
  if (a.overwrite && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(
        base::Errorf("a folder by that name is here, so it was not replaced: %s", target));
  }
  // With overwrite the download goes to a file of its own beside the target, which replaces the
  // target only once it is whole; without, the target is made here and must not exist yet.
  std::string opened = target;
  if (a.overwrite) {
    opened = base::filepath::Join(
        {folder, "." + base::filepath::Base(target) + "." + base::RandomHex(6) + ".vlpart"});
  }
  base::Fd fd(::open(opened.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     a.overwrite ? 0600 : 0644));
  if (!fd.valid()) {
    base::Error err = base::NewPathError("open", opened, errno);
    if (!a.overwrite && errno == EEXIST) {
      return base::Fail(base::Errorf("%w (pass overwrite: true to replace it)", err));
    }
    return base::Fail(err);
  }
  const base::Time start = s.clock().Now();
  FdWriter w(fd.get(), opened);
  filesrpc::Fetched got = filesrpc::FetchSized(ctx, p->dial, a.remote_path, w, nullptr);
  base::Error err = got.err;
  if (::close(fd.Release()) != 0 && !err) err = base::NewPathError("close", opened, errno);
  if (!err && a.overwrite) {
    (void)::chmod(opened.c_str(), 0644);
    if (::rename(opened.c_str(), target.c_str()) != 0) {
      err = base::Errorf("rename %s %s: %w", opened, target, base::Errno(errno));
    }
  }
  const std::string& name = p->d.name;
  if (err) {
    (void)::unlink(opened.c_str());
    return base::Fail(base::Errorf("%s:%s: %w (%s)", name, a.remote_path, err,
                                   a.overwrite ? "any file already here was kept"
                                               : "nothing was kept here"));
  }
  return base::Sprintf("fetched %d bytes: %s:%s → %s  (%s)\n", got.n, name, a.remote_path, target,
                       elapsed(s, start));
}

}  // namespace vantrel::vanmcp
