// The event fan-out: one list of sinks, called in order on the sender's task. None of them
// blocks: wake-ups are sends that never wait, and longer work runs on tasks of its own.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

std::vector<event::Emit> Sinks::Present() const {
  std::vector<event::Emit> out;
  for (const event::Emit* e :
       {&log, &view, &diag_host, &diag_choke, &exchange, &ui, &watch, &directory}) {
    if (*e) out.push_back(*e);
  }
  return out;
}

event::Emit foldedLog(event::LinePrinter print, base::Clock& clock) {
  return event::CollapseKinds(event::Logger(std::move(print)), event::kLogFoldWindow, clock,
                              event::LogFoldedKinds());
}

event::Emit invalidateOnEnd(std::shared_ptr<directory::Cache> dir) {
  return [dir = std::move(dir)](const event::Event& e) {
    if (e.kind == "conn.ended" && dir) dir->Invalidate();
  };
}

}  // namespace vantrel::app
