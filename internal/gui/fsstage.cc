// Opening files: a far file is first fetched into a staging folder of the process (each copy
// alone in a numbered subfolder, under the far file's own name) and opened from there with its
// default program; the copy never goes back. And the panes' thumbnails.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/across/across.h"
#include "internal/fileshost/thumb.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace fp = base::filepath;

namespace {

using base::Errorf;
using base::Fail;
using base::NewError;

constexpr base::Duration kThumbLimit = std::chrono::seconds(30);

struct stageState {
  std::mutex mu;
  std::string dir;  // guarded by mu; empty until the first staging
  uint64_t n = 0;   // guarded by mu; never reset
};
stageState& stage() {
  static auto* s = new stageState;
  return *s;
}

// Writes into an open file, whole.
class fdWriter final : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      const ssize_t n = write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errno(errno);
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

rpcAnswer stageAnswer(const std::string& path, bool copy) {
  base::json::Writer w;
  w.BeginObject().String("path", path).Bool("copy", copy).EndObject();
  return w.Finish();
}

// Fetches the far file into a new numbered subfolder; on any failure the subfolder goes.
rpcAnswer fsStage(const rpcWin& win, const std::string& device, const std::string& path) {
  if (device == kLocalDevice) return stageAnswer(path, false);
  base::Result<std::string> dir = stageDir();
  if (!dir) return Fail(dir.error());
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(stage().mu);
    n = ++stage().n;
  }
  const std::string sub = fp::Join({*dir, std::to_string(n)});
  if (mkdir(sub.c_str(), 0755) != 0) {
    return Fail(Errorf("내려 놓을 자리를 못 만들었습니다: %w", base::Errno(errno)));
  }
  bool staged = false;
  base::Fd dirfd;
  base::Fd file;
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    file.Reset();
    dirfd.Reset();
    if (!staged) {
      std::error_code ec;
      std::filesystem::remove_all(sub, ec);
    }
  }};

  // The name comes from the other device: it must name one entry of this subfolder, nothing
  // above it or beside it.
  const std::string name = across::BaseFar(device, path);
  if (!safeFarName(name)) return Fail(Errorf("그쪽 이름을 여기서 쓸 수 없습니다: %q", name));
  dirfd = base::Fd(open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.valid()) return Fail(base::NewPathError("open", sub, errno));
  file = base::Fd(openat(dirfd.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return Fail(base::NewPathError("open", fp::Join({sub, name}), errno));

  base::Result<std::string> sock = sockPath();
  if (!sock) return Fail(sock.error());
  auto [ctx, cancel] = windowBound(win, base::Background());
  fdWriter out(file.get());
  filesrpc::Fetched got = filesrpc::FetchSized(ctx, fsDoor(*sock, device), path, out, nullptr);
  cancel();
  if (got.err) return Fail(got.err);
  if (close(file.Release()) != 0) {
    return Fail(Errorf("받은 것을 못 닫았습니다: %w", base::Errno(errno)));
  }
  staged = true;
  return stageAnswer(fp::Join({sub, name}), true);
}

rpcAnswer fsOpen(const std::string& path) {
  if (base::text::TrimSpace(path).empty()) return Fail(NewError("gui: 열 것이 없다"));
  const std::string name = fp::Base(path);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("%s 를 못 찾았다: %w", name, base::NewPathError("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("%s 는 폴더입니다", name));
  // Absolute, so that a name beginning with "-" reaches the opener as a file, not an option.
  base::Result<std::string> abs = fp::Abs(path);
  if (!abs) return Fail(Errorf("%s 를 못 열었습니다: %w", name, abs.error()));
  if (base::Error err = localfs::Open(*abs)) return Fail(Errorf("%s 를 못 열었습니다: %w", name, err));
  base::json::Writer w;
  w.BeginObject().String("opened", name).EndObject();
  return w.Finish();
}

rpcAnswer thumbAnswer(std::string_view jpeg) {
  base::json::Writer w;
  w.BeginObject().String("data", base::text::Base64Encode(jpeg)).EndObject();
  return w.Finish();
}

// No thumbnail is an empty one; only a failure to reach the device is an error.
rpcAnswer fsThumb(const base::Context& ctx, const std::string& device, const std::string& path) {
  if (device == kLocalDevice) {
    base::Result<std::string> jpeg = fileshost::Thumbnail(path, {}, ctx);
    return thumbAnswer(jpeg ? *jpeg : "");
  }
  base::Result<std::string> sock = sockPath();
  if (!sock) return Fail(sock.error());
  base::Result<std::string> jpeg = filesrpc::Thumb(ctx, fsDoor(*sock, device), path);
  if (jpeg) return thumbAnswer(*jpeg);
  if (base::Is(jpeg.error(), filesrpc::ErrNoThumb) || filesrpc::AsFar(jpeg.error()) != nullptr) {
    return thumbAnswer("");
  }
  return Fail(fsWhy(jpeg.error()));
}

}  // namespace

// The user's runtime folder (private to the user, emptied at log-out); the temporary folder
// where the session has none.
std::string stageParent() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = getenv(var);
    struct stat st {};
    if (v != nullptr && fp::IsAbs(v) && stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
  }
  return "/tmp";
}

base::Result<std::string> stageDir() {
  std::lock_guard<std::mutex> lock(stage().mu);
  if (!stage().dir.empty()) return stage().dir;
  // mkdtemp makes it 0700 under a random name: nobody else can put or swap anything inside.
  std::string tmpl = fp::Join({stageParent(), "vantrel-open-XXXXXX"});
  if (mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("내려 놓을 자리를 못 만들었습니다: %w", base::Errno(errno)));
  }
  stage().dir = tmpl;
  return tmpl;
}

void stageClean() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(stage().mu);
    dir = std::exchange(stage().dir, "");
  }
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

rpcAnswer fsStageMethod(const rpcWin& win, const std::vector<std::string>& params) {
  if (params.size() < 2) return Fail(NewError("fs.stage: 어느 기기의 무엇인지가 없다"));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev || dev->empty()) return Fail(NewError("fs.stage: 기기가 없다"));
  base::Result<std::string> path = stringParam(params[1]);
  if (!path || path->empty()) return Fail(NewError("fs.stage: 경로가 없다"));
  return fsStage(win, *dev, *path);
}

rpcAnswer fsOpenMethod(const rpcWin&, const std::vector<std::string>& params) {
  if (params.empty()) return Fail(NewError("fs.open: 열 자리가 없다"));
  base::Result<std::string> path = stringParam(params[0]);
  if (!path) return Fail(Errorf("fs.open: 경로가 문자열이 아니다: %w", path.error()));
  return fsOpen(*path);
}

rpcAnswer fsThumbMethod(const rpcWin&, const std::vector<std::string>& params) {
  base::Result<fsArgs> a = fsDevice("fs.thumb", params);
  if (!a) return Fail(a.error());
  if (a->rest.empty()) return Fail(NewError("그림 파일이 없다"));
  base::Result<std::string> path = stringParam(a->rest[0]);
  if (!path) return Fail(Errorf("경로가 문자열이 아니다: %w", path.error()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kThumbLimit);
  rpcAnswer got = fsThumb(ctx, a->device, *path);
  cancel();
  return got;
}

}  // namespace vantrel::gui
