// The setup file is one ELF: the setup program with the installer and the files it installs
// appended after the program's own image as a payload, which a fixed-size trailer at the very
// end of the file locates and vouches for (its length and SHA-256). Nothing is unpacked before
// the whole payload has been read and checked against the trailer.
//
// Payload: entries one after another, each a name (2-byte length, then its bytes), a mode
// (4 bytes; only the owner's execute bit counts), a size (8 bytes) and the file's bytes.
// Trailer: "VNTRLPAY", the payload's length (8 bytes), its SHA-256 (32 bytes), "VNTRLEND".
// Numbers are little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vantrel::setup {

// The installer's name inside the payload and in the unpacked folder.
inline constexpr std::string_view kInstallerName = "installer";
// The build step that appends a payload to the setup program.
inline constexpr std::string_view kPackTool = "setup-pack";
inline constexpr size_t kTrailerSize = 8 + 8 + 32 + 8;

struct PackFile {
  std::string name;  // one plain file name: no "/", not "." or ".."
  std::string path;  // where the packing reads it from
};

// Writes `out`: the payload-free program `stub`, then the files (the first named `installer`
// among them), then the trailer. The program must carry no payload yet.
base::Error Pack(const std::string& stub, const std::vector<PackFile>& files,
                 const std::string& out);

// Where the program's own ELF image ends: past its program and section headers and every
// section with bytes in the file. An error when the file is not a 64-bit ELF.
base::Result<uint64_t> ImageEnd(int fd);

struct Entry {
  std::string name;
  bool executable = false;
  uint64_t offset = 0;  // of its bytes in the setup file
  uint64_t size = 0;
};

// The payload's entries, after its bytes have been checked against the trailer. Errors: the
// file carries no payload (ErrNoPayload), or one its trailer does not vouch for (a clear line:
// a cut or altered setup file).
VANTREL_SENTINEL(ErrNoPayload, "the setup file carries no payload");
base::Result<std::vector<Entry>> ReadPayload(int fd);

// Whether a payload entry's name is one plain file name.
bool ValidName(std::string_view name);

// An unpacked setup: a fresh folder of this process's own (0700) that stays held open while it
// lives, the files written into it without following a link or replacing anything.
class Unpacked {
 public:
  Unpacked() = default;
  Unpacked(Unpacked&&) noexcept;
  Unpacked& operator=(Unpacked&&) noexcept;
  ~Unpacked();

  const std::string& folder() const { return folder_; }
  // The installer's path in the folder.
  std::string installer() const;
  // Removes the folder and everything in it; a second call does nothing. Failures are ignored.
  void Clean();

 private:
  friend base::Result<Unpacked> Extract(const std::string& setupFile, const std::string& tmp);
  std::string folder_;
  base::Fd dir_;
};

// The folder the unpacked setups go into: TMPDIR when absolute, else /tmp.
std::string TempParent();

// Unpacks the payload of `setupFile` into a new folder "vantrel-setup-" + 16 hex digits under
// `tmp`, which must be a folder others cannot rename things in (not writable by others, or
// sticky). Without a payload: "this build carries no installer (installer) - ...".
base::Result<Unpacked> Extract(const std::string& setupFile, const std::string& tmp);

}  // namespace vantrel::setup
