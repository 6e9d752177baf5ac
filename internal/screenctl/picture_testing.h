// Decoding the pictures the screen tools encode, for tests that check what was sent.
#pragma once

#include <string>

#include "internal/screenctl/screenctl.h"

// clang-format off
#include <cstdio>
#include <png.h>
#include <jpeglib.h>
// clang-format on

namespace vantrel::screenctl::screenctl_testing {

// Empty when the bytes do not decode.
inline Image DecodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Image out;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.w = int(image.width);
  out.h = int(image.height);
  out.pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pix.data(), 0, nullptr)) return Image{};
  return out;
}

inline Image DecodeJPEG(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  Image out;
  out.w = int(d.output_width);
  out.h = int(d.output_height);
  out.pix.resize(size_t(out.w) * size_t(out.h) * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &out.pix[size_t(d.output_scanline) * size_t(out.w) * 4];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

}  // namespace vantrel::screenctl::screenctl_testing
