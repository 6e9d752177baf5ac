// The stand-in for machines without systemd-resolved: a rule store of files, the search list,
// and the marked block of the resolver file that makes them take effect.
//
// Store layout under the root folder:
//   DnsPolicyConfig/{GUID}/  one folder per rule, one file per value, written in the table's
//                            order ("Name" last, one namespace a line)
//   SearchList               the suffixes, joined by commas
//   ServersOutside           the resolver file's own servers while the block stands, one a line
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/plumbing/run.h"

namespace vantrel::plumbing {
namespace {

using base::net::IP;

constexpr std::string_view kBase = "DnsPolicyConfig";
constexpr std::string_view kSearchList = "SearchList";
constexpr std::string_view kServersOutside = "ServersOutside";

// The values of a rule, in the order they are written.
struct Value {
  const char* name;
  std::string content;
};

std::vector<Value> RuleValues(const std::string& ns, const IP& server) {
  return {
      {"GenericDNSServers", server.String()},
      {"ConfigOptions", "8"},
      {"Version", "2"},
      {"Comment", ""},
      {"DisplayName", ""},
      {"IPSECCARestriction", ""},
      {"Name", ns + "\n"},
  };
}

// A fresh GUID from random bytes (version 4), in braced upper-case text.
base::Result<std::string> NewGUID() {
  std::array<uint8_t, 16> b;
  if (base::Error err = base::CryptoRandom(b)) return base::Fail(err);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = base::text::ToUpper(base::text::HexEncode(std::span<const uint8_t>(b)));
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20) + "}";
}

// A file of a rule folder, read through the folder's descriptor.
base::Result<std::string> ReadAt(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::NewPathError("open", name, errno));
  base::Fd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return base::Fail(base::NewPathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("open %s: %w", name, base::kErrNotRegularFile));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::NewPathError("read", name, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) {
      return base::Fail(base::Errorf("read %s: %w", name, base::kErrFileTooLarge));
    }
  }
  return out;
}

base::Error WriteNew(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::Fd owned(fd);
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewPathError("write", path, errno);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::NewPathError("remove", path, ec.value());
  return {};
}

