#include "internal/daemon/state/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/atomicfile/atomicfile.h"

namespace vantrel::state {
namespace {

namespace json = base::json;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kAccountsDir = "accounts";
constexpr std::string_view kFileSuffix = ".json";

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

base::Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return base::NewPathError("remove", path, errno);
  return {};
}

// Decodes as Go's json.Unmarshal into the record: member names match without regard to case,
// unknown members and nulls are skipped, and of two members that match one field the later in
// the file wins (so the document's order is kept while parsing). The error texts never quote a
// member's value, so a damaged file cannot carry its token into a log.
base::Result<State> Decode(std::string_view data) {
  base::Result<json::OrderedJson> doc = json::ParseOrdered(data);
  if (!doc) return base::Fail(doc.error());
  State s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    return base::Fail(
        base::MakeError<json::UnmarshalTypeError>(json::KindName(*doc), "state.State", ""));
  }
  for (auto [key, out] : {std::pair{"token", &s.token}, std::pair{"device_id", &s.device_id},
                          std::pair{"email", &s.email}, std::pair{"name", &s.name},
                          std::pair{"device_name", &s.device_name}}) {
    if (base::Error err = json::Get(*doc, key, out)) return base::Fail(err);
  }
  if (const json::OrderedJson* exit = json::Member(*doc, "exit"); exit && !exit->is_null()) {
    if (!exit->is_object()) {
      return base::Fail(
          base::MakeError<json::UnmarshalTypeError>(json::KindName(*exit), "state.Exit", "exit"));
    }
    if (base::Error err = json::Get(*exit, "device", &s.exit.device)) return base::Fail(err);
    if (base::Error err = json::Get(*exit, "on", &s.exit.on)) return base::Fail(err);
  }
  return s;
}

base::Result<std::string> Encode(const State& s) {
  json::Writer w("", "  ");
  w.BeginObject()
      .String("token", s.token)
      .OmitEmptyString("device_id", s.device_id)
      .OmitEmptyString("email", s.email)
      .OmitEmptyString("name", s.name);
  if (!s.exit.IsZero()) {
    w.Key("exit")
        .BeginObject()
        .OmitEmptyString("device", s.exit.device)
        .OmitEmptyBool("on", s.exit.on)
        .EndObject();
  }
  w.OmitEmptyString("device_name", s.device_name).EndObject();
  return w.Finish();
}

// The session lock: one lock file beside session.json guards it and the whole accounts folder.
base::Result<atomicfile::UnlockFunc> LockSession(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, kDirMode)) {
    return base::Fail(base::Errorf("create config directory: %w", err));
  }
  return atomicfile::Lock(Path(dir));
}

// Releases the session lock on every way out of an operation.
class Unlocker {
 public:
  explicit Unlocker(atomicfile::UnlockFunc f) : f_(std::move(f)) {}
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;
  ~Unlocker() {
    if (f_) f_();
  }

 private:
  atomicfile::UnlockFunc f_;
};

base::Error SaveLocked(const std::string& dir, const State& s) {
  if (base::Error err = base::MkdirAll(dir, kDirMode))
    return base::Errorf("create config directory: %w", err);
  base::Result<std::string> data = Encode(s);
  if (!data) return base::Errorf("encode state: %w", data.error());
  return atomicfile::Write(Path(dir), *data, kFileMode);
}

base::Error StashLocked(const std::string& dir, State s) {
  if (base::Error err = base::MkdirAll(Join(dir, kAccountsDir), kDirMode)) {
    return base::Errorf("create saved accounts directory: %w", err);
  }
  s.name.clear();
  base::Result<std::string> data = Encode(s);
  if (!data) return base::Errorf("encode saved account: %w", data.error());
  return atomicfile::Write(AccountPath(dir, s.email), *data, kFileMode);
}

// Reads one saved account file. A file that cannot be read is "read saved account: %w" (the
// errno stays reachable, so a missing file can be told apart); one that does not parse is
// "parse saved account <file name>: %w".
base::Result<State> ReadAccount(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data) return base::Fail(base::Errorf("read saved account: %w", data.error()));
  base::Result<State> s = Decode(*data);
  if (!s) {
    return base::Fail(base::Errorf("parse saved account %s: %w", BaseName(path), s.error()));
  }
  return s;
}

bool HasEmail(const State& s) { return !base::text::TrimSpace(s.email).empty(); }

}  // namespace

std::string Path(const std::string& dir) { return Join(dir, "session.json"); }

