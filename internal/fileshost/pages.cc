#include "internal/fileshost/pages.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/filepath.h"
#include "base/format.h"
#include "base/http/content.h"
#include "base/syscall_error.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/fileshost/page_html.h"
#include "internal/fileshost/scope.h"
#include "internal/fileshost/streams.h"
#include "internal/fileshost/thumb.h"
#include "internal/fileshost/uploads.h"

namespace vantrel::fileshost {

namespace fp = base::filepath;
namespace http = base::http;

namespace {

// The parts of a path between its slashes, empty ones included.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find('/');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

namespace pagewalk {

namespace {

int OpenAt2(int dir_fd, const std::string& path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  for (;;) {
    const int fd = static_cast<int>(syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) return fd;
  }
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

bool Hidden(std::string_view name) { return name.starts_with('.') || Reserved(name); }

base::Result<base::Fd> OpenIn(int dir, const std::string& name, int flags) {
  if (name.empty() || HasNul(name)) return base::Fail(base::Errno(EINVAL));
  base::Fd fd(OpenAt2(dir, name, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (!fd.valid()) return base::Fail(base::Errno(errno));
  return fd;
}

base::Result<base::Fd> OpenRoot(const Root& root) {
  if (HasNul(root.path)) return base::Fail(base::NewPathError("open", root.path, EINVAL));
  base::Fd fd(open(root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", root.path, errno));
  return fd;
}

base::Result<Place> Cross(const std::vector<Root>& roots, base::Fd dir, std::string name) {
  for (int hop = 0;; ++hop) {
    if (HasNul(name)) return base::Fail(base::Errno(EINVAL));
    std::string target(4096, '\0');
    const ssize_t n = readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Place{std::move(dir), std::move(name)};
    target.resize(static_cast<size_t>(n));
    if (!fp::IsAbs(target)) {
      // A relative link stays a name in this folder: opening it resolves it beneath the
      // handle, and one that climbs out fails there. One into what is never served fails here.
      for (std::string_view part : SplitSlash(target)) {
        if (part != ".." && Hidden(part)) return base::Fail(kErrLinkOutsideOffer);
      }
      return Place{std::move(dir), std::move(name)};
    }
    if (hop >= kMaxLinkHops) return base::Fail(kErrLinkTooDeep);
    target = fp::Clean(target);
    const Root* inside = nullptr;
    for (const Root& r : roots) {
      if (Under(target, fp::Clean(r.path))) {
        inside = &r;
        break;
      }
    }
    if (inside == nullptr) return base::Fail(kErrLinkOutsideOffer);
    const std::string inside_path = fp::Clean(inside->path);
    for (std::string_view part : SplitSlash(std::string_view(target).substr(inside_path.size()))) {
      if (Hidden(part)) return base::Fail(kErrLinkOutsideOffer);
    }
    // The target's folder, opened beneath the root that holds it.
    base::Result<base::Fd> top = OpenRoot(*inside);
    if (!top) return base::Fail(top.error());
    const std::string root_path = fp::Clean(inside->path);
    if (target == root_path) {
      dir = std::move(*top);
      name = ".";
      return Place{std::move(dir), std::move(name)};
    }
    const std::string parent = fp::Dir(target);
    std::string rel =
        parent == root_path ? "." : parent.substr(root_path.size() + (root_path == "/" ? 0 : 1));
    base::Result<base::Fd> next = OpenIn(top->get(), rel, O_PATH | O_DIRECTORY);
    if (!next) return base::Fail(next.error());
    dir = std::move(*next);
    name = fp::Base(target);
  }
}

base::Result<Place> Walk(const std::vector<Root>& roots, base::Fd root, std::string_view rest) {
  Place at{std::move(root), "."};
  bool first = true;
  for (std::string_view part : SplitSlash(rest)) {
    if (part.empty() || part == ".") continue;
    // What a listing leaves out is not served by its name either.
    if (Hidden(part)) return base::Fail(base::Errno(ENOENT));
    if (!first) {
      base::Result<base::Fd> down = OpenIn(at.dir.get(), at.name, O_PATH | O_DIRECTORY);
      if (!down) return base::Fail(down.error());
      at.dir = std::move(*down);
    }
    first = false;
    base::Result<Place> crossed = Cross(roots, std::move(at.dir), std::string(part));
    if (!crossed) return base::Fail(crossed.error());
    at = std::move(*crossed);
  }
  return at;
}

}  // namespace pagewalk

namespace {

using pagewalk::OpenIn;
using pagewalk::Place;

struct Row {
  std::string name;
  std::string link;
  bool dir = false;
  std::string size;
  bool get = false;
  bool thumb = false;
};

// Whether what an open descriptor reaches is out of the pages' offer: its real path lies in no
// root, or passes below its root through a name a listing hides or one never served. A chain of
// relative links may lead there without naming it on the way.
bool Unserved(const std::vector<Root>& roots, int fd) {
  std::string real(4096, '\0');
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), real.data(), real.size());
  if (n < 0 || static_cast<size_t>(n) >= real.size()) return true;
  real.resize(static_cast<size_t>(n));
  if (PassesReserved(real)) return true;
  for (const Root& root : roots) {
    const std::string top = Real(root.path);
    if (!Under(real, top)) continue;
    bool hidden = false;
    for (std::string_view part : SplitSlash(std::string_view(real).substr(top.size()))) {
      if (pagewalk::Hidden(part)) hidden = true;
    }
    if (!hidden) return false;
  }
  return true;
}

// Types a browser runs scripts in: served from the pages, they would run in the pages' own
// origin, so they are sandboxed.
bool Scriptable(std::string_view type) {
  return type.starts_with("text/html") || type.starts_with("image/svg+xml") ||
         type.starts_with("text/xml");
}

std::string_view ContentTypeOf(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".zip", "application/zip"},
      {".wasm", "application/wasm"},
  };
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// attachment; filename="<ASCII stand-in>"; filename*=UTF-8''<the name, percent-encoded>. The
// stand-in keeps printable ASCII but quotes, backslashes and percent signs, so no name can end
// the parameter or the header.
std::string Disposition(std::string_view name) {
  std::string ascii;
  std::string ext;
  for (unsigned char c : name) {
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%';
    ascii += plain ? static_cast<char>(c) : '_';
    const bool attr =
        std::isalnum(c) ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr) {
      ext += static_cast<char>(c);
    } else {
      ext += base::Sprintf("%%%02X", int{c});
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + ext;
}

// "/a b/c" escaped one segment at a time.
std::string EscapePath(std::string_view path) {
  std::string out;
  bool first = true;
  for (std::string_view part : SplitSlash(path)) {
    if (!first) out += '/';
    first = false;
    out += http::PathEscape(part);
  }
  return out;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The facts of an entry and what a row shows of them.
void FillRow(const std::vector<Root>& roots, int dir, const std::string& name, Row& row) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    row.size = "?";
    return;
  }
  int at = dir;
  std::string target = name;
  base::Fd held;
  if (S_ISLNK(st.st_mode)) {
    base::Result<base::Fd> again = OpenIn(dir, ".", O_PATH | O_DIRECTORY);
    if (!again) {
      row.size = "?";
      return;
    }
    base::Result<Place> crossed = pagewalk::Cross(roots, std::move(*again), name);
    if (!crossed) {
      row.size = "not shared";
      return;
    }
    base::Result<base::Fd> fd = OpenIn(crossed->dir.get(), crossed->name, O_PATH);
    if (!fd || fstat(fd->get(), &st) != 0 || Unserved(roots, fd->get())) {
      row.size = "?";
      return;
    }
    held = std::move(crossed->dir);
    at = held.get();
    target = crossed->name;
  }
  if (S_ISDIR(st.st_mode)) {
    row.dir = true;
    row.link = row.name + "/";
    row.size = "folder";
    return;
  }
  row.size = HumanSize(static_cast<uint64_t>(st.st_size));
  row.get = true;
  if (LooksVisual(name)) {
    base::Result<base::Fd> fd = OpenIn(at, target, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    row.thumb = fd && !ThumbConfig(fd->get());
  }
}

base::Result<std::vector<Row>> ReadRows(const std::vector<Root>& roots, int dir) {
  base::Result<base::Fd> listed = OpenIn(dir, ".", O_RDONLY | O_DIRECTORY);
  if (!listed) return base::Fail(listed.error());
  DIR* d = fdopendir(listed->get());
  if (d == nullptr) return base::Fail(base::Errno(errno));
  (void)listed->Release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Hidden entries (a leading ".") are left out; the spool, part files and write checks are.
    if (name.empty() || name[0] == '.' || Reserved(name)) continue;
    names.push_back(std::move(name));
  }
  const int code = errno;
  closedir(d);
  if (code != 0) return base::Fail(base::Errno(code));
  std::vector<Row> rows;
  rows.reserve(names.size());
  for (std::string& name : names) {
    Row row;
    row.name = name;
    row.link = name;
    FillRow(roots, dir, name, row);
    rows.push_back(std::move(row));
  }
  auto lower = [](const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.dir != b.dir) return a.dir;
    return lower(a.name) < lower(b.name);
  });
  return rows;
}

PageData MakeData(const Pages& pages, std::string device) {
  PageData d;
  d.device = std::move(device);
  auto t = [&](std::string_view key) { return pages.Text(key); };
  d.w = PageWords{
      .select = t("filepage.select"),
      .send = t("filepage.send"),
      .selected = t("phone.pick.selected"),
      .none_selected = t("phone.pick.none"),
      .download = t("filepage.download"),
      .open = t("filepage.open"),
      .empty = t("filepage.empty"),
      .cancel = t("filepage.upload_cancel"),
      .starting = t("progress.starting"),
      .failed = t("filepage.upload_failed"),
      .lost = t("filepage.upload_lost"),
      .cancelled = t("filepage.upload_cancelled"),
      .pause = t("filepage.upload_pause"),
      .resume = t("filepage.upload_resume"),
      .paused = t("filepage.upload_paused"),
      .nth = t("progress.nth"),
      .eta_min = t("progress.eta_min"),
      .eta_sec = t("progress.eta_sec"),
  };
  return d;
}

void Render(http::ResponseWriter& w, const PageData& data) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(RenderPage(data));
}

void SendFile(const std::vector<Root>& roots, Place place, http::ResponseWriter& w,
              http::Request& r) {
  base::Result<base::Fd> fd = OpenIn(place.dir.get(), place.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!fd || fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || Unserved(roots, fd->get())) {
    http::NotFound(w, r);
    return;
  }
  if (r.url.Query().Has("download")) {
    w.header().Set("Content-Disposition", Disposition(place.name));
  }
  const std::string_view type = ContentTypeOf(place.name);
  w.header().Set("Content-Type", std::string(type));
  w.header().Set("X-Content-Type-Options", "nosniff");
  // An uploaded page must not script the file pages.
  if (Scriptable(type)) w.header().Set("Content-Security-Policy", "sandbox");
  LimitRanges(r);
  const int raw = fd->get();
  const base::Time modtime(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  http::ServeContent(w, r, modtime, static_cast<uint64_t>(st.st_size),
                     [raw](std::span<uint8_t> p, uint64_t off) -> base::Result<size_t> {
                       for (;;) {
                         ssize_t n = pread(raw, p.data(), p.size(), static_cast<off_t>(off));
                         if (n >= 0) return static_cast<size_t>(n);
                         if (errno != EINTR) return base::Fail(base::Errno(errno));
                       }
                     });
}

void SendThumb(const std::vector<Root>& roots, Place place, http::ResponseWriter& w,
               http::Request& r) {
  // The thumbnail maker opens a folder and a file by path: here both come from the handle.
  const int dir = place.dir.get();
  const std::string name = place.name;
  localfs::Opener open = [&roots, dir, name](const std::string& path,
                                             int flags) -> base::Result<base::Fd> {
    base::Result<base::Fd> fd = OpenIn(dir, path == "/page" ? std::string(".") : name, flags);
    if (fd && path != "/page" && Unserved(roots, fd->get())) {
      return base::Fail(base::Errno(ENOENT));
    }
    return fd;
  };
  ServeThumb(w, r, "/page/" + name, open);
}

// A connection end whose addresses read as the in-process tunnel's, and whose closing is seen.
class PipeEnd final : public base::net::Conn {
 public:
  explicit PipeEnd(std::shared_ptr<base::net::Conn> conn) : conn_(std::move(conn)) {}
  base::Error Close() override {
    closed_->Raise();
    return conn_->Close();
  }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::net::Addr LocalAddr() const override { return {"pipe", "vantrel-tunnel"}; }
  base::net::Addr RemoteAddr() const override { return {"pipe", "vantrel-tunnel"}; }
  const std::shared_ptr<base::Signal>& closed() const { return closed_; }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return conn_->Read(p); }
  base::Error DoWrite(std::span<const uint8_t> p) override { return conn_->Write(p); }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
};

// Hands out one connection, then waits until it or the listener is closed.
class OneConnListener final : public base::net::Listener {
 public:
  explicit OneConnListener(std::shared_ptr<PipeEnd> conn) : conn_(std::move(conn)) {}
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override {
    if (!given_.exchange(true)) return std::shared_ptr<base::net::Conn>(conn_);
    base::Select({base::OnSignal(*conn_->closed()), base::OnSignal(*closed_)});
    return base::Fail(base::net::kErrClosed);
  }
  base::Error Close() override {
    closed_->Raise();
    return {};
  }
  base::net::Addr LocalAddr() const override { return {"pipe", "vantrel-tunnel"}; }

