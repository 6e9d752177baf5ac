// vantrel-sess: the per-user terminal session server. It claims sess.sock in the per-user folder
// (and its ".guest" twin), serves the session link with the session host's methods, tells the
// daemon where it is (door "sess"), and runs until a signal or sess.quit.
#pragma once

#include <string>
#include <vector>

namespace vantrel::sessprog {

// Runs the program with its arguments (no program name) and gives its exit code.
int Run(const std::vector<std::string>& args);

}  // namespace vantrel::sessprog
