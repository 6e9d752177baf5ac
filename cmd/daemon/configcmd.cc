#include "cmd/daemon/configcmd.h"

#include "cmd/daemon/clientcmds.h"
#include "internal/settingstui/app.h"

namespace vantrel::daemoncmd {

base::Error runConfig(const base::Context&, const std::vector<std::string>& args) {
  return runScreen("config", args, settingstui::Run);
}

}  // namespace vantrel::daemoncmd
