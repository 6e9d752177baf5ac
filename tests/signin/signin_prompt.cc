// Test tool: the terminal sign-in on this process's own terminal, against a control server.
//   signin-prompt --server URL --state DIR [--label NAME]
// Prints "signed in as <email>" and exits 0, or prints the error and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/daemon/client/client.h"
#include "internal/daemon/onboard/onboard.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string server, dir, label = "test terminal";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--server") server = args[i + 1];
    if (args[i] == "--state") dir = args[i + 1];
    if (args[i] == "--label") label = args[i + 1];
  }
  if (server.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: signin-prompt --server URL --state DIR [--label NAME]\n");
    return 2;
  }
  client::Client api(server);
  onboard::TerminalPrompter prompter(0, 1);
  auto st = onboard::Run(base::Background(), api, prompter, dir, label);
  if (!st) {
    std::printf("error: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("signed in as %s\n", st->email.c_str());
  return 0;
}
