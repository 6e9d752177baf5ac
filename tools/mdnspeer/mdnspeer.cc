// mdnspeer: an ICE agent whose multicast-DNS mode and host name come from the command line, for
// the network lab's check of our responder from another host.
//
//   mdnspeer --mode query-only|query-and-gather --name NAME.local
//
// Gathers host candidates (over UDP and IPv4), prints "candidate ADDRESS:PORT" for each and then
// "ready", and runs until SIGTERM or SIGINT, when it closes the agent and exits 0. In
// query-and-gather mode the agent answers questions for NAME and announces its candidates under
// it; in query-only mode it answers nobody.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/sync.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/candidate.h"

namespace {

namespace ice = vantrel::ice;
namespace base = vantrel::base;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mdnspeer: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, name;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--mode") mode = argv[i + 1];
    else if (a == "--name") name = argv[i + 1];
    else Die("unknown option " + std::string(a));
  }
  if (name.empty() || (mode != "query-only" && mode != "query-and-gather")) {
    Die("usage: mdnspeer --mode query-only|query-and-gather --name NAME.local");
  }
  // The signals are taken by sigwait below, not by a handler; threads started later inherit
  // the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ice::AgentConfig config;
  config.NetworkTypes = {ice::NetworkType::kUDP4};
  config.CandidateTypes = {ice::CandidateType::kHost};
  config.MulticastDNSMode = mode == "query-only" ? ice::MulticastDNSMode::kQueryOnly
                                                 : ice::MulticastDNSMode::kQueryAndGather;
  config.MulticastDNSHostName = name;
  config.LoggerFactory =
      std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kWarn);
  auto made = ice::Agent::newAgentFromConfig(config, {});
  if (!made) Die("agent: " + made.error().Message());
  std::shared_ptr<ice::Agent> agent = *made;

  auto gathered = std::make_shared<base::Signal>();
  agent->OnCandidate([gathered](const ice::CandidatePtr& c) {
    if (!c) {
      gathered->Raise();
      return;
    }
    std::printf("candidate %s:%d\n", c->Address().c_str(), c->Port());
    std::fflush(stdout);
  });
  if (base::Error err = agent->GatherCandidates()) Die("gathering: " + err.Message());
  if (!gathered->WaitFor(std::chrono::seconds(20))) Die("gathering did not end");
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)agent->Close();  // always succeeds
  return 0;
}
