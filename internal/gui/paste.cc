// Pictures pasted into terminal sessions: a terminal cannot take a picture, so the picture is
// saved as a PNG file on the device where the session runs and the file's path is pasted in its
// place, for a program in the session to open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/filepath.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/gui/clip.h"
#include "internal/gui/daemonlink.h"
#include "internal/gui/files.h"
#include "internal/gui/log.h"
#include "internal/gui/sesslink.h"

namespace vantrel::gui {

using base::Errorf;
using base::Fail;
using base::NewError;
using Params = std::vector<std::string>;

namespace {

// Bytes handed to the file link as a stream.
class bytesReader final : public base::Reader {
 public:
  explicit bytesReader(std::string_view b) : b_(b) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    if (b_.empty()) return Fail(base::kEOF);
    const size_t n = std::min(p.size(), b_.size());
    memcpy(p.data(), b_.data(), n);
    b_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view b_;
};

base::Error writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) close(fd);
  }
};

std::string msSince(std::chrono::steady_clock::time_point start) {
  return base::FormatDuration(
      base::Round(std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start),
                  std::chrono::milliseconds(1)));
}

rpcAnswer pathAnswer(const std::string& path) {
  base::json::Writer w;
  w.BeginObject().String("path", path).EndObject();
  return w.Finish();
}

}  // namespace

std::string pasteLocalDir() { return base::filepath::Join({stageParent(), "vantrel-paste"}); }

base::Result<std::string> pasteLocal(const std::string& name, std::string_view bytes) {
  const std::string dir = pasteLocalDir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("붙일 자리를 못 만들었습니다: %w", base::Errno(errno)));
  }
  // The folder is opened without following a link and must be this user's alone: in a shared
  // temporary folder another user could have made it first, or put a link in its place.
  fdCloser d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return Fail(Errorf("붙일 자리를 못 만들었습니다: %w", base::Errno(errno)));
  struct stat st {};
  if (fstat(d.fd, &st) != 0) {
    return Fail(Errorf("붙일 자리를 못 만들었습니다: %w", base::Errno(errno)));
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Errorf("붙일 자리를 못 만들었습니다: %w",
                       Errorf("%s 가 이 사용자만의 폴더가 아니다", dir)));
  }
  // Only the newest pasted picture is kept; folders inside are left alone.
  if (int lfd = dup(d.fd); lfd >= 0) {
    if (DIR* dp = fdopendir(lfd)) {
      std::vector<std::string> gone;
      while (dirent* e = readdir(dp)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat es {};
        if (fstatat(d.fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(es.st_mode)) continue;
        gone.emplace_back(n);
      }
      closedir(dp);
      for (const std::string& n : gone) unlinkat(d.fd, n.c_str(), 0);
    } else {
      close(lfd);
    }
  }
  fdCloser f{openat(d.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600)};
  if (f.fd < 0) return Fail(Errorf("이미지를 못 썼습니다: %w", base::Errno(errno)));
  if (base::Error err = writeAll(f.fd, bytes)) {
    unlinkat(d.fd, name.c_str(), 0);
    return Fail(Errorf("이미지를 못 썼습니다: %w", err));
  }
  return base::filepath::Join({dir, name});
}

base::Result<std::string> pasteRemote(const base::Context& parent, const std::string& device,
                                      const std::string& name, std::string_view bytes) {
  auto [ctx, cancel] = base::WithTimeout(parent, pasteTimeout);
  across::Doors doors([](const std::string& dev) -> base::Result<filesrpc::DialFunc> {
    base::Result<std::string> sock = sockPath();
    if (!sock) return Fail(sock.error());
    return fsDoor(*sock, dev);
  });
  auto done = [&](base::Result<std::string> r) {
    doors.Close();
    cancel();
    return r;
  };
  base::Result<std::shared_ptr<filesrpc::Client>> cli = doors.At(device);
  if (!cli) return done(Fail(cli.error()));
  base::Result<std::string> places = (*cli)->Call(ctx, "fs.places", {});
  if (!places) return done(Fail(fsWhy(places.error())));
  std::string home;
  if (base::Result<base::json::Json> v = base::json::Parse(*places);
      v && v->is_object() && v->contains("home") && (*v)["home"].is_string()) {
    home = (*v)["home"].get<std::string>();
  }
  if (home.empty()) {
    return done(Fail(NewError("저쪽 홈을 모릅니다 — 파일 제공이 꺼져 있을 수 있습니다")));
  }
  const std::string dotDir = across::JoinFar(device, home, pasteDirName[0]);
  if (base::Error err = across::MakeDirOn(ctx, doors, device, dotDir)) {
    return done(Fail(fsWhy(err)));
  }
  const std::string dir = across::JoinFar(device, dotDir, pasteDirName[1]);
  if (base::Error err = across::MakeDirOn(ctx, doors, device, dir)) return done(Fail(fsWhy(err)));
  if (base::Result<localfs::Listing> l = across::ListOn(ctx, doors, device, dir)) {
    std::vector<std::string> old;
    for (const localfs::Entry& e : l->entries) {
      // A name that could not be an entry of the folder ("paste-/../x") would address another
      // file once joined.
      if (!e.dir && e.name.starts_with("paste-") && safeFarName(e.name)) {
        old.push_back(across::JoinFar(device, dir, e.name));
      }
    }
    if (!old.empty()) {
      base::json::Writer paths;
      paths.BeginArray();
      for (const std::string& p : old) paths.String(p);
      paths.EndArray();
      base::Result<std::string> del =
          (*cli)->Call(ctx, "fs.delete", {paths.Finish().value_or("[]"), std::string("true")});
      if (!del) {
        Logf("paste: 지난 이미지 %d장을 못 지웠다(%s) — %v", old.size(), device, del.error());
      }
    }
  }
  const std::string target = across::JoinFar(device, dir, name);
  bytesReader r(bytes);
  if (base::Error err = across::PushReader(ctx, doors, device, target, r,
                                           static_cast<int64_t>(bytes.size()), nullptr, name)) {
    return done(Fail(fsWhy(err)));
  }
  return done(target);
}

