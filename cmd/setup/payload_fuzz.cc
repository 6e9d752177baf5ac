// Setup files as a download may leave them, cut or altered: whatever the bytes, reading the
// payload gives an error or entries that each lie within the payload, in order, with distinct
// plain names. Half the inputs are given a small ELF image in front and a trailer that vouches
// for them (the right length and SHA-256), so that the entries themselves are read.
#include <elf.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmd/setup/payload.h"

namespace setup = vantrel::setup;

namespace {

void PutLE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  uint64_t image = 0;
  const bool vouched = data[0] & 1;
  if (vouched) {
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ehsize = sizeof eh;
    file.resize(sizeof eh);
    std::memcpy(file.data(), &eh, sizeof eh);
    image = sizeof eh;
    file.insert(file.end(), data + 1, data + size);
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256(data + 1, size - 1, sum);
    file.insert(file.end(), {'V', 'N', 'T', 'R', 'L', 'P', 'A', 'Y'});
    PutLE(file, size - 1, 8);
    file.insert(file.end(), sum, sum + sizeof sum);
    file.insert(file.end(), {'V', 'N', 'T', 'R', 'L', 'E', 'N', 'D'});
  } else {
    file.assign(data + 1, data + size);
  }

  const int fd = ::memfd_create("setup", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!file.empty() && ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  auto entries = setup::ReadPayload(fd);
  ::close(fd);
  if (!entries) return 0;
  if (vouched && entries->empty() && size > 1) std::abort();

  const uint64_t stop = file.size() - setup::kTrailerSize;
  uint64_t at = vouched ? image : 0;
  std::set<std::string> names;
  for (const setup::Entry& e : *entries) {
    if (!setup::ValidName(e.name) || !names.insert(e.name).second) std::abort();
    if (e.offset < at || e.offset > stop || e.size > stop - e.offset) std::abort();
    at = e.offset + e.size;
  }
  return 0;
}
