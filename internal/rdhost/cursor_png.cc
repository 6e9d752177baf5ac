#include "internal/rdhost/cursor_png.h"

#include <openssl/evp.h>
#include <png.h>

#include <span>

#include "base/text.h"

namespace vantrel::rdhost {

std::optional<std::vector<uint8_t>> EncodePNG(const rdcap::Image& img) {
  if (img.Width < 1 || img.Height < 1 ||
      img.Pix.size() != size_t(img.Width) * size_t(img.Height) * 4) {
    return std::nullopt;
  }
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = png_uint_32(img.Width);
  p.height = png_uint_32(img.Height);
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.Pix.data(), 0, nullptr)) {
    png_image_free(&p);
    return std::nullopt;
  }
  std::vector<uint8_t> out(size);
  const bool ok = png_image_write_to_memory(&p, out.data(), &size, 0, img.Pix.data(), 0, nullptr);
  png_image_free(&p);
  if (!ok) return std::nullopt;
  out.resize(size);
  return out;
}

std::string ShapeID(const std::vector<uint8_t>& png) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(png.data(), png.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 8) return {};
  return base::text::HexEncode(std::span<const uint8_t>(md, 8));
}

}  // namespace vantrel::rdhost
