// What the pseudo-terminal tests of vantrel vpn and vantrel file share: files dated the same on
// every run, and the account with a second far device, "pi".
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fakedaemon/fixture.h"

namespace vantrel::termtest {

// Last written on 2024-11-30 at noon UTC (the same date in every zone a test machine runs in).
inline void Dated(const std::string& path) {
  const timespec t = {1732968000, 0};
  const timespec times[2] = {t, t};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void Make(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
  Dated(path);
}

inline void Dir(const std::string& path) {
  std::filesystem::create_directories(path);
  Dated(path);
}

inline ipc::Snapshot Account() {
  ipc::Snapshot s = fakedaemon::SampleSnapshot();
  screen::Device pi;
  pi.device_id = "dev-pi";
  pi.name = "pi";
  pi.device_type = "LINUX";
  pi.online = true;
  pi.status = screen::Status("lan");
  pi.status_label = "direct";
  pi.can_close = true;
  s.model.devices.push_back(pi);
  return s;
}

}  // namespace vantrel::termtest
