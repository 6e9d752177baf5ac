// Picture thumbnails: a JPEG whose longer side is 96 pixels, turned upright by the photo's EXIF
// orientation. Making one decodes a whole picture, so the work is bounded: the picture's size is
// read from its header first (at most 25,165,824 pixels are taken), at most two thumbnails are
// made at once in the process, and each output pixel averages at most about 8 by 8 samples.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "internal/localfs/localfs.h"

namespace vantrel::fileshost {

inline constexpr int kThumbSide = 96;
inline constexpr uint64_t kThumbMaxPixels = 25'165'824;
inline constexpr int kThumbSamples = 8;
inline constexpr int kThumbQuality = 78;
inline constexpr size_t kExifScan = 65'536;
// The work per thumbnail is bounded beyond the pixel ceiling: a progressive JPEG may repeat its
// scans endlessly over a picture of allowed size, and each costs a pass over every block.
inline constexpr int kThumbMaxScans = 100;
inline constexpr base::Duration kThumbTime = std::chrono::seconds(10);

VANTREL_SENTINEL(kErrNoThumb, "no thumbnail for this file");

// Whether the name's extension (after the last "." past the last "/" or "\"), lower-cased, is
// one of .jpg, .jpeg, .png or .gif.
bool LooksVisual(std::string_view name);

// What a picture's header says: its kind (recognised by content, whatever the name) and size.
enum class PictureKind { kNone, kJpeg, kPng, kGif };
struct PictureConfig {
  PictureKind kind = PictureKind::kNone;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Reads up to p.size() bytes at an offset; fewer only at the end. A failure is a short read.
using ReadAtFn = std::function<size_t(std::span<uint8_t> p, uint64_t offset)>;

// The picture's kind and size from its header alone: a JPEG's frame header (found by walking its
// segments), a PNG's IHDR, a GIF's logical screen. kNone when the bytes are none of these or the
// header is cut short.
PictureConfig SniffPicture(const ReadAtFn& read_at);

// The EXIF orientation found in a JPEG's first bytes (the caller passes at most kExifScan): 1 to
// 8, and 1 for anything unexpected.
int ExifOrientation(std::span<const uint8_t> head);

// kErrNoThumb unless the open file's header is a JPEG, PNG or GIF of positive width and height
// with at most kThumbMaxPixels pixels.
base::Error ThumbConfig(int fd);

// The maker: decodes the picture (a GIF's first frame alone), shrinks it by box sampling, turns
// it upright and encodes it as a baseline JPEG. Callers hold a gate slot (ThumbSlot) around it
// and have checked ThumbConfig first. The decode stops with an error at a JPEG's scan past
// kThumbMaxScans, after kThumbTime, or once ctx ends (the asker went away).
base::Result<std::string> MakeThumbnail(int fd, const base::Context& ctx = base::Background());

// One of the process's two slots for making thumbnails, held while it lives; a third maker waits,
// until ctx ends (the slot is then not held).
class ThumbSlot {
 public:
  explicit ThumbSlot(const base::Context& ctx = base::Background());
  ~ThumbSlot();
  ThumbSlot(const ThumbSlot&) = delete;
  ThumbSlot& operator=(const ThumbSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};
// How many slots are taken now (tests).
int ThumbSlotsTaken();

// The thumbnail of the file at path, for the file link: kErrNoThumb for a name that does not
// look like a picture; the folder's open error; kErrNoThumb when the file does not open or its
// header fails ThumbConfig; else the thumbnail, made holding a slot. The folder and the file are
// opened through `open` (as they stand without one).
base::Result<std::string> Thumbnail(const std::string& path, const localfs::Opener& open = {},
                                    const base::Context& ctx = base::Background());

// The answer to a page's thumbnail request for the file at path: 404 "404 page not found" for
// anything that is not a picture; else an ETag of the file's size and time with a day's private
// caching, 304 when If-None-Match holds the tag (no slot taken), or the thumbnail (its work ends
// with the request's context).
void ServeThumb(base::http::ResponseWriter& w, base::http::Request& r, const std::string& path,
                const localfs::Opener& open = {});

}  // namespace vantrel::fileshost
