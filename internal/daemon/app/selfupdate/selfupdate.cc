// The download and check of a setup program, the attempt record and its report, and the step
// file.
#include "internal/daemon/app/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/config/config.h"

namespace vantrel::selfupdate {

namespace {

constexpr std::string_view kPartSuffix = ".part";
// More than any attempt record holds; a bigger file is not one.
constexpr size_t kAttemptLimit = 64 << 10;

// Reads a descriptor from where it stands.
class fdReader final : public base::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Errno(errno));
      if (n == 0 && !p.empty()) return base::Fail(base::kEOF);
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The update folder, made when missing, opened without following a link in its place: a real
// folder owned by this process's user, with no access for group or others (a wider mode is
// narrowed; another owner is refused, since whoever owns it could swap the program after its
// check).
base::Result<base::Fd> openUpdateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::NewPathError("mkdir", folder, errno));
  }
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::Fail(base::Errorf("the update folder %s is not a folder of its own", folder));
    }
    return base::Fail(base::NewPathError("open", folder, errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::Fail(base::NewPathError("stat", folder, errno));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("the update folder %s belongs to uid %d, not to this daemon's %d",
                                   folder, static_cast<int64_t>(st.st_uid),
                                   static_cast<int64_t>(::geteuid())));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return base::Fail(base::NewPathError("chmod", folder, errno));
  }
  return dir;
}

// Creates name in dir afresh for writing: whatever had that name goes first, and the new file is
// never reached through a link.
base::Result<base::Fd> createFresh(int dir, const std::string& folder, const std::string& name,
                                   mode_t mode, int access) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::NewPathError("remove", folder + "/" + name, errno));
  }
  base::Fd fd(::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", folder + "/" + name, errno));
  return fd;
}

// The time text of an attempt record cut to the second, with the offset it carries.
std::string toTheSecond(std::string_view at) {
  const size_t t = at.find_first_of("Tt");
  const size_t dot = at.find('.', t == std::string_view::npos ? 0 : t);
  if (dot == std::string_view::npos) return std::string(at);
  size_t end = dot + 1;
  while (end < at.size() && at[end] >= '0' && at[end] <= '9') ++end;
  return std::string(at.substr(0, dot)) + std::string(at.substr(end));
}

}  // namespace

std::optional<release::File> onlyFileFor(const release::Manifest& m, std::string_view os,
                                         std::string_view arch) {
  std::optional<release::File> only;
  for (const release::File& f : m.files) {
    if (f.platform != os || f.arch != arch) continue;
    if (only) return std::nullopt;
    only = f;
  }
  return only;
}

std::string reopenFor(std::string_view flavor) { return flavor.empty() ? "tray" : "open"; }

bool bareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A drive prefix ("C:setup.exe") names a path on the systems that have drives.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

base::Result<std::string> fetchVerified(const base::Context& ctx,
                                        std::shared_ptr<base::http::Transport> transport,
                                        const std::string& base_url, const release::File& file,
                                        const std::string& folder) {
  if (!transport) transport = base::http::Transport::New();
  if (base_url.empty()) return base::Fail(base::NewError("no server to download from"));
  if (!bareName(file.name)) {
    return base::Fail(base::Errorf("refusing a file name with a path in it: %q", file.name));
  }
  // The file is code this machine runs as its most trusted user: only over TLS, or to this
  // machine itself.
  if (base::Error err = config::ValidateSecureURL(base_url)) return base::Fail(err);
  auto dir = openUpdateFolder(folder);
  if (!dir) return base::Fail(dir.error());

  auto [limited, cancel] = base::WithTimeout(ctx, kDownloadLimit);
  struct cancelAtEnd {
    base::CancelFunc& c;
    ~cancelAtEnd() { c(); }
  } end{cancel};
  const std::string url = base_url + "/dl/" + base::http::PathEscape(file.name);
  auto parsed = base::http::URL::Parse(url);
  if (!parsed) return base::Fail(parsed.error());
  base::http::Request req;
  req.method = "GET";
  req.url = *parsed;
  req.ctx = limited;
  auto resp = transport->RoundTrip(req);
  if (!resp) {
    base::Error cause = base::MakeError<base::http::URLError>("Get", url, resp.error());
    return base::Fail(base::Errorf("download: %w", cause));
  }
  struct closeBody {
    std::shared_ptr<base::http::Body> body;
    ~closeBody() {
      if (body) (void)body->Close();
    }
  } body{resp->body};
  if (resp->status != 200) {
    return base::Fail(base::Errorf("download %s: %s", file.name, resp->Status()));
  }

  const std::string part = file.name + std::string(kPartSuffix);
  auto out = createFresh(dir->get(), folder, part, 0600, O_RDWR);
  if (!out) return base::Fail(out.error());
  auto drop = [&] { (void)::unlinkat(dir->get(), part.c_str(), 0); };

  // At most one byte more than the manifest names is kept: enough to tell a longer file, never
  // more whatever the server sends.
  const uint64_t keep = file.size < 0 ? 1 : static_cast<uint64_t>(file.size) + 1;
  uint64_t written = 0;
  std::array<uint8_t, 64 << 10> buf;
  base::Error copy_err;
  while (written < keep) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), keep - written));
    auto n = resp->body->Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (!base::Is(n.error(), base::kEOF)) copy_err = n.error();
      break;
    }
    if (base::Error err = writeAll(out->get(), std::string_view(reinterpret_cast<char*>(buf.data()),
                                                                 *n))) {
      copy_err = err;
      break;
    }
    written += *n;
  }
  if (copy_err) {
    drop();
    return base::Fail(base::Errorf("download %s: %w", file.name, copy_err));
  }

  // The check reads the very file that was written, through the descriptor that wrote it, so
  // nothing can stand in for it between the check and the rename.
  if (::lseek(out->get(), 0, SEEK_SET) != 0) {
    const int code = errno;
    drop();
    return base::Fail(base::Errorf("download %s: %w", file.name, base::Errno(code)));
  }
  fdReader reader(out->get());
  if (base::Error err = release::CheckFile(file, reader)) {
    drop();
    return base::Fail(err);
  }
  if (::fchmod(out->get(), 0700) != 0 || ::close(out->Release()) != 0) {
    const int code = errno;
    drop();
    return base::Fail(base::Errorf("download %s: %w", file.name, base::Errno(code)));
  }
  if (::renameat(dir->get(), part.c_str(), dir->get(), file.name.c_str()) != 0) {
    const int code = errno;
    drop();
    return base::Fail(base::NewPathError("rename", folder + "/" + part, code));
  }
  return folder + "/" + file.name;
}

