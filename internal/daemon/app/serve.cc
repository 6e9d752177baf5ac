// The serve loop's wait and its timed teardown.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

base::Error Daemon::Serve(const base::Context& ctx) {
  // Steps 1 to 10 (serve_connector.cc): the connector, the hooks and the long-lived tasks.
  wireServe(ctx);

  // From here on the teardown runs on every way out.
  Steps steps(*clock_);
  struct Teardown {
    Daemon* d;
    Steps& steps;
    ~Teardown() { d->teardown(steps); }
  } teardown{this, steps};

  std::optional<base::Error> fatal;
  if (base::Select({base::OnDone(ctx), base::OnRecv(fatal_, fatal)}) == 1 && fatal) {
    return *fatal;
  }
  return {};
}

void Daemon::teardown(Steps& steps) {
  steps.Restart();
  base::Time t = steps.Now();
  releaseExitRouting();
  steps.add("exit", 1, t);
  t = steps.Now();
  forgetResolver();
  steps.add("resolver", 1, t);
  event::Event e;
  e.kind = "shutdown.timed";
  e.detail = "stop: " + steps.String();
  event::Send(Events, e);
}

}  // namespace vantrel::app
