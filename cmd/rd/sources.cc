// The sources of this build: the screen of the X display the host runs on ($DISPLAY), and the
// sound its user's PulseAudio server plays on the default sink ($PULSE_SERVER, else the user's
// runtime folder; PipeWire's pulse server answers the same).
#include "cmd/rd/program.h"
#include "internal/rdcap/audio.h"
#include "internal/rdcap/x11.h"

namespace vantrel::rdprog {

Sources BuiltSources() {
  return {std::make_shared<rdcap::X11Screen>(), std::make_shared<rdcap::PulseAudio>()};
}

}  // namespace vantrel::rdprog
