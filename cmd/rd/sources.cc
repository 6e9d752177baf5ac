// The sources of this build: the screen of the X display the host runs on ($DISPLAY). The sound
// capture is not in it yet: a listen ends at once with the capture's error.
#include "cmd/rd/program.h"
#include "internal/rdcap/x11.h"

namespace vantrel::rdprog {

namespace {

VANTREL_SENTINEL(ErrNoAudioCapture, "rdcap: this build has no sound capture");

class NoAudio final : public rdcap::AudioSource {
 public:
  std::pair<rdcap::AudioStats, base::Error> RunAudio(const base::Context&,
                                                     const rdcap::AudioOptions&,
                                                     const rdcap::FormatFunc&,
                                                     const rdcap::UnitFunc&) override {
    auto lock = rdcap::TryAudioCapture();
    if (!lock) return {rdcap::AudioStats{}, rdcap::ErrBusy};
    return {rdcap::AudioStats{}, ErrNoAudioCapture};
  }
};

}  // namespace

Sources BuiltSources() { return {std::make_shared<rdcap::X11Screen>(), std::make_shared<NoAudio>()}; }

}  // namespace vantrel::rdprog
