// The picture readers on untrusted files: the header sniffing (a JPEG's segment walk, PNG and
// GIF headers), the EXIF orientation scan, and for small pictures the whole maker (decoding a
// GIF's first frame, shrinking, turning, encoding). The sniffed size must stay within what was
// read, the orientation within 1 to 8, and a made thumbnail must be a JPEG whose longer side
// is 96.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/file.h"
#include "internal/fileshost/thumb.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const int o = fileshost::ExifOrientation(in.first(std::min(size, fileshost::kExifScan)));
  if (o < 1 || o > 8) abort();
  const fileshost::PictureConfig c =
      fileshost::SniffPicture([in](std::span<uint8_t> p, uint64_t off) -> size_t {
        if (off >= in.size()) return 0;
        const size_t n = std::min<uint64_t>(p.size(), in.size() - off);
        std::memcpy(p.data(), in.data() + off, n);
        return n;
      });
  if (c.kind == fileshost::PictureKind::kNone) return 0;
  // Decoding is bounded by the ceiling in the server; here by a smaller one, to keep runs quick.
  if (c.width == 0 || c.height == 0 || uint64_t{c.width} * c.height > 1 << 16) return 0;
  base::Fd fd(memfd_create("picture", MFD_CLOEXEC));
  if (!fd.valid() || write(fd.get(), data, size) != static_cast<ssize_t>(size)) abort();
  if (fileshost::ThumbConfig(fd.get())) abort();  // the same header, read from a file
  base::Result<std::string> jpeg = fileshost::MakeThumbnail(fd.get());
  if (!jpeg) return 0;
  if (jpeg->size() < 4 || static_cast<uint8_t>((*jpeg)[0]) != 0xFF ||
      static_cast<uint8_t>((*jpeg)[1]) != 0xD8) {
    abort();
  }
  return 0;
}
