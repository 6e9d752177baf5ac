// The update question: what installing the offered release costs this machine, and on
// confirmation the start of the install.
#include <string>

#include "internal/settingstui/app.h"

namespace vantrel::settingstui {

void App::askUpdate() {
  if (!doors::UpdatePressable(snap.model.update)) return;
  const doors::UpdateQuestion q = doors::UpdateAsk(lang(), snap);
  auto m = std::make_unique<Modal>();
  m->q = q.question;
  for (const std::string& line : q.notes) {
    if (!m->note.empty()) m->note += "\n";
    m->note += line;
  }
  m->buttons = {t("update.ok"), t("vpn.cancel")};
  m->focus = 1;
  m->act = [this] {
    // The version the daemon starts with is not needed: the next snapshot shows the install.
    do_(
        [d = d](const base::Context& ctx) -> base::Error {
          base::Result<std::string> started = d->StartUpdate(ctx, "");
          return started ? base::Error() : started.error();
        },
        nullptr);
  };
  modal = std::move(m);
}

}  // namespace vantrel::settingstui
