// The accounts, login, organisation and password pages and their helpers, which
// are not built yet: their pages draw an empty frame, their keys and helpers do nothing.
#include "internal/settingstui/app.h"

namespace vantrel::settingstui {

void App::drawAccounts(tui::Frame&, Page&) {}
void App::accountsKey(const display::KeyEvent&, Page&) {}
void App::drawLogin(tui::Frame&) {}
void App::loginKey(const display::KeyEvent&) {}
void App::drawOrg(tui::Frame&, Page&) {}
void App::orgKey(const display::KeyEvent&, Page&) {}
void App::drawPassword(tui::Frame&) {}
void App::passwordKey(const display::KeyEvent&) {}
std::string App::orgLine() const { return ""; }
void App::orgFollow() {}
void App::googleDone() {}
void App::newLoginForm() {}
bool App::canForget(const std::string&) const { return false; }

}  // namespace vantrel::settingstui
