// The JSON records of the host's answers and pushes, written member by member in their fixed
// order.
#include "base/json.h"
#include "base/text.h"
#include "internal/rdhost/rdhost.h"

namespace vantrel::rdhost {

base::Result<std::string> MarshalWatchResult(const WatchResult& r) {
  base::json::Writer w;
  w.BeginObject();
  rdcap::WriteStats(w, r.stats);
  w.Int("FramesSent", r.FramesSent)
      .Int("FramesDropped", r.FramesDropped)
      .Int("DropRuns", r.DropRuns)
      .Int("PiecesSent", r.PiecesSent)
      .Int("BytesSent", r.BytesSent)
      .Int("KeyAsked", r.KeyAsked)
      .Int("Holds", r.Holds)
      .Int("KeyBytesMax", r.KeyBytesMax)
      .Int("KeyBytesSum", r.KeyBytesSum)
      .Int("DeltaBytesMax", r.DeltaBytesMax)
      .Int("DeltaBytesSum", r.DeltaBytesSum)
      .OmitEmptyString("SendErr", r.SendErr)
      .OmitEmptyString("Err", r.Err)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> MarshalListenResult(const ListenResult& r) {
  base::json::Writer w;
  w.BeginObject();
  rdcap::WriteAudioStats(w, r.stats);
  w.Int("Sent", r.Sent)
      .Int("Dropped", r.Dropped)
      .OmitEmptyString("SendErr", r.SendErr)
      .OmitEmptyString("Err", r.Err)
      .EndObject();
  return w.Finish();
}

base::Result<std::string> MarshalCursor(const CursorMsg& m) {
  base::json::Writer w;
  w.BeginObject().Bool("v", m.v).OmitEmptyString("id", m.id);
  if (!m.png.empty()) w.String("png", base::text::Base64Encode(std::span<const uint8_t>(m.png)));
  w.OmitEmptyInt("hx", m.hx).OmitEmptyInt("hy", m.hy).OmitEmptyFloat("s", m.s).EndObject();
  return w.Finish();
}

base::Result<std::string> MarshalSize(const SizeMsg& m) {
  base::json::Writer w;
  w.BeginObject().Int("w", m.w).Int("h", m.h).Int("ow", m.ow).Int("oh", m.oh).EndObject();
  return w.Finish();
}

base::Result<std::string> MarshalStamp(const Stamp& s) {
  base::json::Writer w;
  w.BeginObject().Uint("seq", s.seq).Int("cap", s.cap).EndObject();
  return w.Finish();
}

}  // namespace vantrel::rdhost
