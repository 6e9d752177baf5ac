// A plain-text picture of a look and a menu tree, one row a line, for the menu-dump tool and the
// golden files of the tests.
#pragma once

#include <string>

#include "internal/daemon/tray/menu.h"

namespace vantrel::tray {

std::string DumpScreen(const Look& look, const Menu& menu);

}  // namespace vantrel::tray
