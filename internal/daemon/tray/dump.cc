#include "internal/daemon/tray/dump.h"

namespace vantrel::tray {
namespace {

constexpr const char* kStates[] = {"Brand", "Offline", "Idle", "Direct", "Relay", "Connecting"};
constexpr const char* kActions[] = {"None",       "OpenSettings", "Quit",    "SetExit",
                                    "OpenFiles",  "UseAccount",   "Login",   "OpenApp",
                                    "OpenDiag",   "UseOrg",       "OpenOrg", "OpenUpdate"};

void dumpItems(std::string& out, const std::vector<Item>& items, int depth) {
  for (const Item& it : items) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (it.separator) {
      out += "----\n";
      continue;
    }
    out += "- \"";
    for (char c : it.label) out += c == '\t' ? std::string("\\t") : std::string(1, c);
    out += "\"";
    if (!it.enabled) out += " disabled";
    if (it.checked) out += " checked";
    if (it.action != ActNone) {
      int a = it.action;
      out += " ";
      out += a >= 0 && a < 12 ? kActions[a] : std::to_string(a);
      if (!it.arg.empty()) out += "(" + it.arg + ")";
    }
    out += "\n";
    dumpItems(out, it.items, depth + 1);
  }
}

}  // namespace

std::string DumpScreen(const Look& look, const Menu& menu) {
  int s = look.state;
  std::string out = "look: ";
  out += s >= 0 && s < 6 ? kStates[s] : std::to_string(s);
  if (look.exit_on) out += " +exit arrow";
  out += "\ntooltip: " + menu.tooltip + "\n";
  dumpItems(out, menu.items, 0);
  return out;
}

}  // namespace vantrel::tray
