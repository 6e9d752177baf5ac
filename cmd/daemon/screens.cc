#include "cmd/daemon/screens.h"

#include "cmd/daemon/clientcmds.h"
#include "internal/vpntui/app.h"

namespace vantrel::daemoncmd {

base::Error runVpn(const base::Context&, const std::vector<std::string>& args) {
  return runScreen("vpn", args, vpntui::Run);
}

base::Error runFile(const base::Context&, const std::vector<std::string>& args) {
  return runScreen("file", args, vpntui::RunFiles);
}

}  // namespace vantrel::daemoncmd
