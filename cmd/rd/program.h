// vantrel-rd: the remote desktop host. It serves the door "rd" on rd.sock in the desktop user's
// private folder (the session link with the remote desktop methods), tells the daemon where it
// is, relays the clipboard's text, and runs until a signal or rd.quit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/rdcap/capture.h"

namespace vantrel::rdprog {

// What the host captures.
struct Sources {
  std::shared_ptr<rdcap::ScreenSource> screen;
  std::shared_ptr<rdcap::AudioSource> audio;
};

// This build's own sources.
Sources BuiltSources();

// Runs the program with its arguments (no program name) over the sources and gives its exit
// code: 0 stopped by a signal or rd.quit, 1 no socket, 2 a stray argument or a bad flag, 3
// another host already serves.
int Run(const std::vector<std::string>& args, Sources sources);

}  // namespace vantrel::rdprog
