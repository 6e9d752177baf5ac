// Signing in from the app window on a fresh daemon, for the lab test: run in the lab host whose
// daemon waits for its first login, with that daemon's control socket folder where the app
// window looks for its own. It calls the sign-in method as the page's login box does, first with
// a wrong password and then with the right one.
//
//   gui_login_lab_probe <run folder> <email> <wrong password> <password> <device name>
//
// One line per check, "ok ..." or "FAIL ..."; the exit status is the number of failures.
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/gui/accounts.h"
#include "tests/gui/lab_probe.h"

namespace vantrel::gui {
namespace {

using probe::check;
using probe::Q;
using probe::text;

rpcAnswer login(const std::vector<std::string>& params) {
  for (auto& [name, handler] : accountMethods()) {
    if (name == "daemon.login") return handler(rpcWin{}, params);
  }
  return base::Fail(base::NewError("no sign-in method"));
}

std::string result(const rpcAnswer& a) {
  if (!a) return "";
  auto doc = base::json::Parse(*a);
  if (!doc || !(*doc)["result"].is_string()) return "";
  return (*doc)["result"].get<std::string>();
}

int run(const std::string& run_dir, const std::string& email, const std::string& wrong,
        const std::string& password, const std::string& name) {
  probe::DaemonAt daemon(run_dir);
  // The daemon's web API may still be starting; an answer of any kind means it is there.
  rpcAnswer refused;
  const bool up = probe::within(std::chrono::seconds(60), [&] {
    refused = login({Q(email), Q(wrong), Q(name)});
    return refused.has_value();
  });
  check(up, "the daemon answers the sign-in", text(refused));
  if (!up) return probe::failures;
  check(result(refused) == "bad_credentials", "a wrong password is refused", text(refused));
  const rpcAnswer signed_in = login({Q(email), Q(password), Q(name)});
  check(result(signed_in) == "ok", "the right password signs in", text(signed_in));
  return probe::failures;
}

}  // namespace
}  // namespace vantrel::gui

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr,
            "usage: gui_login_lab_probe <run folder> <email> <wrong password> <password> <name>\n");
    return 2;
  }
  return vantrel::gui::run(argv[1], argv[2], argv[3], argv[4], argv[5]);
}
