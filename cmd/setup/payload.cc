#include "cmd/setup/payload.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/filepath.h"
#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"

namespace vantrel::setup {

namespace {

constexpr std::string_view kHead = "VNTRLPAY", kEnd = "VNTRLEND";
constexpr size_t kChunk = 1 << 16;

using digest = std::array<uint8_t, 32>;

struct hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  hasher() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  digest sum() {
    digest d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
    return d;
  }
};

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t getLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

base::Error readAt(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Errorf("reading the setup file: %w", base::Errno(errno));
    if (got == 0) return base::NewError("reading the setup file: it ended early");
    p += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return {};
}

base::Error writeAll(int fd, const void* buf, size_t n, const std::string& what) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Errorf("writing %s: %w", what, base::Errno(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies n bytes of `from` at `at` to `to`, through the hash when one is given.
base::Error copyRange(int from, uint64_t at, uint64_t n, int to, const std::string& what,
                      hasher* h) {
  std::vector<uint8_t> buf(kChunk);
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (base::Error err = readAt(from, buf.data(), take, at)) return err;
    if (h != nullptr) h->add(buf.data(), take);
    if (to >= 0) {
      if (base::Error err = writeAll(to, buf.data(), take, what)) return err;
    }
    at += take;
    n -= take;
  }
  return {};
}

base::Result<uint64_t> fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Errorf("fstat: %w", base::Errno(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::NewError("not a regular file"));
  return static_cast<uint64_t>(st.st_size);
}

base::Error damaged(std::string_view why) {
  return base::Errorf("the setup file is damaged (cut short or altered): %s", why);
}

// Removes everything inside the folder open at `dir` (files and, depth first, folders).
void removeInside(int dir) {
  const int again = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return;
  DIR* d = ::fdopendir(again);
  if (d == nullptr) {
    ::close(again);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (::unlinkat(dir, n.c_str(), 0) == 0) continue;
    const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removeInside(sub);
    ::close(sub);
    (void)::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool ValidName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

base::Result<uint64_t> ImageEnd(int fd) {
  Elf64_Ehdr eh{};
  if (base::Error err = readAt(fd, &eh, sizeof eh, 0)) return base::Fail(err);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return base::Fail(base::NewError("the setup file is not a 64-bit ELF program"));
  }
  uint64_t end = sizeof eh;
  end = std::max<uint64_t>(end, eh.e_phoff + uint64_t{eh.e_phnum} * eh.e_phentsize);
  end = std::max<uint64_t>(end, eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize);
  for (unsigned i = 0; i < eh.e_phnum && eh.e_phentsize == sizeof(Elf64_Phdr); ++i) {
    Elf64_Phdr ph{};
    if (base::Error err = readAt(fd, &ph, sizeof ph, eh.e_phoff + i * sizeof ph)) {
      return base::Fail(err);
    }
    end = std::max<uint64_t>(end, ph.p_offset + ph.p_filesz);
  }
  for (unsigned i = 0; i < eh.e_shnum && eh.e_shentsize == sizeof(Elf64_Shdr); ++i) {
    Elf64_Shdr sh{};
    if (base::Error err = readAt(fd, &sh, sizeof sh, eh.e_shoff + i * sizeof sh)) {
      return base::Fail(err);
    }
    if (sh.sh_type != SHT_NOBITS) end = std::max<uint64_t>(end, sh.sh_offset + sh.sh_size);
  }
  return end;
}

base::Result<std::vector<Entry>> ReadPayload(int fd) {
  base::Result<uint64_t> size = fileSize(fd);
  if (!size) return base::Fail(base::Errorf("the setup file: %w", size.error()));
  base::Result<uint64_t> image = ImageEnd(fd);
  if (!image) return base::Fail(image.error());
  if (*size <= *image) return base::Fail(ErrNoPayload);
  if (*size - *image < kTrailerSize) return base::Fail(damaged("no trailer at its end"));
  std::array<uint8_t, kTrailerSize> t{};
  if (base::Error err = readAt(fd, t.data(), t.size(), *size - kTrailerSize)) {
    return base::Fail(err);
  }
  if (std::memcmp(t.data(), kHead.data(), 8) != 0 ||
      std::memcmp(t.data() + 48, kEnd.data(), 8) != 0) {
    return base::Fail(damaged("no trailer at its end"));
  }
  const uint64_t length = getLE(t.data() + 8, 8);
  if (length != *size - *image - kTrailerSize) {
    return base::Fail(damaged(base::Sprintf("the trailer names %d payload bytes, the file holds %d",
                                            length, *size - *image - kTrailerSize)));
  }
  hasher h;
  if (base::Error err = copyRange(fd, *image, length, -1, "", &h)) return base::Fail(err);
  if (h.sum() != std::to_array(*reinterpret_cast<const uint8_t(*)[32]>(t.data() + 16))) {
    return base::Fail(damaged("the payload's SHA-256 is not the trailer's"));
  }
  // The entries, each within the payload.
  std::vector<Entry> entries;
  const uint64_t stop = *image + length;
  for (uint64_t at = *image; at < stop;) {
    uint8_t head[2];
    if (stop - at < 2) return base::Fail(damaged("an entry runs past the payload"));
    if (base::Error err = readAt(fd, head, 2, at)) return base::Fail(err);
    const uint64_t nameLen = getLE(head, 2);
    if (stop - at < 2 + nameLen + 12) return base::Fail(damaged("an entry runs past the payload"));
    Entry e;
    e.name.resize(nameLen);
    uint8_t meta[12];
    if (base::Error err = readAt(fd, e.name.data(), nameLen, at + 2)) return base::Fail(err);
    if (base::Error err = readAt(fd, meta, 12, at + 2 + nameLen)) return base::Fail(err);
    e.executable = (getLE(meta, 4) & S_IXUSR) != 0;
    e.size = getLE(meta + 4, 8);
    e.offset = at + 2 + nameLen + 12;
    if (e.size > stop - e.offset) return base::Fail(damaged("an entry runs past the payload"));
    if (!ValidName(e.name)) {
      return base::Fail(damaged(base::Sprintf("an entry has the name %q", e.name)));
    }
    for (const Entry& seen : entries) {
      if (seen.name == e.name) {
        return base::Fail(damaged(base::Sprintf("two entries have the name %q", e.name)));
      }
    }
    at = e.offset + e.size;
    entries.push_back(std::move(e));
  }
  return entries;
}

base::Error Pack(const std::string& stub, const std::vector<PackFile>& files,
                 const std::string& out) {
  if (files.empty() || files.front().name != kInstallerName) {
    return base::Errorf("the first file packed must be named %q", kInstallerName);
  }
  base::Fd in(::open(stub.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::Errorf("open %s: %w", stub, base::Errno(errno));
  base::Result<uint64_t> size = fileSize(in.get());
  if (!size) return base::Errorf("%s: %w", stub, size.error());
  base::Result<uint64_t> image = ImageEnd(in.get());
  if (!image) return base::Errorf("%s: %w", stub, image.error());
  if (*image != *size) return base::Errorf("%s already carries a payload", stub);
  std::vector<std::pair<base::Fd, uint64_t>> sources;
  for (const PackFile& f : files) {
    if (!ValidName(f.name)) return base::Errorf("%q is not a plain file name", f.name);
    for (const PackFile& g : files) {
      if (&g != &f && g.name == f.name) return base::Errorf("%q is packed twice", f.name);
    }
    base::Fd src(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return base::Errorf("open %s: %w", f.path, base::Errno(errno));
    base::Result<uint64_t> n = fileSize(src.get());
    if (!n) return base::Errorf("%s: %w", f.path, n.error());
    sources.emplace_back(std::move(src), *n);
  }
  base::Fd o(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!o.valid()) return base::Errorf("create %s: %w", out, base::Errno(errno));
  if (base::Error err = copyRange(in.get(), 0, *size, o.get(), out, nullptr)) return err;
  hasher h;
  uint64_t length = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    ::fstat(sources[i].first.get(), &st);
    std::string head;
    putLE(head, files[i].name.size(), 2);
    head += files[i].name;
    putLE(head, st.st_mode & 0777, 4);
    putLE(head, sources[i].second, 8);
    h.add(head.data(), head.size());
    if (base::Error err = writeAll(o.get(), head.data(), head.size(), out)) return err;
    if (base::Error err =
            copyRange(sources[i].first.get(), 0, sources[i].second, o.get(), out, &h)) {
      return err;
    }
    length += head.size() + sources[i].second;
  }
  std::string trailer(kHead);
  putLE(trailer, length, 8);
  const digest d = h.sum();
  trailer.append(reinterpret_cast<const char*>(d.data()), d.size());
  trailer += kEnd;
  if (base::Error err = writeAll(o.get(), trailer.data(), trailer.size(), out)) return err;
  if (::fchmod(o.get(), 0755) != 0) return base::Errorf("chmod %s: %w", out, base::Errno(errno));
  return {};
}

// --- Unpacking
// ------------------------------------------------------------------------------------

Unpacked::Unpacked(Unpacked&& o) noexcept
    : folder_(std::exchange(o.folder_, {})), dir_(std::move(o.dir_)) {}
Unpacked& Unpacked::operator=(Unpacked&& o) noexcept {
  if (this != &o) {
    Clean();
    folder_ = std::exchange(o.folder_, {});
    dir_ = std::move(o.dir_);
  }
  return *this;
}
Unpacked::~Unpacked() { Clean(); }

std::string Unpacked::installer() const {
  return base::filepath::Join({folder_, std::string(kInstallerName)});
}

void Unpacked::Clean() {
  if (!dir_.valid()) return;
  removeInside(dir_.get());
  dir_.Reset();
  (void)::rmdir(folder_.c_str());
  folder_.clear();
}

std::string TempParent() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

base::Result<Unpacked> Extract(const std::string& setupFile, const std::string& tmp) {
  base::Fd self(::open(setupFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!self.valid()) {
    return base::Fail(base::Errorf("open %s: %w", setupFile, base::Errno(errno)));
  }
  base::Result<std::vector<Entry>> entries = ReadPayload(self.get());
  if (!entries && base::Is(entries.error(), ErrNoPayload)) {
    return base::Fail(
        base::Errorf("this build carries no installer (%s) - %s", kInstallerName, kPackTool));
  }
  if (!entries) return base::Fail(entries.error());
  if (entries->empty() || entries->front().name != kInstallerName) {
    return base::Fail(
        base::Errorf("this build carries no installer (%s) - %s", kInstallerName, kPackTool));
  }
  // The folder's parent must not let others rename or replace what we make in it.
  struct stat pst {};
  if (::stat(tmp.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
    return base::Fail(base::Errorf("the temporary folder %s: %w", tmp, base::Errno(errno)));
  }
  if ((pst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (pst.st_mode & S_ISVTX) == 0) {
    return base::Fail(
        base::Errorf("the temporary folder %s is writable by others and not sticky", tmp));
  }
  Unpacked u;
  for (int tries = 0;; ++tries) {
    const std::string folder = base::filepath::Join({tmp, "vantrel-setup-" + base::RandomHex(8)});
    if (::mkdir(folder.c_str(), 0700) == 0) {
      u.folder_ = folder;
      break;
    }
    if (errno != EEXIST || tries >= 8) {
      return base::Fail(base::Errorf("making %s: %w", folder, base::Errno(errno)));
    }
  }
  u.dir_ = base::Fd(::open(u.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!u.dir_.valid()) {
    const int e = errno;
    (void)::rmdir(u.folder_.c_str());
    return base::Fail(base::Errorf("holding %s: %w", u.folder_, base::Errno(e)));
  }
  // Made by us, ours alone: another owner or mode means it is not the folder just made.
  struct stat st {};
  if (::fstat(u.dir_.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    u.dir_.Reset();
    return base::Fail(base::Errorf("holding %s: not a folder of our own", u.folder_));
  }
  for (const Entry& e : *entries) {
    const std::string path = base::filepath::Join({u.folder_, e.name});
    base::Fd out(::openat(u.dir_.get(), e.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          e.executable ? 0700 : 0600));
    if (!out.valid()) return base::Fail(base::Errorf("create %s: %w", path, base::Errno(errno)));
    if (base::Error err = copyRange(self.get(), e.offset, e.size, out.get(), path, nullptr)) {
      return base::Fail(err);
    }
    if (::close(out.Release()) != 0) {
      return base::Fail(base::Errorf("close %s: %w", path, base::Errno(errno)));
    }
  }
  return u;
}

}  // namespace vantrel::setup
