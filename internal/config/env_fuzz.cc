// Fuzzes the env file reader: the input is the file. No key or value may keep a line feed or a
// key an equals sign, and reading must neither crash nor run past the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A memory file is a regular file with a path, as the reader wants.
  int fd = memfd_create("env", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto table = vantrel::config::ReadEnvFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  for (const auto& [key, value] : table) {
    if (key.find('\n') != std::string::npos || key.find('=') != std::string::npos) {
      std::abort();
    }
    if (value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