// Each line of the text for which `pick` holds, rewritten by `turn`; every other byte as it was.
template <typename Pick, typename Turn>
std::string EachLine(std::string_view text, Pick pick, Turn turn) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (pick(line)) {
      out += turn(line);
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

bool NameServerLine(std::string_view line) {
  std::string_view l = base::text::TrimSpace(line);
  return l.starts_with("nameserver") && l.size() > 10 && (l[10] == ' ' || l[10] == '\t');
}

// The file's own servers behind the mark, and back.
std::string Hold(std::string_view text) {
  return EachLine(text, NameServerLine,
                  [](std::string_view l) { return std::string(kHeldMark) + std::string(l); });
}
std::string Unhold(std::string_view text) {
  return EachLine(text, [](std::string_view l) { return l.starts_with(kHeldMark); },
                  [](std::string_view l) { return std::string(l.substr(kHeldMark.size())); });
}

// One rule as the block reads it.
struct Rule {
  std::string key;
  std::vector<std::string> names;
  std::string server;
};

// The resolver file as the stand-in sees it: its content with the block taken out, and
// whether a block was there.
struct ResolverText {
  bool exists = false;
  bool link = false;
  std::string link_target;
  mode_t mode = 0644;
  std::string content;  // the whole file
  std::string rest;     // without the block
  bool had_block = false;
};

class FileNameRules final : public NameRules {
 public:
  explicit FileNameRules(const NameRulesOptions& o)
      : root_(o.root), base_(o.root + "/" + std::string(kBase)), resolver_file_(o.resolver_file) {}

  std::string Kind() const override { return "resolver file"; }

  base::Error Resolver(const base::Context&, const std::string&, const std::string& domain,
                       const IP& server) override {
    std::lock_guard lk(mu_);
    const std::string ns = "." + domain;
    base::Error err = Add(ns, server);
    if (!err) err = SearchListAdd(domain);
    if (err) return base::Join(err, Sync());
    if (base::Error synced = Sync()) {
      // Rules that never reached the resolver file would only pretend to work.
      (void)Remove(ns);
      (void)SearchListRemove(domain);
      return synced;
    }
    return {};
  }

  base::Error CatchAll(const base::Context&, const std::string&, const std::string&,
                       const IP& server, bool on) override {
    std::lock_guard lk(mu_);
    if (on) {
      if (base::Error err = Add(".", server)) return base::Join(err, Sync());
      if (base::Error synced = Sync()) {
        (void)Remove(".");
        return synced;
      }
      return {};
    }
    // There is no cache of its own to empty: every lookup reads the resolver file.
    base::Result<int> removed = Remove(".");
    return base::Join(removed ? base::Error() : removed.error(), Sync());
  }

  base::Result<int> ForgetCatchAll(const base::Context&) override {
    std::lock_guard lk(mu_);
    base::Result<int> removed = Remove(".");
    base::Error synced = Sync();
    if (!removed) return base::Fail(base::Join(removed.error(), synced));
    if (synced) return base::Fail(synced);
    return removed;
  }

  base::Error ForgetResolver(const base::Context&, const std::string&,
                             const std::string& domain) override {
    std::lock_guard lk(mu_);
    base::Result<int> removed = Remove("." + domain);
    base::Error listed = SearchListRemove(domain);
    return base::Join(removed ? base::Error() : removed.error(), listed, Sync());
  }

  std::vector<IP> ServersOutside() const override {
    std::vector<IP> out;
    base::Result<std::string> text = base::ReadFile(root_ + "/" + std::string(kServersOutside));
    if (!text) return out;
    for (const std::string& line : Lines(*text)) {
      if (base::Result<IP> ip = IP::Parse(base::text::TrimSpace(line))) out.push_back(*ip);
    }
    return out;
  }

 private:
  // ---- The rule store ----

  // Removes the rules of the namespace; the count removed, or the error with the count so far
  // lost to the caller as the registry walk loses it.
  base::Result<int> Remove(const std::string& ns) {
    DIR* dir = opendir(base_.c_str());
    if (dir == nullptr) {
      if (errno == ENOENT) return 0;
      return base::Fail(base::Errorf("plumbing: opening the name rules: %w",
                                     base::NewPathError("open", base_, errno)));
    }
    std::vector<std::string> keys;
    for (;;) {
      errno = 0;
      dirent* e = readdir(dir);
      if (e == nullptr) {
        int code = errno;
        closedir(dir);
        if (code != 0) {
          return base::Fail(base::Errorf("plumbing: listing the name rules: %w",
                                         base::NewPathError("readdirent", base_, code)));
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name != "." && name != "..") keys.emplace_back(name);
    }
    int count = 0;
    for (const std::string& key : keys) {
      const std::string path = base_ + "/" + key;
      base::Result<Rule> rule = ReadRule(key);
      if (!rule) continue;
      bool match = false;
      for (const std::string& n : rule->names) match = match || n == ns;
      if (!match) continue;
      if (base::Error err = RemoveTree(path)) {
        return base::Fail(base::Errorf("plumbing: removing name rule %s: %w", key, err));
      }
      ++count;
    }
    return count;
  }

  // A rule that cannot be opened, or has no readable "Name", is an error here and skipped by
  // every walk.
  base::Result<Rule> ReadRule(const std::string& key) const {
    const std::string path = base_ + "/" + key;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
    base::Fd owned(fd);
    base::Result<std::string> names = ReadAt(fd, "Name");
    if (!names) return base::Fail(names.error());
    Rule r;
    r.key = key;
    for (std::string& n : Lines(*names)) r.names.push_back(std::move(n));
    if (base::Result<std::string> server = ReadAt(fd, "GenericDNSServers")) {
      r.server = std::string(base::text::TrimSpace(*server));
    }
    return r;
  }

  base::Error Add(const std::string& ns, const IP& server) {
    base::Result<int> removed = Remove(ns);
    if (!removed) return removed.error();
    base::Result<std::string> guid = NewGUID();
    if (!guid) return guid.error();
    const std::string path = base_ + "/" + *guid;
    base::Error made = base::MkdirAll(base_, 0700);
    if (!made && mkdir(path.c_str(), 0700) != 0) made = base::NewPathError("mkdir", path, errno);
    if (made) return base::Errorf("plumbing: creating name rule: %w", made);
    std::vector<base::Error> failed;
    for (const Value& v : RuleValues(ns, server)) {
      if (base::Error err = WriteNew(path + "/" + v.name, v.content)) failed.push_back(err);
    }
    if (failed.empty()) return {};
    base::Error err = base::Errorf("plumbing: writing name rule: %w", base::Join(failed));
    return base::Join(err, RemoveTree(path));
  }

  // The readable rules, in the order the folder lists them.
  std::vector<Rule> Rules() const {
    std::vector<Rule> out;
    DIR* dir = opendir(base_.c_str());
    if (dir == nullptr) return out;
    std::vector<std::string> keys;
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") keys.emplace_back(name);
    }
    closedir(dir);
    for (const std::string& key : keys) {
      if (base::Result<Rule> r = ReadRule(key)) out.push_back(std::move(*r));
    }
    return out;
  }

  // ---- The search list ----

  base::Result<std::vector<std::string>> SearchListGet() const {
    base::Result<std::string> text = base::ReadFile(root_ + "/" + std::string(kSearchList));
    if (!text) {
      if (base::ErrnoOf(text.error()) == ENOENT) return std::vector<std::string>{};
      return base::Fail(base::Errorf("plumbing: reading the search list: %w", text.error()));
    }
    return SplitSearchList(*text);
  }

  base::Error SearchListSet(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& s : list) {
      if (!text.empty()) text += ",";
      text += s;
    }
    base::Error err = base::MkdirAll(root_, 0700);
    if (!err) err = atomicfile::Write(root_ + "/" + std::string(kSearchList), text, 0600);
    if (err) return base::Errorf("plumbing: writing the search list: %w", err);
    return {};
  }

  base::Error SearchListAdd(const std::string& domain) {
    base::Result<std::vector<std::string>> list = SearchListGet();
    if (!list) return list.error();
    std::vector<std::string> next = Without(*list, domain);
    next.push_back(domain);
    return SearchListSet(next);
  }

  base::Error SearchListRemove(const std::string& domain) {
    base::Result<std::vector<std::string>> list = SearchListGet();
    if (!list) return list.error();
    return SearchListSet(Without(*list, domain));
  }

  // ---- The resolver file ----

  base::Result<ResolverText> ReadResolverFile() const {
    ResolverText t;
    struct stat st;
    if (lstat(resolver_file_.c_str(), &st) != 0) {
      if (errno == ENOENT) return t;
      return base::Fail(base::Errorf("plumbing: reading the resolver file: %w",
                                     base::NewPathError("lstat", resolver_file_, errno)));
    }
    t.exists = true;
    if (S_ISLNK(st.st_mode)) {
      t.link = true;
      std::error_code ec;
      t.link_target = std::filesystem::read_symlink(resolver_file_, ec).string();
      return t;
    }
    t.mode = st.st_mode & 07777;
    base::Result<std::string> content = base::ReadFile(resolver_file_);
    if (!content) {
      return base::Fail(base::Errorf("plumbing: reading the resolver file: %w", content.error()));
    }
    t.content = std::move(*content);
    // The block's lines, wherever they stand, are taken out whole; a begin mark without its end
    // mark would leave no telling where the daemon's lines stop.
    std::string_view rest = t.content;
    std::string kept;
    for (;;) {
      size_t at = LineAt(rest, kBlockBegin);
      if (at == std::string_view::npos) break;
      size_t end = LineAt(rest.substr(at), kBlockEnd);
      if (end == std::string_view::npos) {
        return base::Fail(base::Errorf(
            "plumbing: the resolver file %s opens the daemon's lines but never closes them; it "
            "is left alone",
            resolver_file_));
      }
      end += at;
      size_t after = rest.find('\n', end);
      after = after == std::string_view::npos ? rest.size() : after + 1;
      kept.append(rest.substr(0, at));
      rest = rest.substr(after);
      t.had_block = true;
    }
    kept.append(rest);
    // Servers held for a catch-all are the file's own, as they were.
    t.rest = Unhold(kept);
    return t;
  }

  // Where a line that is exactly `line` starts in text, or npos.
  static size_t LineAt(std::string_view text, std::string_view line) {
    size_t from = 0;
    while (from <= text.size()) {
      size_t at = text.find(line, from);
      if (at == std::string_view::npos) return at;
      size_t end = at + line.size();
      if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) {
        return at;
      }
      from = at + 1;
    }
    return std::string_view::npos;
  }

  // Writes the block that the store asks for (or none) above the rest of the resolver file,
  // and records the file's own servers while a block stands.
  base::Error Sync() {
    std::vector<std::string> servers;
    bool catch_all = false;
    for (const Rule& r : Rules()) {
      if (r.names.empty() || !IP::Parse(r.server)) continue;
      if (std::find(servers.begin(), servers.end(), r.server) == servers.end()) {
        servers.push_back(r.server);
      }
      catch_all = catch_all || std::find(r.names.begin(), r.names.end(), ".") != r.names.end();
    }
    base::Result<std::vector<std::string>> search = SearchListGet();
    if (!search) return search.error();
    std::string block;
    if (!servers.empty() || !search->empty()) {
      block = std::string(kBlockBegin) + "\n";
      for (const std::string& s : servers) block += "nameserver " + s + "\n";
      if (!search->empty()) {
        block += "search";
        for (const std::string& s : *search) block += " " + s;
        block += "\n";
      }
      block += std::string(kBlockEnd) + "\n";
    }

    base::Result<ResolverText> file = ReadResolverFile();
    if (!file) return file.error();
    if (file->link) {
      if (block.empty()) return {};
      return base::Errorf(
          "plumbing: the resolver file %s is a symbolic link to %s, which another program keeps; "
          "it is left alone",
          resolver_file_, file->link_target);
    }
    if (base::Error err =
            Record(block.empty() ? std::vector<std::string>{} : NameServers(file->rest))) {
      return err;
    }
    std::string next = block + (catch_all ? Hold(file->rest) : file->rest);
    if (file->exists && next == file->content) return {};
    if (!file->exists && next.empty()) return {};
    return WriteResolverFile(next, file->mode);
  }

  static std::vector<std::string> NameServers(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(text)) {
      std::string_view l = base::text::TrimSpace(line);
      if (!l.starts_with("nameserver")) continue;
      l.remove_prefix(std::string_view("nameserver").size());
      if (l.empty() || (l.front() != ' ' && l.front() != '\t')) continue;
      l = base::text::TrimSpace(l);
      size_t blank = l.find_first_of(" \t");
      l = l.substr(0, blank);
      if (IP::Parse(l)) out.emplace_back(l);
    }
    return out;
  }

  base::Error Record(const std::vector<std::string>& servers) {
    const std::string path = root_ + "/" + std::string(kServersOutside);
    if (servers.empty()) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Errorf("plumbing: recording the servers outside the tunnel: %w",
                            base::NewPathError("remove", path, errno));
      }
      return {};
    }
    std::string text;
    for (const std::string& s : servers) text += s + "\n";
    base::Error err = base::MkdirAll(root_, 0700);
    if (!err) err = atomicfile::Write(path, text, 0600);
    if (err) return base::Errorf("plumbing: recording the servers outside the tunnel: %w", err);
    return {};
  }

  // Replaced whole where it can be; written in place where it is a mount point (a container's
  // bind-mounted resolver file), which no rename can replace.
  base::Error WriteResolverFile(const std::string& content, mode_t mode) {
    if (!MountPoint()) {
      base::Error err = atomicfile::Write(resolver_file_, content, mode);
      if (!err) return {};
      const int code = base::ErrnoOf(err);
      if (code != EBUSY && code != EXDEV) {
        return base::Errorf("plumbing: writing the resolver file %s: %w", resolver_file_, err);
      }
    }
    return WriteInPlace(content);
  }

  bool MountPoint() const {
    struct statx stx;
    if (statx(AT_FDCWD, resolver_file_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) !=
        0) {
      return false;
    }
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }

  base::Error WriteInPlace(std::string_view content) {
    auto failed = [&](const char* op, int code) {
      return base::Errorf("plumbing: writing the resolver file %s: %w", resolver_file_,
                          base::NewPathError(op, resolver_file_, code));
    };
    int fd = open(resolver_file_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return failed("open", errno);
    base::Fd owned(fd);
    // Written over the old bytes and then cut to length, so no reader finds the file empty.
    size_t off = 0;
    while (off < content.size()) {
      ssize_t n = pwrite(fd, content.data() + off, content.size() - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", errno);
      off += static_cast<size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return failed("truncate", errno);
    if (fsync(fd) != 0) return failed("sync", errno);
    return {};
  }

  const std::string root_;
  const std::string base_;
  const std::string resolver_file_;
  // One change at a time: each rewrites the resolver file from the whole store.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<NameRules> NewFileNameRules(const NameRulesOptions& options) {
  return std::make_shared<FileNameRules>(options);
}

}  // namespace vantrel::plumbing