rpcAnswer pasteImageBytes(const rpcWin& win, const Params& params, std::string_view bytes,
                          std::chrono::steady_clock::time_point start) {
  const std::string device = stringParam(params[0]).value_or("");
  const std::string name = pasteNameNow();
  base::Result<std::string> saved;
  if (device == kLocalDevice) {
    saved = pasteLocal(name, bytes);
  } else {
    auto [ctx, cancel] = windowBound(win, base::Background());
    saved = pasteRemote(ctx, device, name, bytes);
    cancel();
  }
  if (!saved) {
    Logf("paste: 이미지를 %s 에 못 놓았다 — %v", device, saved.error());
    return Fail(saved.error());
  }
  Logf("paste: 이미지 %d바이트를 %s 의 %s 에 놓았다 · %s", bytes.size(), device, *saved,
       msSince(start));
  const std::string pathJSON = base::json::Quote(*saved);
  base::Result<std::shared_ptr<sessLink>> link =
      linkOfCall("sess.paste", {params[0], params[1], pathJSON}, win);
  if (!link) return Fail(link.error());
  rpcAnswer pasted = (*link)->call("sess.paste", {params[1], pathJSON});
  if (!pasted) return Fail(pasted.error());
  return pathAnswer(*saved);
}

rpcAnswer pasteImage(const rpcWin& win, const Params& params) {
  if (params.size() < 3) return Fail(NewError("sess.pasteImage: 기기·세션·이미지가 다 와야 한다"));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev || dev->empty()) return Fail(NewError("sess.pasteImage: 어느 기기인지가 없다"));
  base::Result<std::string> sess = stringParam(params[1]);
  if (!sess || sess->empty()) return Fail(NewError("sess.pasteImage: 어느 세션인지가 없다"));
  base::Result<std::string> image = stringParam(params[2]);
  if (!image) return Fail(Errorf("sess.pasteImage: 이미지가 문자열이 아니다: %w", image.error()));
  const auto start = std::chrono::steady_clock::now();
  Logf("paste: 받았다 — base64 %d글자 · %s", image->size(), *dev);
  base::Result<std::string> bytes = base::text::Base64Decode(*image);
  if (!bytes || bytes->empty()) return Fail(NewError("클립보드 이미지를 못 읽었습니다"));
  return pasteImageBytes(win, params, *bytes, start);
}

rpcAnswer pasteClip(const rpcWin& win, const Params& params) {
  if (params.size() < 2) return Fail(NewError("sess.pasteClip: 기기·세션이 다 와야 한다"));
  base::Result<std::string> dev = stringParam(params[0]);
  if (!dev || dev->empty()) return Fail(NewError("sess.pasteClip: 어느 기기인지가 없다"));
  const auto start = std::chrono::steady_clock::now();
  base::Result<clipRead> got = clipboardRead();
  if (!got) return Fail(got.error());
  if (got->text) {
    base::Result<std::shared_ptr<sessLink>> link =
        linkOfCall("sess.paste", {params[0], params[1], base::json::Quote(*got->text)}, win);
    if (!link) return Fail(link.error());
    return (*link)->call("sess.paste", {params[1], base::json::Quote(*got->text)});
  }
  Logf("paste: 📎 — 클립보드 그림 %d바이트(PNG) · %s", got->png.size(), *dev);
  return pasteImageBytes(win, params, got->png, start);
}

}  // namespace vantrel::gui
