#include "cmd/daemon/hosted.h"

namespace vantrel::daemoncmd {

int runHosted(const std::function<int(const base::Context&)>& work) {
  return work(base::Background());
}

bool underServiceManager() { return false; }

}  // namespace vantrel::daemoncmd
