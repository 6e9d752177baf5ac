// Pointer images as the viewer gets them: PNG bytes, and an identifier that stays the same for
// the same image so that each shape travels once a watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/rdcap/cursor.h"

namespace vantrel::rdhost {

// The image as an RGBA PNG; none when it cannot be encoded.
std::optional<std::vector<uint8_t>> EncodePNG(const rdcap::Image& img);
// The first 8 bytes of the SHA-256 digest of the PNG, in lower-case hex.
std::string ShapeID(const std::vector<uint8_t>& png);

}  // namespace vantrel::rdhost
