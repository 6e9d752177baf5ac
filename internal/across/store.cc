#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "internal/across/across.h"
#include "internal/localfs/machine.h"

namespace vantrel::across {

namespace fp = base::filepath;

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class FileWriter final : public WriteCloser {
 public:
  explicit FileWriter(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error Close() override {
    if (!fd_.valid()) return {};
    const int fd = fd_.Release();
    if (close(fd) != 0) return base::NewPathError("close", path_, errno);
    return {};
  }

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      const ssize_t n = write(fd_.get(), p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::NewPathError("write", path_, errno);
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  base::Fd fd_;
  std::string path_;
};

class FileReader final : public ReadCloser {
 public:
  explicit FileReader(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error Close() override {
    fd_.Reset();
    return {};
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    while (true) {
      const ssize_t n = read(fd_.get(), p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::NewPathError("read", path_, errno));
      if (n == 0) return base::Fail(base::kEOF);
      return static_cast<size_t>(n);
    }
  }

 private:
  base::Fd fd_;
  std::string path_;
};

}  // namespace

base::Error here(base::Error err) {
  if (!err) return err;
  return base::MakeError<HereError>(std::move(err));
}

// --- OSStore ------------------------------------------------------------------------------------

base::Result<std::unique_ptr<WriteCloser>> OSStore::Create(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return base::Fail(base::NewError("이미 있습니다: " + fp::Base(path)));
    return base::Fail(
        base::Errorf("받는 자리를 못 열었다: %w", base::NewPathError("open", path, errno)));
  }
  return std::make_unique<FileWriter>(base::Fd(fd), path);
}

base::Result<bool> OSStore::IsDir(const std::string& path) {
  const std::string clean = fp::Clean(path);
  struct stat st;
  if (lstat(clean.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("%s 를 못 찾았다: %w", fp::Base(clean),
                                   base::NewPathError("lstat", clean, errno)));
  }
  return S_ISDIR(st.st_mode);
}

base::Result<localfs::Listing> OSStore::List(const std::string& path) {
  return localfs::List(path, "");
}

base::Error OSStore::MkdirAll(const std::string& path) {
  if (base::Error err = base::MkdirAll(path, 0755)) {
    return base::Errorf("%s 를 못 만들었습니다: %w", fp::Base(path), err);
  }
  return {};
}

base::Result<Opened> OSStore::Open(const std::string& path) {
  // Non-blocking for the open alone, so that a FIFO cannot hold the job before it is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return base::Fail(base::Errorf("%s 를 못 열었다: %w", fp::Base(path),
                                   base::NewPathError("open", path, errno)));
  }
  base::Fd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Fail(base::NewPathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("폴더는 아직 기기 사이로 못 옮깁니다: " + fp::Base(path)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("%s 를 못 열었다: %w", fp::Base(path),
                                   base::Errorf("open %s: %w", path, base::kErrNotRegularFile)));
  }
  (void)fcntl(fd, F_SETFL, O_RDONLY);
  return Opened{.r = std::make_unique<FileReader>(std::move(owned), path),
                .size = static_cast<int64_t>(st.st_size)};
}

base::Error OSStore::RemoveAll(const std::string& path) { return localfs::detail::RemoveAll(path); }

base::Error OSStore::RemoveEmptyDir(const std::string& path) {
  if (rmdir(path.c_str()) != 0) return base::NewPathError("rmdir", path, errno);
  return {};
}

base::Error OSStore::Rename(const std::string& path, const std::string& name) {
  const std::string to = fp::Join({fp::Dir(path), name});
  if (rename(path.c_str(), to.c_str()) != 0) {
    return base::Errorf("rename %s %s: %w", path, to, base::NewPathError("rename", path, errno));
  }
  return {};
}

// --- Doors --------------------------------------------------------------------------------------

base::Result<std::shared_ptr<filesrpc::Client>> Doors::At(const std::string& device) {
  if (auto it = m_.find(device); it != m_.end()) return it->second;
  base::Result<filesrpc::DialFunc> connect = dial_(device);
  if (!connect) return base::Fail(connect.error());
  auto c = filesrpc::NewClient(std::move(*connect));
  m_.emplace(device, c);
  return c;
}

void Doors::Close() {
  for (auto& [_, c] : m_) c->Close();
}

std::unique_ptr<Doors> NewDoors(Dialer dial) { return std::make_unique<Doors>(std::move(dial)); }

base::Result<localfs::Listing> ListOn(const base::Context& ctx, Doors& doors,
                                      const std::string& device, const std::string& path) {
  if (device == kLocal) {
    base::Result<localfs::Listing> l = doors.local().List(path);
    if (!l) return base::Fail(here(l.error()));
    return l;
  }
  auto c = doors.At(device);
  if (!c) return base::Fail(c.error());
  base::Result<std::string> raw = (*c)->Call(ctx, "fs.list", {base::json::Quote(path)});
  if (!raw) return base::Fail(raw.error());
  base::Result<localfs::Listing> l = localfs::DecodeListing(*raw);
  if (!l) return base::Fail(base::Errorf("저쪽 목록이 이 규약이 아니다: %w", l.error()));
  return l;
}

base::Result<bool> isDirOn(const base::Context& ctx, Doors& doors, const std::string& device,
                           const std::string& path) {
  if (device == kLocal) {
    base::Result<bool> d = doors.local().IsDir(path);
    if (!d) return base::Fail(here(d.error()));
    return d;
  }
  base::Result<localfs::Listing> l = ListOn(ctx, doors, device, path);
  if (l) return true;
  // A path the far server will not list is taken for a file; fetching it tells the truth.
  if (filesrpc::AsFar(l.error()) != nullptr) return false;
  return base::Fail(l.error());
}