base::Error writeAttempt(const std::string& folder, const attempt& a) {
  auto dir = openUpdateFolder(folder);
  if (!dir) return dir.error();
  base::json::Writer w;
  w.BeginObject()
      .String("version", a.version)
      .String("from", a.from)
      .String("at", base::FormatRFC3339Nano(a.at, /*utc=*/false))
      .OmitEmptyString("reopen", a.reopen)
      .EndObject();
  auto text = w.Finish();
  if (!text) return text.error();
  const std::string name(kAttemptFile);
  const std::string temp = name + ".new";
  auto fd = createFresh(dir->get(), folder, temp, 0600, O_WRONLY);
  if (!fd) return fd.error();
  base::Error err = writeAll(fd->get(), *text);
  if (!err && ::fsync(fd->get()) != 0) err = base::Errno(errno);
  if (!err && ::close(fd->Release()) != 0) err = base::Errno(errno);
  if (!err && ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {
    err = base::Errno(errno);
  }
  if (err) {
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return base::NewPathError("write", folder + "/" + name, base::ErrnoOf(err));
  }
  return {};
}

attemptReport reportUpdateAttempt(const std::string& state_dir, std::string_view running) {
  const std::string folder = state_dir + "/" + std::string(kUpdateFolder);
  std::string text;
  {
    base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return {};
    base::Fd fd(::openat(dir.get(), std::string(kAttemptFile).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kAttemptLimit) {
      return {};
    }
    std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};
      if (n == 0) break;
      text.append(buf.data(), static_cast<size_t>(n));
      if (text.size() > kAttemptLimit) return {};
    }
  }
  // remove_all takes links away as links: nothing they point to is touched.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  auto doc = base::json::ParseRecord(text, "app.attempt");
  if (!doc) return {};
  attempt a;
  if (base::json::Get(*doc, "version", &a.version) || base::json::Get(*doc, "from", &a.from) ||
      base::json::Get(*doc, "at", &a.at_text) || base::json::Get(*doc, "reopen", &a.reopen)) {
    return {};
  }
  if (a.version.empty()) return {};
  auto at = base::ParseRFC3339(a.at_text);
  if (!at) return {};
  a.at = *at;
  const std::string started = toTheSecond(a.at_text);
  attemptReport r;
  if (release::Newer(running, a.version)) {
    r.line = base::Sprintf("! the update to %s started %s did not take — this is still %s",
                           a.version, started, running);
  } else {
    r.line = base::Sprintf("updated from %s to %s (started %s)", a.from, running, started);
  }
  r.record = std::move(a);
  return r;
}

void clearUpdateSteps(const std::string& run_dir) {
  (void)::unlink((run_dir + "/" + std::string(kStepFile)).c_str());
}

void failUpdateSteps(const std::string& run_dir, std::string_view reason) {
  // The run folder is the machine's; a link planted in the step file's place is not followed,
  // so this append never lands anywhere else.
  base::Fd fd(::open((run_dir + "/" + std::string(kStepFile)).c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Readable by the progress window whatever this process's umask.
  if (st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0644);
  std::string line = "failed " + std::string(reason);
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  (void)writeAll(fd.get(), line);
}

std::string installerExit(int code) {
  switch (code) {
    case 2:
      return "this Windows is 32-bit, or the installer could not tell who is signed in on this "
             "machine";
    case 3:
      return "this Windows is older than Windows 10";
    default:
      return "see the installer on the download page";
  }
}

std::string_view installerExitKey(int code) {
  switch (code) {
    case 2:
      return "update.installer_exit_2";
    case 3:
      return "update.installer_exit_3";
    default:
      return "update.installer_failed";
  }
}

}  // namespace vantrel::selfupdate
