// Fuzz target for what the signaling loop reads from a device: a socket's bytes, cut into pieces
// at arbitrary points, through the frame reader, and every message it yields through the
// envelope reading and relaying the hub does. The pieces must read as the whole does, the reader
// must never hold more than one frame of its limit, and a relayed envelope must fit what a
// device reads and carry the payload's value as it came.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/protocol.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/controlserver/frames.h"
#include "tools/controlserver/hub.h"
#include "tools/controlserver/relay_check.h"

namespace {

namespace cs = vantrel::controlserver;
namespace protocol = vantrel::protocol;

[[noreturn]] void Die(const char* what, std::string_view input) {
  std::fprintf(stderr, "signal_frames_fuzz: %s\ninput (%zu bytes)\n", what, input.size());
  std::abort();
}

std::string Describe(const cs::FrameEvent& ev) {
  return std::to_string(ev.kind) + ":" + std::to_string(ev.code) + ":" + ev.data;
}

void CheckMessage(const std::string& text, std::string_view input) {
  vantrel::base::Result<protocol::Envelope> env = protocol::DecodeEnvelope(text);
  if (!env) return;
  (void)cs::ClaimedPeers(*env);
  vantrel::base::Result<std::string> relayed = cs::RelayedEnvelope(*env, "dsender", 1700000000000);
  if (!relayed) {
    if (!vantrel::base::Is(relayed.error(), cs::kErrEnvelopeTooLarge)) {
      Die("a decoded envelope could not be encoded again", input);
    }
    return;
  }
  if (const char* fault = cs::RelayFault(text, *relayed, "dsender")) Die(fault, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::fuzz::FuzzInput in(data, size);
  static const size_t kLimits[] = {64, 1024, cs::kMaxEnvelope};
  const size_t limit = kLimits[in.Pick(3)];
  const size_t step = 1 + in.Pick(64);
  const std::string_view bytes = in.Rest();

  cs::FrameReader whole(limit);
  whole.Append(bytes);
  std::vector<std::string> want;
  while (auto ev = whole.Next()) {
    want.push_back(Describe(*ev));
    if (ev->kind == cs::FrameEvent::kMessage) {
      if (ev->data.size() > limit) Die("a message longer than the limit was read", bytes);
      CheckMessage(ev->data, bytes);
    }
  }

  cs::FrameReader pieces(limit);
  std::vector<std::string> got;
  for (size_t at = 0; at < bytes.size(); at += step) {
    pieces.Append(bytes.substr(at, step));
    while (auto ev = pieces.Next()) got.push_back(Describe(*ev));
    // One frame of the limit's size (or a control frame's 125 bytes), its header and the piece
    // that has just come.
    if (pieces.Held() > std::max<size_t>(limit, 125) + 14 + step) {
      Die("the reader holds more than one frame", bytes);
    }
    pieces.Trim();
  }
  if (got != want) Die("the pieces read differently from the whole", bytes);
  return 0;
}