 private:
  std::shared_ptr<PipeEnd> conn_;
  std::atomic<bool> given_{false};
  std::shared_ptr<base::Signal> closed_ = std::make_shared<base::Signal>();
};

}  // namespace

bool Reserved(std::string_view name) {
  return name == kSpoolName || name.ends_with(".vlpart") ||
         name.starts_with(".vantrel-write-check-");
}

std::string Root::InboxRest() const {
  if (inbox == ".") return "";
  return Trimmed(inbox);
}

bool Root::Receives(std::string_view rest) const {
  if (inbox.empty()) return false;
  return Trimmed(rest) == InboxRest();
}

std::vector<Root> HomeRoots(std::string_view dir, std::string_view name, bool dir_is_the_inbox) {
  if (base::text::TrimSpace(dir).empty()) return {};
  return {Root{.name = std::string(name),
               .path = fp::Clean(dir),
               .inbox = dir_is_the_inbox ? "." : "Vantrel"}};
}

std::string HumanSize(uint64_t n) {
  if (n < 1000) return base::Sprintf("%d B", n);
  static constexpr char kUnits[] = "kMGTPE";
  double v = static_cast<double>(n) / 1000;
  size_t u = 0;
  while (v >= 1000 && u + 1 < sizeof kUnits - 1) {
    v /= 1000;
    ++u;
  }
  return base::Sprintf("%.1f %cB", v, kUnits[u]);
}

bool Addressed(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (address.substr(colon + 1) != std::to_string(kPagePort)) return false;
  if (host.size() != 9) return false;
  for (size_t i = 0; i < 9; ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) return false;
  }
  return true;
}

Pages::Pages(std::vector<Root> roots, std::function<std::string()> device,
             std::function<std::string()> lang, base::Clock* clock)
    : device_(std::move(device)),
      lang_(std::move(lang)),
      clock_(clock != nullptr ? clock : &base::RealClock()) {
  for (Root& r : roots) {
    if (!r.name.empty() && !r.path.empty()) roots_.push_back(std::move(r));
  }
}

std::string Pages::Text(std::string_view key) const {
  const std::string lang = lang_ ? lang_() : std::string(i18n::kEnglish);
  return i18n::Text(lang, key);
}

base::Error Pages::Check() const {
  if (roots_.empty()) return kErrNoRoots;
  for (const Root& r : roots_) {
    if (base::Result<base::Fd> fd = pagewalk::OpenRoot(r); !fd) {
      return base::Errorf("folder %q at %s: %w", r.name, r.path, fd.error());
    }
  }
  return {};
}

base::Error Pages::CheckInbox() const {
  for (const Root& r : roots_) {
    if (r.inbox.empty()) continue;
    const std::string where = fp::Join({r.path, r.inbox});
    base::Result<base::Fd> inbox = OpenInbox(roots_, r, r.InboxRest());
    if (!inbox) return base::Errorf("receiving folder %s: %w", where, inbox.error());
    const std::string probe = ".vantrel-write-check-" + std::to_string(getpid());
    base::Fd fd(openat(inbox->get(), probe.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      return base::Errorf("receiving folder %s: %w", where,
                          base::NewPathError("open", fp::Join({where, probe}), errno));
    }
    fd.Reset();
    (void)unlinkat(inbox->get(), probe.c_str(), 0);
  }
  return {};
}

void Pages::Serve(http::ResponseWriter& w, http::Request& r) const {
  const http::Values q = r.url.Query();
  const bool upload = q.Has("upload");
  if (!upload && r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
    w.header().Set("Allow", "GET, HEAD, POST");
    http::WriteError(w, "this page serves and receives files", 405);
    return;
  }
  std::string_view path = r.url.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) {
    if (r.method == "POST" || upload) {
      w.header().Set("Allow", "GET, HEAD");
      http::WriteError(w, Text("filepage.no_receive"), 405);
      return;
    }
    if (roots_.size() == 1 && !roots_[0].inbox.empty()) {
      const Root& only = roots_[0];
      struct stat st {};
      base::Result<base::Fd> inbox = OpenInbox(roots_, only, only.InboxRest());
      if (inbox && fstat(inbox->get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string to = "/" + only.name + "/";
        if (!only.InboxRest().empty()) to += only.InboxRest() + "/";
        w.header().Set("Location", EscapePath(to));
        w.WriteHeader(302);
        return;
      }
    }
    ServeIndex(w, r);
    return;
  }
  const size_t slash = path.find('/');
  const std::string name(path.substr(0, slash));
  const std::string rest =
      slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  const Root* root = nullptr;
  for (const Root& candidate : roots_) {
    if (candidate.name == name) {
      root = &candidate;
      break;
    }
  }
  if (root == nullptr) {
    http::NotFound(w, r);
    return;
  }
  if (upload) {
    ServeResumable(*this, *root, rest, w, r);
  } else if (r.method == "POST") {
    ServeFormUpload(*this, *root, rest, w, r);
  } else {
    ServeInRoot(*root, rest, w, r);
  }
}

void Pages::ServeIndex(http::ResponseWriter& w, http::Request&) const {
  PageData d = MakeData(*this, device_ ? device_() : "");
  d.title = Text("filepage.landing_title");
  d.empty = Text("filepage.landing_none");
  for (const Root& root : roots_) {
    d.rows.push_back(
        PageRow{.name = root.name, .link = root.name + "/", .dir = true, .size = "folder"});
  }
  Render(w, d);
}

void Pages::ServeInRoot(const Root& root, const std::string& rest, http::ResponseWriter& w,
                        http::Request& r) const {
  base::Result<base::Fd> top = pagewalk::OpenRoot(root);
  if (!top) {
    http::WriteError(w, Text("filepage.not_available"), 404);
    return;
  }
  base::Result<Place> place = pagewalk::Walk(roots_, std::move(*top), rest);
  struct stat st {};
  base::Result<base::Fd> probe = place ? OpenIn(place->dir.get(), place->name, O_PATH)
                                       : base::Result<base::Fd>(base::Fail(place.error()));
  if (!probe || fstat(probe->get(), &st) != 0 || Unserved(roots_, probe->get())) {
    http::NotFound(w, r);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!r.url.path.ends_with('/')) {
      w.header().Set("Location", EscapePath(r.url.path + "/"));
      w.WriteHeader(301);
      return;
    }
    base::Result<base::Fd> folder = OpenIn(place->dir.get(), place->name, O_PATH | O_DIRECTORY);
    base::Result<std::vector<Row>> rows =
        folder ? ReadRows(roots_, folder->get())
               : base::Result<std::vector<Row>>(base::Fail(folder.error()));
    if (!rows) {
      http::WriteError(w, "this folder could not be read", 500);
      return;
    }
    PageData d = MakeData(*this, device_ ? device_() : "");
    d.title = rest.empty() ? root.name : root.name + "/" + rest;
    d.up = !rest.empty();
    d.upload = root.Receives(rest);
    for (Row& row : *rows) {
      d.rows.push_back(PageRow{.name = std::move(row.name),
                               .link = std::move(row.link),
                               .dir = row.dir,
                               .size = std::move(row.size),
                               .get = row.get,
                               .thumb = row.thumb});
    }
    Render(w, d);
    return;
  }
  if (r.url.Query().Has("thumb")) {
    SendThumb(roots_, std::move(*place), w, r);
    return;
  }
  SendFile(roots_, std::move(*place), w, r);
}

base::net::DialFunc Pages::Dial(base::net::DialFunc next) const {
  std::weak_ptr<const Pages> weak = weak_from_this();
  return [weak, next = std::move(next)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
    std::shared_ptr<const Pages> self = weak.lock();
    if (!Addressed(address) || self == nullptr) {
      if (!next)
        return base::Fail(base::Errorf("dial %s %s: no way to reach it", network, address));
      return next(ctx, network, address);
    }
    auto [mine, theirs] = base::net::Pipe();
    auto served = std::make_shared<PipeEnd>(theirs);
    auto listener = std::make_shared<OneConnListener>(served);
    http::ServerOptions opts;
    opts.read_header_timeout = std::chrono::seconds(30);
    std::shared_ptr<http::Server> server = http::Server::New(
        [self](http::ResponseWriter& w, http::Request& r) { self->Serve(w, r); }, opts);
    base::Go("file page pipe", [server, listener] {
      (void)server->Serve(listener);
      (void)server->Close();
    });
    return std::make_shared<PipeEnd>(mine);
  };
}

}  // namespace vantrel::fileshost
