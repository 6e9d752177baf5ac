// sessdemo SOCKET: serves the session link on SOCKET with one method, "demo.echo", which answers
// its first parameter, and writes to standard error each connection's end and why it ended. It
// stops on SIGINT or SIGTERM. For trying clients and garbage (socat) against a real server.
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "base/logger.h"
#include "internal/sessrpc/sessrpc.h"

namespace {

namespace sessrpc = vantrel::sessrpc;

class Echo final : public sessrpc::Handler {
 public:
  explicit Echo(std::shared_ptr<const vantrel::base::Logger> log) : log_(std::move(log)) {}
  vantrel::base::Result<sessrpc::Value> Call(std::string_view method,
                                             const std::vector<std::string>& params) override {
    if (method != "demo.echo") {
      return vantrel::base::Fail(vantrel::base::Errorf("sessdemo does not know %q", method));
    }
    return sessrpc::Value{sessrpc::RawJSON{params.empty() ? "" : params[0]}};
  }
  void Close(std::string_view reason) override { log_->Infof("a connection ended: %s", reason); }

 private:
  std::shared_ptr<const vantrel::base::Logger> log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sessdemo SOCKET\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto log = std::make_shared<const vantrel::base::Logger>("sessdemo", vantrel::base::StderrSink());
  sessrpc::SetLogger(log);
  auto server = sessrpc::Serve(argv[1], [log](sessrpc::PushFunc) {
    return std::make_shared<Echo>(log);
  });
  if (!server) {
    fprintf(stderr, "sessdemo: %s\n", server.error().Message().c_str());
    return 1;
  }
  log->Infof("serving on %s", (*server)->Addr());
  int sig = 0;
  sigwait(&stop, &sig);
  (void)(*server)->Close();
  return 0;
}
