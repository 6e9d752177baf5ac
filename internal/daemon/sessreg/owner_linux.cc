#include <pwd.h>
#include <systemd/sd-login.h>

#include <vector>

#include "internal/daemon/sessreg/sessreg.h"

namespace vantrel::sessreg {

OwnerFunc DesktopOrLocalUser(std::string local_user) {
  return [local_user = std::move(local_user)]() -> std::optional<uid_t> {
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", nullptr, &uid) >= 0) return uid;
    if (local_user.empty()) return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(local_user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return std::nullopt;
    }
    return found->pw_uid;
  };
}

}  // namespace vantrel::sessreg
