// Transfers within this machine: the plan of what goes where, the questions on clashing names,
// merging a folder into one of the same name, and the runner that carries a plan out.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/gui/files.h"
#include "internal/localfs/localfs.h"

namespace vantrel::gui {

namespace {

namespace stdfs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::NewError;

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A path cleaned as a slash path, without a trailing separator.
std::string cleaned(const std::string& path) {
  std::string p = stdfs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string nameOf(const std::string& path) { return stdfs::path(cleaned(path)).filename(); }
std::string parentOf(const std::string& path) {
  std::string p = stdfs::path(cleaned(path)).parent_path();
  return p.empty() ? "." : p;
}

base::Result<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(base::NewPathError("lstat", path, errno));
  return st;
}

// The real place of an entry: its folder with every link resolved, and its own name as it stands
// (the entry itself may be a link, which a transfer carries as a link).
std::string realPlace(const std::string& path) {
  std::error_code ec;
  stdfs::path dir = stdfs::weakly_canonical(parentOf(path), ec);
  if (ec) dir = stdfs::absolute(parentOf(path), ec);
  std::string name = nameOf(path);
  if (name.empty() || name == "/") return dir.string();
  return (dir / name).lexically_normal().string();
}

std::string realFolder(const std::string& path) {
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(path, ec);
  return ec ? cleaned(path) : cleaned(p.string());
}

// Whether folder is item or lies inside it.
bool within(const std::string& item, const std::string& folder) {
  if (folder == item) return true;
  if (item == "/") return true;
  return folder.size() > item.size() && folder.compare(0, item.size(), item) == 0 &&
         folder[item.size()] == '/';
}

bool endsInSeparator(const std::string& s) {
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- The portable runner --------------------------------------------------------------------

constexpr size_t kChunk = 1 << 20;

base::Error copyBytes(int in, int out, const std::string& src) {
  bool ranged = true;
  std::vector<char> buf;
  for (;;) {
    if (ranged) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return base::NewPathError("copy", src, errno);
      }
      ranged = false;
      buf.resize(kChunk);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewPathError("read", src, errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::NewPathError("write", src, errno);
      off += w;
    }
  }
}

// Copies one regular file to a new file at dst with the permission bits given; never writes over
// an existing entry. A copy that fails leaves nothing at dst.
base::Error copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  base::Result<base::Fd> in = base::OpenRegularFile(src);
  if (!in) return in.error();
  base::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::NewPathError("open", dst, errno);
  base::Error err = copyBytes(in->get(), out.get(), src);
  if (!err && ::fchmod(out.get(), perm & 0777) != 0) err = base::NewPathError("chmod", dst, errno);
  if (::close(out.Release()) != 0 && !err) err = base::NewPathError("close", dst, errno);
  if (err) ::unlink(dst.c_str());
  return err;
}

// A copy of a link: the same target text, never followed.
base::Error copyLink(const std::string& src, const std::string& dst) {
  std::error_code ec;
  stdfs::path target = stdfs::read_symlink(src, ec);
  if (ec) return base::NewPathError("readlink", src, ec.value());
  if (::symlink(target.c_str(), dst.c_str()) != 0) return base::NewPathError("symlink", dst, errno);
  return {};
}

// Copies a tree: folders with their bits (after their entries, so a read-only folder can be
// filled), files new, links as links, entries in name order; the first failure stops it.
base::Error copyTree(const std::string& src, const std::string& dst) {
  base::Result<struct stat> st = lstatOf(src);
  if (!st) return st.error();
  if (S_ISLNK(st->st_mode)) return copyLink(src, dst);
  if (S_ISREG(st->st_mode)) return copyFile(src, dst, st->st_mode);
  if (!S_ISDIR(st->st_mode)) return Errorf("%s 는 보통 파일도 폴더도 아니어서 베낄 수 없습니다", nameOf(src));
  std::error_code ec;
  stdfs::create_directories(parentOf(dst), ec);
  if (::mkdir(dst.c_str(), 0700) != 0) return base::NewPathError("mkdir", dst, errno);
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return base::NewPathError("readdir", src, ec.value());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (base::Error err = copyTree(src + "/" + name, dst + "/" + name)) return err;
  }
  if (::chmod(dst.c_str(), st->st_mode & 0777) != 0) return base::NewPathError("chmod", dst, errno);
  return {};
}