base::Error MakeDirOn(const base::Context& ctx, Doors& doors, const std::string& device,
                      const std::string& path) {
  if (device == kLocal) return here(doors.local().MkdirAll(path));
  auto c = doors.At(device);
  if (!c) return c.error();
  const FarSplit s = splitFar(device, path);
  base::Result<std::string> r =
      (*c)->Call(ctx, "fs.mkdir", {base::json::Quote(s.dir), base::json::Quote(s.name)});
  if (r) return {};
  if (const filesrpc::FarError* far = filesrpc::AsFar(r.error()); far != nullptr) {
    if (far->Msg().find("exist") != std::string::npos ||
        far->Msg().find("이미") != std::string::npos) {
      return {};
    }
  }
  return r.error();
}

// --- Far paths ----------------------------------------------------------------------------------

bool looksWindows(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  return path.size() >= 2 && path[1] == ':' && IsLetter(path[0]);
}

std::string JoinFar(std::string_view, std::string_view folder, std::string_view name) {
  if (looksWindows(folder)) {
    while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
    return std::string(folder) + "\\" + std::string(name);
  }
  return fp::Join({folder, name});
}

std::string BaseFar(std::string_view, std::string_view path) {
  if (looksWindows(path)) {
    const size_t i = path.find_last_of("\\/");
    if (i == std::string_view::npos) return std::string(path);
    return std::string(path.substr(i + 1));
  }
  return fp::Base(path);
}

FarSplit splitFar(std::string_view device, std::string_view path) {
  if (looksWindows(path)) {
    const size_t i = path.find_last_of("\\/");
    if (i == std::string_view::npos || i == 0) return {std::string(path), ""};
    if (i == 2 && path[1] == ':' && IsLetter(path[0])) {
      return {std::string(path.substr(0, 3)), std::string(path.substr(3))};
    }
    return {std::string(path.substr(0, i)), std::string(path.substr(i + 1))};
  }
  // The last element as BaseFar gives it, and everything before it, cleaned.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t i = trimmed.find_last_of('/');
  const std::string dir = i == std::string_view::npos ? "" : std::string(trimmed.substr(0, i + 1));
  return {fp::Clean(dir), BaseFar(device, path)};
}

bool withinFar(std::string_view folder, std::string_view path) {
  if (looksWindows(folder) || looksWindows(path)) {
    auto norm = [](std::string_view s) {
      std::string out;
      for (char c : s) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
      }
      while (!out.empty() && out.back() == '\\') out.pop_back();
      return out;
    };
    const std::string f = norm(folder), p = norm(path);
    return p == f || p.starts_with(f + "\\");
  }
  const std::string f = fp::Clean(folder), p = fp::Clean(path);
  if (f == "/") return p.starts_with("/");
  return p == f || p.starts_with(f + "/");
}

// --- Destinations -------------------------------------------------------------------------------

base::Result<Dst> openDst(Store& store, const std::string& dst, bool replace) {
  if (!replace) {
    auto w = store.Create(dst);
    if (!w) {
      base::Error cause = here(w.error());
      if (store.IsDir(dst)) return base::Fail(base::MakeError<clashError>(dst, std::move(cause)));
      return base::Fail(std::move(cause));
    }
    Dst d;
    WriteCloser* raw = w->get();
    d.w = std::move(*w);
    d.finish = [&store, dst, raw](Finish how) -> base::Error {
      base::Error closed = raw->Close();
      if (how == Finish::kDiscard) {
        (void)store.RemoveAll(dst);
        return {};
      }
      if (closed) {
        (void)store.RemoveAll(dst);
        return base::Errorf("받은 것을 못 닫았습니다: %w", closed);
      }
      return {};
    };
    return d;
  }
  if (base::Result<bool> isdir = store.IsDir(dst); isdir && *isdir) {
    return base::Fail(here(
        base::NewError("같은 이름의 폴더가 있어 덮어쓰지 않았습니다: " + BaseFar(kLocal, dst))));
  }
  const FarSplit s = splitFar(kLocal, dst);
  const std::string part_name = "." + s.name + "." + base::RandomHex(4) + ".vlpart";
  const std::string part = JoinFar(kLocal, s.dir, part_name);
  auto w = store.Create(part);
  if (!w) return base::Fail(here(w.error()));
  Dst d;
  WriteCloser* raw = w->get();
  d.w = std::move(*w);
  d.finish = [&store, part, part_name, name = s.name, raw](Finish how) -> base::Error {
    base::Error closed = raw->Close();
    if (how == Finish::kDiscard) {
      (void)store.RemoveAll(part);
      return {};
    }
    if (closed) {
      (void)store.RemoveAll(part);
      return base::Errorf("받은 것을 못 닫았습니다: %w", closed);
    }
    // One rename puts the new file in the old one's place: the name is never absent, and a
    // folder that took the name meanwhile makes the rename fail instead of being removed.
    if (base::Error err = store.Rename(part, name)) {
      return here(base::Errorf("새 %s 를 받았지만 이름을 못 붙였습니다(%s 로 남았습니다): %w", name,
                               part_name, err));
    }
    return {};
  };
  return d;
}

}  // namespace vantrel::across
