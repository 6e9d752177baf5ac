// The sources of this build. The screen and sound captures are not in it yet: a watch, a probe
// and a listen end at once with the capture's error, while the rest of the host (input, the
// clipboard, the link) works.
#include "cmd/rd/program.h"

namespace vantrel::rdprog {

namespace {

VANTREL_SENTINEL(ErrNoScreenCapture, "rdcap: this build has no screen capture");
VANTREL_SENTINEL(ErrNoAudioCapture, "rdcap: this build has no sound capture");

class NoScreen final : public rdcap::ScreenSource {
 public:
  std::pair<rdcap::Stats, base::Error> Run(const base::Context&, const rdcap::Options&,
                                           const rdcap::FrameFunc&) override {
    auto lock = rdcap::TryScreenCapture();
    if (!lock) return {rdcap::Stats{}, rdcap::ErrBusy};
    return {rdcap::Stats{}, ErrNoScreenCapture};
  }
};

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

Sources BuiltSources() { return {std::make_shared<NoScreen>(), std::make_shared<NoAudio>()}; }

}  // namespace vantrel::rdprog