// Writes the source beside dst under a hidden temporary name and renames it over dst: the old
// file stays whole until the new one is complete.
base::Error replaceFile(const std::string& src, const std::string& dst) {
  base::Result<struct stat> st = lstatOf(src);
  if (!st) return st.error();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  for (int i = 0;; ++i) {
    tmp = parentOf(dst) + "/." + nameOf(dst) + "." + std::to_string(rng() % 1000000000) + ".vlpart";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      break;
    }
    if (errno != EEXIST || i == 100) return base::NewPathError("open", tmp, errno);
  }
  base::Error err = S_ISLNK(st->st_mode) ? copyLink(src, tmp) : copyFile(src, tmp, st->st_mode);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    base::Error why = base::NewPathError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Errorf("새 %s 를 베꼈지만 이름을 못 붙여 옛 것을 남겼습니다: %w", nameOf(dst), why);
  }
  return {};
}

base::Error removeTree(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) return base::NewPathError("remove", path, ec.value());
  return {};
}

base::Error runOne(const transferPlan& p, bool move, bool replace) {
  if (move) {
    unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, p.src.c_str(), AT_FDCWD, p.dst.c_str(), flags) == 0) return {};
  }
  base::Error err = replace ? replaceFile(p.src, p.dst) : copyTree(p.src, p.dst);
  if (err) return err;
  if (move) {
    if (base::Error gone = removeTree(p.src)) {
      return Errorf("%s 를 베꼈지만 원본을 못 지웠습니다: %w", nameOf(p.src), gone);
    }
  }
  return {};
}

// --- Clashes --------------------------------------------------------------------------------

struct asked {
  uint64_t owner = 0;
  bool move = false;
  askFunc ask;
  std::string all;  // "", "skip" or "overwrite"
};

base::Result<bool> resolve(asked& a, const std::string& src, const std::string& dst);

// A folder into an existing folder of the same name: what is not there goes in one batch, the
// rest is settled name by name. Went when any entry went.
base::Result<bool> merge(asked& a, const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<std::string> names;
  for (stdfs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(Errorf("%s 를 못 열었다: %w", nameOf(src), base::Errno(ec.value())));
  std::sort(names.begin(), names.end());
  std::vector<transferPlan> clean, clashing;
  for (const std::string& name : names) {
    transferPlan p{src + "/" + name, dst + "/" + name, false};
    struct stat st {};
    p.clash = ::lstat(p.dst.c_str(), &st) == 0 || errno != ENOENT;
    (p.clash ? clashing : clean).push_back(std::move(p));
  }
  bool went = false;
  if (!clean.empty()) {
    if (base::Error err = runPlan()(a.owner, clean, a.move, false)) return Fail(err);
    went = true;
  }
  for (const transferPlan& p : clashing) {
    base::Result<bool> r = resolve(a, p.src, p.dst);
    if (!r) return r;
    went = went || *r;
  }
  if (a.move) (void)::rmdir(src.c_str());
  return went;
}

// Settles one clashing item: whether it went.
base::Result<bool> resolve(asked& a, const std::string& src, const std::string& dst) {
  base::Result<struct stat> s = lstatOf(src);
  if (!s) return Fail(s.error());
  base::Result<struct stat> d = lstatOf(dst);
  if (!d) {
    if (base::Error err = runPlan()(a.owner, {{src, dst, false}}, a.move, false)) return Fail(err);
    return true;
  }
  const bool sdir = S_ISDIR(s->st_mode), ddir = S_ISDIR(d->st_mode);
  if (sdir && ddir) return merge(a, src, dst);
  if (sdir != ddir) {
    return Fail(Errorf("같은 이름의 %s 이(가) 있어 옮기지 않았습니다: %s", ddir ? "폴더" : "파일",
                       nameOf(dst)));
  }
  std::string choice = a.all;
  if (choice.empty()) {
    base::Result<std::string> got = a.ask(across::Clash{
        .name = nameOf(dst),
        .size = s->st_size,
        .mtime = s->st_mtim.tv_sec,
        .old_size = d->st_size,
        .old_mtime = d->st_mtim.tv_sec,
    });
    if (!got) return Fail(got.error());
    choice = *got;
  }
  if (choice == across::kSkip || choice == across::kSkipAll) {
    if (choice == across::kSkipAll) a.all = across::kSkip;
    return false;
  }
  if (choice == across::kOverwrite || choice == across::kOverwriteAll) {
    if (choice == across::kOverwriteAll) a.all = across::kOverwrite;
    if (base::Error err = runPlan()(a.owner, {{src, dst, true}}, a.move, true)) return Fail(err);
    return true;
  }
  return Fail(errCut);
}

}  // namespace

base::Result<bool> clashOf(const std::string& src, const std::string& dst) {
  struct stat d {};
  if (::lstat(dst.c_str(), &d) != 0) return errno != ENOENT;
  struct stat s {};
  if (::lstat(src.c_str(), &s) != 0) return true;
  if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
    return Fail(Errorf("%s 는 이미 이 자리에 있습니다", nameOf(src)));
  }
  return true;
}

