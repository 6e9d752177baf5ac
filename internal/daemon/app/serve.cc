// The serve loop's wait and its timed teardown.
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

void Daemon::wireServe(const base::Context& ctx) {
  // Filled by the serve loop: the connector and its hooks, the network watchers and repair, the
  // signaling session's start, the answering task, the local proxy and the TUN stack.
  (void)ctx;
}

base::Error Daemon::Serve(const base::Context& ctx) {
  wireServe(ctx);
  // The signaling session's run; its place among the serve loop's other tasks comes with them.
  Start();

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
