#include "internal/daemon/sessreg/sessreg.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"

namespace vantrel::sessreg {

bool ValidBox(std::string_view box) {
  if (box.empty() || box.size() > kMaxBox) return false;
  return std::all_of(box.begin(), box.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool IsChan(std::string_view door) {
  return door.starts_with("chan-") && ValidBox(door.substr(5));
}

std::string ChanDoor(std::string_view box) { return "chan-" + std::string(box); }

bool Known(std::string_view door) {
  return door == "sess" || door == "rd" || door == "files" || IsChan(door);
}

bool UserLevel(std::string_view door) { return door == "sess" || door == "files"; }

base::Result<std::string> EncodeRegistration(const Registration& r) {
  base::json::Writer w;
  w.BeginObject().String("door", r.door).String("address", r.address).String("user", r.user);
  w.EndObject();
  return w.Finish();
}

std::optional<uid_t> DialAlive(const std::string& address) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAliveLimit);
  auto conn = base::net::Dial(ctx, "unix", address);
  cancel();
  if (!conn) return std::nullopt;
  auto cred = (*conn)->PeerCredentials();
  (void)(*conn)->Close();
  if (!cred) return std::nullopt;
  return cred->uid;
}

base::Error CheckServer(const base::net::Conn& conn, const Registration& reg) {
  auto cred = conn.PeerCredentials();
  if (!cred) return base::Errorf("%w: %s: %w", ErrLost, reg.door, cred.error());
  if (cred->uid != reg.uid) return base::Errorf("%w: %s", ErrLost, reg.door);
  return {};
}

namespace {

// The owner of the socket the registration names. It must be a socket itself (lstat: a link to
// one does not count) owned by the caller; root may register any socket.
base::Result<uid_t> socketOwner(const Registration& reg, const Caller& caller) {
  struct stat st{};
  if (lstat(reg.address.c_str(), &st) != 0) {
    const base::Error why = base::Errno(errno);
    return base::Fail(base::Wrap(
        base::Sprintf("the registration for %q names %q: %s", reg.door, reg.address, why.Message()),
        {ErrBadAddress, why}));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Fail(base::Wrap(base::Sprintf("the registration for %q names %q, which is not a "
                                               "socket",
                                               reg.door, reg.address),
                                 {ErrBadAddress}));
  }
  if (caller.uid != 0 && st.st_uid != caller.uid) {
    return base::Fail(base::Errorf("%w: %q", ErrNotYours, reg.address));
  }
  return st.st_uid;
}

}  // namespace

base::Error Table::Register(Registration reg, const Caller& caller) {
  if (!Known(reg.door)) return base::Errorf("%w: %q", ErrUnknownDoor, reg.door);
  if (reg.address.empty()) {
    return base::Wrap(base::Sprintf("the registration for %q carries no address", reg.door),
                      {ErrBadAddress});
  }
  auto owner = socketOwner(reg, caller);
  if (!owner) return owner.error();
  // Root may register a server of another user: the registration is that user's, whose server
  // the liveness check then finds.
  reg.uid = *owner;
  if (UserLevel(reg.door)) {
    // Kept for one user: whatever that user registers replaces what anyone registered before.
    const std::optional<uid_t> keeper = Owner();
    if (!keeper) {
      return base::Wrap(base::Sprintf("%q is opened to no user of this machine: nobody is at its "
                                      "desktop and no local_user is set",
                                      reg.door),
                        {ErrNotYours});
    }
    if (*keeper != reg.uid) {
      return base::Wrap(base::Sprintf("%q is kept for another user of this machine", reg.door),
                        {ErrNotYours});
    }
    std::lock_guard lk(mu_);
    seen_[reg.door] = Entry{reg, ++next_};
    return {};
  }
  for (;;) {
    std::optional<Entry> held;
    {
      std::lock_guard lk(mu_);
      auto it = seen_.find(reg.door);
      if (it == seen_.end() || it->second.reg.uid == reg.uid || caller.uid == 0) {
        seen_[reg.door] = Entry{reg, ++next_};
        return {};
      }
      held = it->second;
    }
    // Another user's registration may be replaced only once its server is gone (or no longer
    // runs as that user); the check connects, so it runs outside the lock.
    std::optional<uid_t> alive = alive_(held->reg.address);
    if (alive && *alive == held->reg.uid) {
      return base::Errorf("%w: %q is served by another user's live server", ErrNotYours,
                          reg.door);
    }
    std::lock_guard lk(mu_);
    auto it = seen_.find(reg.door);
    if (it != seen_.end() && it->second.generation != held->generation) continue;
    seen_[reg.door] = Entry{reg, ++next_};
    return {};
  }
}

base::Result<Registration> Table::Resolve(std::string_view door) {
  if (!Known(door)) return base::Fail(base::Errorf("%w: %q", ErrUnknownDoor, door));
  Registration reg;
  {
    std::lock_guard lk(mu_);
    auto it = seen_.find(door);
    if (it == seen_.end()) return base::Fail(base::Errorf("%w: %s", ErrNotYet, door));
    reg = it->second.reg;
  }
  // Registered for a user the door is no longer kept for: that user's server is not this door's.
  if (UserLevel(door) && Owner() != reg.uid) {
    return base::Fail(base::Errorf("%w: %s", ErrNotYet, door));
  }
  std::optional<uid_t> alive = alive_(reg.address);
  if (!alive || *alive != reg.uid) return base::Fail(base::Errorf("%w: %s", ErrLost, door));
  return reg;
}

std::shared_ptr<Table> New(OwnerFunc owner) {
  return std::make_shared<Table>(DialAlive, std::move(owner));
}

base::Result<std::string> EncodeChanPreamble(const ChanPreamble& p) {
  base::json::Writer w;
  w.BeginObject().String("from", p.from).EndObject();
  auto text = w.Finish();
  if (!text) return text;
  return *text + "\n";
}

base::Result<std::string> EncodeFilesPreamble(const FilesPreamble& p) {
  // One root per folder, read-write winning over read-only.
  std::map<std::string, bool> roots;  // path -> read-only
  for (const FilesRoot& r : p.roots) {
    auto [it, fresh] = roots.emplace(r.path, r.ro);
    if (!fresh) it->second = it->second && r.ro;
  }
  base::json::Writer w;
  w.BeginObject().Key("roots").BeginArray();
  for (const auto& [path, ro] : roots) {
    w.BeginObject().String("path", path).OmitEmptyBool("ro", ro).EndObject();
  }
  w.EndArray().EndObject();
  auto text = w.Finish();
  if (!text) return text;
  return *text + "\n";
}

}  // namespace vantrel::sessreg