base::Result<transferPlan> planRename(const std::string& path, const std::string& dst) {
  if (blank(path)) return Fail(ErrNothingToDrag);
  const std::string src = cleaned(path);
  if (base::Result<struct stat> st = lstatOf(src); !st) {
    return Fail(Errorf("%s 를 못 찾았다: %w", nameOf(src), st.error()));
  }
  const std::string to = cleaned(dst);
  const std::string parent = parentOf(to);
  if (!isDir(parent)) return Fail(Errorf("받는 자리를 못 열었다: %s", parent));
  if (within(realPlace(src), realPlace(to))) {
    return Fail(Errorf("%s 안으로는 옮길 수 없습니다", nameOf(src)));
  }
  base::Result<bool> clash = clashOf(src, to);
  if (!clash) return Fail(clash.error());
  return transferPlan{src, to, *clash};
}

base::Result<std::vector<transferPlan>> planTransfer(const std::vector<std::string>& paths,
                                                     const std::string& dst) {
  if (paths.empty()) return Fail(ErrNothingToDrag);
  if (!endsInSeparator(dst) && !isDir(dst)) {
    if (paths.size() == 1) {
      base::Result<transferPlan> one = planRename(paths[0], dst);
      if (!one) return Fail(one.error());
      return std::vector<transferPlan>{*one};
    }
    base::Result<struct stat> st = lstatOf(dst);
    if (st) return Fail(localfs::kErrNotADir);
    return Fail(Errorf("받는 자리를 못 열었다: %w", st.error()));
  }
  struct stat st {};
  if (::stat(dst.c_str(), &st) != 0) {
    return Fail(Errorf("받는 자리를 못 열었다: %w", base::NewPathError("stat", dst, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(localfs::kErrNotADir);
  const std::string folder = cleaned(dst);
  const std::string real = realFolder(folder);
  std::vector<transferPlan> plan;
  for (const std::string& path : paths) {
    if (blank(path)) continue;
    const std::string src = cleaned(path);
    const std::string name = nameOf(src);
    if (base::Result<struct stat> s = lstatOf(src); !s) {
      return Fail(Errorf("%s 를 못 찾았다: %w", name, s.error()));
    }
    const std::string place = realPlace(src);
    if (realFolder(parentOf(src)) == real) return Fail(Errorf("%s 는 이미 이 자리에 있습니다", name));
    if (within(place, real)) return Fail(Errorf("%s 안으로는 옮길 수 없습니다", name));
    transferPlan p{src, (stdfs::path(folder) / name).string(), false};
    base::Result<bool> clash = clashOf(p.src, p.dst);
    if (!clash) return Fail(clash.error());
    p.clash = *clash;
    plan.push_back(std::move(p));
  }
  if (plan.empty()) return Fail(ErrNothingToDrag);
  return plan;
}

base::Error portableRun(uint64_t, const std::vector<transferPlan>& plan, bool move, bool replace) {
  for (size_t i = 0; i < plan.size(); ++i) {
    base::Error err = runOne(plan[i], move, replace);
    if (!err) continue;
    if (i == 0) return err;
    return Errorf("%d 개까지 갔습니다 — %w", i, err);
  }
  return {};
}

planRunner& runPlan() {
  static planRunner* runner = new planRunner(portableRun);
  return *runner;
}

std::string ToJson(const transferDone& done) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("n").Int(done.n);
  w.Key("move").Bool(done.move);
  if (!done.as.empty()) w.Key("as").String(done.as);
  w.EndObject();
  return w.Finish().value_or("null");
}

base::Result<transferDone> fsTransferOwned(uint64_t owner, const std::vector<std::string>& paths,
                                           const std::string& dst, bool move, askFunc ask) {
  base::Result<std::vector<transferPlan>> plan = planTransfer(paths, dst);
  if (!plan) return Fail(plan.error());
  std::vector<transferPlan> clean, clashing;
  for (const transferPlan& p : *plan) {
    if (p.clash && !ask) return Fail(Errorf("이미 있습니다: %s", nameOf(p.dst)));
    (p.clash ? clashing : clean).push_back(p);
  }
  if (!clean.empty()) {
    if (base::Error err = runPlan()(owner, clean, move, false)) return Fail(err);
  }
  asked a{owner, move, std::move(ask), ""};
  int64_t went = static_cast<int64_t>(clean.size());
  for (const transferPlan& p : clashing) {
    base::Result<bool> r = resolve(a, p.src, p.dst);
    if (!r) {
      if (went == 0) return Fail(r.error());
      return Fail(Errorf("%d 개까지 갔습니다 — %w", went, r.error()));
    }
    if (*r) ++went;
  }
  transferDone done{went, move, ""};
  if (plan->size() == 1 && went == 1 && nameOf((*plan)[0].src) != nameOf((*plan)[0].dst)) {
    done.as = nameOf((*plan)[0].dst);
  }
  return done;
}

}  // namespace vantrel::gui
