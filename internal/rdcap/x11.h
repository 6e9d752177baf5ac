// The screen capture of an X server: the root window through shared memory whenever the
// server reports damage, size changes through RandR, the pointer's image through XFixes, the
// colour conversion through libswscale and the encoding through x264.
#pragma once

#include <string>
#include <utility>

#include "internal/rdcap/capture.h"

namespace vantrel::rdcap {

class X11Screen final : public ScreenSource {
 public:
  // display: the X display to capture; empty: $DISPLAY.
  explicit X11Screen(std::string display = {}) : display_(std::move(display)) {}

  std::pair<Stats, base::Error> Run(const base::Context& ctx, const Options& o,
                                    const FrameFunc& on_frame) override;

 private:
  const std::string display_;
};

}  // namespace vantrel::rdcap