std::string AccountKey(std::string_view email) {
  const std::string folded = base::text::ToLower(base::text::TrimSpace(email));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(folded.data(), folded.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex = base::text::HexEncode(std::span<const uint8_t>(digest, len));
  return hex.substr(0, 16);
}

std::string AccountPath(const std::string& dir, std::string_view email) {
  return Join(Join(dir, kAccountsDir), AccountKey(email) + std::string(kFileSuffix));
}

bool SameEmail(std::string_view a, std::string_view b) {
  return base::text::EqualFold(base::text::TrimSpace(a), base::text::TrimSpace(b));
}

base::Result<Loaded> Load(const std::string& dir) {
  base::Result<std::string> data = base::ReadFile(Path(dir));
  if (!data) {
    if (IsNotExist(data.error())) return Loaded{};
    return base::Fail(base::Errorf("read state: %w", data.error()));
  }
  base::Result<State> s = Decode(*data);
  if (!s) return base::Fail(base::Errorf("parse state: %w", s.error()));
  const bool has_token = !s->token.empty();
  return Loaded{std::move(*s), has_token};
}

base::Error Save(const std::string& dir, const State& s) {
  base::Result<atomicfile::UnlockFunc> unlock = LockSession(dir);
  if (!unlock) return unlock.error();
  Unlocker held(std::move(*unlock));
  return SaveLocked(dir, s);
}

base::Error Clear(const std::string& dir) {
  base::Result<atomicfile::UnlockFunc> unlock = LockSession(dir);
  if (!unlock) return unlock.error();
  Unlocker held(std::move(*unlock));
  base::Result<Loaded> cur = Load(dir);
  if (!cur) return cur.error();
  if (!cur->state.device_id.empty()) {
    State kept;
    kept.device_id = cur->state.device_id;
    return SaveLocked(dir, kept);
  }
  if (base::Error err = RemoveFile(Path(dir)); err && !IsNotExist(err)) {
    return base::Errorf("remove state: %w", err);
  }
  return {};
}

base::Result<std::vector<State>> Accounts(const std::string& dir) {
  const std::string folder = Join(dir, kAccountsDir);
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    // readdir tells its end from a failure only through errno, which the look at an entry of
    // unknown type may have set: clear it before every call.
    for (errno = 0; struct dirent* ent = readdir(d); errno = 0) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir =
            fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!is_dir && name.ends_with(kFileSuffix)) {
        names.emplace_back(name);
      }
    }
    const int e = errno;
    closedir(d);
    if (e != 0) {
      return base::Fail(
          base::Errorf("read saved accounts: %w", base::NewPathError("readdirent", folder, e)));
    }
  } else if (errno == ENOENT) {
    return std::vector<State>{};
  } else {
    return base::Fail(
        base::Errorf("read saved accounts: %w", base::NewPathError("open", folder, errno)));
  }
  std::sort(names.begin(), names.end());

  base::Result<Loaded> cur = Load(dir);
  if (!cur) return base::Fail(cur.error());

  std::vector<State> out;
  for (const std::string& name : names) {
    base::Result<State> s = ReadAccount(Join(folder, name));
    if (!s) {
      // A file that a concurrent Swap or Forget removed after the folder was listed is simply
      // no longer saved; only a file that is there and cannot be read fails the listing.
      if (IsNotExist(s.error())) continue;
      return base::Fail(s.error());
    }
    if (!HasEmail(*s)) continue;
    if (HasEmail(cur->state) && SameEmail(s->email, cur->state.email)) continue;
    out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(), [](const State& a, const State& b) {
    return base::text::ToLower(a.email) < base::text::ToLower(b.email);
  });
  return out;
}

base::Error Stash(const std::string& dir, const State& s) {
  if (!HasEmail(s)) return ErrNoEmail;
  base::Result<atomicfile::UnlockFunc> unlock = LockSession(dir);
  if (!unlock) return unlock.error();
  Unlocker held(std::move(*unlock));
  return StashLocked(dir, s);
}

base::Result<State> Swap(const std::string& dir, std::string_view email, const Aside& aside) {
  base::Result<atomicfile::UnlockFunc> unlock = LockSession(dir);
  if (!unlock) return base::Fail(unlock.error());
  Unlocker held(std::move(*unlock));

  const std::string saved_path = AccountPath(dir, email);
  base::Result<State> saved = ReadAccount(saved_path);
  if (!saved) {
    if (IsNotExist(saved.error())) return base::Fail(ErrNoAccount);
    return base::Fail(saved.error());
  }
  if (!SameEmail(saved->email, email)) return base::Fail(ErrNoAccount);

  base::Result<Loaded> cur = Load(dir);
  if (!cur) return base::Fail(cur.error());
  if (cur->has_token && HasEmail(cur->state) && !SameEmail(cur->state.email, email)) {
    State put_aside = cur->state;
    put_aside.exit = aside.exit;
    put_aside.device_name = aside.device_name;
    if (base::Error err = StashLocked(dir, put_aside)) return base::Fail(err);
  }

  State in_use = *saved;
  in_use.exit = {};
  in_use.device_name.clear();
  if (base::Error err = SaveLocked(dir, in_use)) return base::Fail(err);

  if (base::Error err = RemoveFile(saved_path); err && !IsNotExist(err)) {
    return base::Fail(base::Errorf("remove the saved copy of the account now in use: %w", err));
  }
  return saved;
}

base::Error Forget(const std::string& dir, std::string_view email) {
  base::Result<atomicfile::UnlockFunc> unlock = LockSession(dir);
  if (!unlock) return unlock.error();
  Unlocker held(std::move(*unlock));

  base::Result<Loaded> cur = Load(dir);
  if (!cur) return cur.error();
  const std::string path = AccountPath(dir, email);
  if (SameEmail(cur->state.email, email)) {
    (void)RemoveFile(path);  // a saved copy of the signed-in account may or may not exist
    return ErrNoAccount;
  }
  if (base::Error err = RemoveFile(path)) {
    if (IsNotExist(err)) return ErrNoAccount;
    return base::Errorf("remove saved account: %w", err);
  }
  return {};
}

}  // namespace vantrel::state
