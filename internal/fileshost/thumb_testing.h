// A hostile picture for the thumbnail tests: a progressive JPEG of one grey whose last scan is
// repeated many times. Each repeat is a few bytes, and each costs the decoder a pass over every
// block of the picture.
#pragma once

#include <stdio.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::fileshost::testing {

inline std::string ScanBomb(uint32_t width, uint32_t height, int repeats) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;  // NOLINT(runtime/int): libjpeg's type
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t{width} * 3, 0x80);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string jpeg(reinterpret_cast<const char*>(mem), size);
  free(mem);

  // The last scan: from its SOS marker to the EOI at the end.
  const size_t last = jpeg.rfind("\xFF\xDA");
  const size_t eoi = jpeg.size() - 2;
  const std::string scan = jpeg.substr(last, eoi - last);
  std::string out = jpeg.substr(0, eoi);
  out.reserve(out.size() + scan.size() * static_cast<size_t>(repeats) + 2);
  for (int i = 0; i < repeats; ++i) out += scan;
  return out + "\xFF\xD9";
}

}  // namespace vantrel::fileshost::testing
