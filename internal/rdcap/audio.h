// The sound capture: what the machine plays on its default output, taken from the PulseAudio
// server's monitor of the default sink (PipeWire's pulse server answers the same), made into
// 16-bit samples of at most two channels with a makeup gain for a software volume, and encoded
// to raw AAC-LC units of 1,024 samples by libavcodec's own AAC encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/rdcap/capture.h"
#include "internal/rdcap/media.h"

namespace vantrel::rdcap {

// The two-byte AudioSpecificConfig of AAC-LC: object type 2, the rate's MPEG-4 frequency index,
// the channel configuration and three zero flag bits. Empty for a rate outside the table or no
// channels.
std::vector<uint8_t> AacConfig(int rate, int channels);
// The bit rate taken for a wished one, in kbit/s: 96, 128, 160 or 192 (128 for 0 or less).
int AacKbps(int wished);
// The makeup for a software volume at level_db: the negated level, within 0 and 60 dB.
double MakeupDB(double level_db);
// The gain of one 10 ms turn of the capture: 1 with a hardware volume (the monitor is taken
// before it); otherwise the makeup for the software volume at level_db, kept in st.MakeupDB, and
// a muted turn counted in st.MutedTicks.
double TurnGain(bool hw_volume, bool muted, double level_db, AudioStats& st);

enum class MixSample { Float32, PCM16 };
// frames frames of a mix whose frames are block bytes apart, to frames * out_channels 16-bit
// samples, interleaved, each times gain, rounded half away from zero and clamped. The first
// out_channels channels are kept. out must hold frames * out_channels samples.
void ToPCM16(const uint8_t* mix, size_t frames, int block, MixSample kind, int out_channels,
             double gain, int16_t* out);

// libavcodec's AAC encoder, AAC-LC, fed 16-bit interleaved samples of any count and handing out
// raw access units of 1,024 samples each (no ADTS header).
class AacEncoder {
 public:
  AacEncoder();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // The encoder's name, as the statistics give it.
  static std::string Name();
  // Opens the encoder; a failure is recorded in run.
  bool Open(RunCtx& run, int rate, int channels, int kbps);
  // The AudioSpecificConfig the encoder itself writes (its global header).
  std::vector<uint8_t> Config() const;
  // Encodes what fills whole units and keeps the rest for the next call; failures go to run.
  void Feed(RunCtx& run, const int16_t* samples, size_t frames, const UnitFunc& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

class PulseAudio final : public AudioSource {
 public:
  // server: the PulseAudio server ("unix:/path/native"); empty: libpulse's own choice
  // ($PULSE_SERVER, else the user's runtime folder). The server is never started on demand.
  explicit PulseAudio(std::string server = {}) : server_(std::move(server)) {}

  std::pair<AudioStats, base::Error> RunAudio(const base::Context& ctx, const AudioOptions& o,
                                              const FormatFunc& on_format,
                                              const UnitFunc& on_unit) override;

 private:
  const std::string server_;
};

}  // namespace vantrel::rdcap
