// Pointer shapes as the capture reports them (monochrome AND/XOR masks, colour, masked colour),
// turned into straight RGBA images for the viewer. Pixels that invert what is under them cannot
// be drawn by a viewer, so they come out black with a white outline.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel::rdcap {

inline constexpr int CursorMonochrome = 1;
inline constexpr int CursorColor = 2;
inline constexpr int CursorMaskedColor = 4;

// 8 bits a channel, red, green, blue, alpha, not premultiplied; rows top to bottom.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;  // Width × Height × 4 bytes
};

struct CursorShape {
  int Type = 0;
  int Width = 0;
  int Height = 0;  // of a monochrome shape: twice the image's height (the AND mask, then XOR)
  int Pitch = 0;   // bytes a row in Data
  int HotX = 0;
  int HotY = 0;
  std::vector<uint8_t> Data;

  // The image, or none for an unknown type or an empty shape.
  std::optional<Image> RGBA() const;
};

}  // namespace vantrel::rdcap
