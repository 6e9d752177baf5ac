#include "internal/daemon/tray/statusnotifier.h"

namespace vantrel::tray {
std::shared_ptr<Library> NewStatusNotifier(StatusNotifierOptions) { return nullptr; }
}  // namespace vantrel::tray
