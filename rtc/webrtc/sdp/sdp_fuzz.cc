// Fuzz target for the SDP parser, which reads every description a peer sends. Whatever parses
// must write back, and what is written must parse to the same model and write to the same text.
// The extmap and codec readers run over the parsed media sections as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rtc/webrtc/sdp/media.h"
#include "rtc/webrtc/sdp/sdp.h"

namespace sdp = vantrel::webrtc::sdp;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "sdp_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = sdp::Unmarshal(text);
  if (!d) {
    (void)d.error().Message();
    return 0;
  }
  auto once = sdp::Marshal(*d);
  if (!once) Die("a parsed description does not write");
  auto again = sdp::Unmarshal(*once);
  if (!again) Die("a written description does not parse");
  if (!(*again == *d)) Die("a written description parses to another model");
  auto twice = sdp::Marshal(*again);
  if (!twice || *twice != *once) Die("writing is not stable");
  for (const sdp::MediaDescription& m : d->media) {
    for (const sdp::Attribute& a : m.attributes) {
      if (a.key == "extmap") {
        if (auto e = sdp::ParseExtMap(a.value)) {
          auto back = sdp::ParseExtMap(e->String());
          if (!back || !(*back == *e)) Die("an extmap does not read back");
        }
      }
    }
    for (const std::string& f : m.media_name.formats) {
      if (f.size() <= 3 && f.find_first_not_of("0123456789") == std::string::npos) {
        unsigned pt = 0;
        for (char c : f) pt = pt * 10 + static_cast<unsigned>(c - '0');
        if (pt < 256) (void)sdp::CodecForPayloadType(m, static_cast<uint8_t>(pt));
      }
    }
  }
  return 0;
}
