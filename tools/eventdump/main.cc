// vantrel-dev-event: shows how one event reads: its English and Korean sentences, its kinds-table
// row, and the line the daemon's log would write for it, with how the log folds its repeats.
//
//   vantrel-dev-event KIND [device=.. peer=.. target=.. detail=.. err=.. local=.. remote=..]

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/packet.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/io.h"
#include "internal/daemon/event/event.h"

namespace {

using vantrel::base::Error;
using namespace vantrel::event;

class StdoutWriter : public vantrel::base::Writer {
 protected:
  Error DoWrite(std::span<const uint8_t> p) override {
    std::fwrite("log: ", 1, 5, stdout);
    std::fwrite(p.data(), 1, p.size(), stdout);
    return {};
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: vantrel-dev-event KIND [device=NAME] [peer=ID] [target=HOST:PORT] "
               "[detail=TEXT] [err=TEXT] [local=ADDR] [remote=ADDR]\n");
  return 2;
}

std::string_view SeverityName(Severity s) { return s == Severity::Alert ? "Alert" : "Detail"; }

std::string_view GroupName(Group g) {
  switch (g) {
    case Group::Negotiation:
      return "Negotiation";
    case Group::Traffic:
      return "Traffic";
    default:
      return "Lifecycle";
  }
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::base::TuneAllocator();
  if (argc < 2 || std::string_view(argv[1]).starts_with("-")) return Usage();
  Event e;
  e.kind = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return Usage();
    std::string_view name = arg.substr(0, eq);
    std::string value(arg.substr(eq + 1));
    if (name == "device") {
      e.device = value;
    } else if (name == "peer") {
      e.peer_id = value;
    } else if (name == "target") {
      e.target = value;
    } else if (name == "detail") {
      e.detail = value;
    } else if (name == "err") {
      e.err = vantrel::base::NewError(value);
    } else if (name == "local") {
      e.local_addr = value;
    } else if (name == "remote") {
      e.remote_addr = value;
    } else {
      std::fprintf(stderr, "vantrel-dev-event: unknown field %s\n",
                   vantrel::base::Quote(name).c_str());
      return Usage();
    }
  }

  std::printf("en: %s\n", Render("en", e).c_str());
  std::printf("ko: %s\n", Render("ko", e).c_str());
  std::printf("kind: %s, %s\n", std::string(SeverityName(e.Severity())).c_str(),
              std::string(GroupName(e.Group())).c_str());

  auto& clock = vantrel::base::RealClock();
  std::vector<Kind> folded = LogFoldedKinds();
  Emit log = CollapseKinds(Logger(LineWriter(std::make_shared<StdoutWriter>(), clock)),
                           kLogFoldWindow, clock, folded);
  Send(log, e);
  if (std::find(folded.begin(), folded.end(), e.kind) != folded.end()) {
    std::printf(
        "fold: repeats of this kind, error and detail (digits aside) within %s are "
        "counted, not logged\n",
        vantrel::base::FormatDuration(kLogFoldWindow).c_str());
  } else {
    std::printf("fold: none; every event of this kind is logged\n");
  }
  return 0;
}
