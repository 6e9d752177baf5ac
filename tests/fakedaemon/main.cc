// fakedaemon: the fake daemon of fakedaemon.h as a program, for the tests that run a front end
// as a process. It prints "listening " and the socket path once the socket accepts, and ends on
// POST /stop, SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/task.h"
#include "tests/fakedaemon/fakedaemon.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fakedaemon --config DIR --snapshot FILE [--script FILE] [--calls FILE]\n"
    "                  [--door [DEVICE_ID/]NAME=SOCKET]... [--from DEVICE_ID]\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "fakedaemon: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  fakedaemon::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage(arg + " needs a value");
    }
    if (arg == "--config") {
      o.config_dir = value;
    } else if (arg == "--snapshot") {
      o.snapshot_file = value;
    } else if (arg == "--script") {
      o.script_file = value;
    } else if (arg == "--calls") {
      o.calls_file = value;
    } else if (arg == "--from") {
      o.from = value;
    } else if (arg == "--door") {
      size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size()) {
        return usage("--door takes [DEVICE_ID/]NAME=SOCKET, not " + value);
      }
      o.doors[value.substr(0, eq)] = value.substr(eq + 1);
    } else {
      return usage("unknown flag " + arg);
    }
  }
  if (o.config_dir.empty() || o.snapshot_file.empty()) {
    return usage("--config and --snapshot are required");
  }

  // Blocked in every thread from here on, so that only the waiting task takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto d = fakedaemon::Daemon::Start(o);
  if (!d) {
    std::fprintf(stderr, "fakedaemon: %s\n", d.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*d)->SocketPath().c_str());
  std::fflush(stdout);

  base::Signal signalled;
  base::TaskHandle waiter = base::Go("fakedaemon signals", [&] {
    int sig = 0;
    sigwait(&stops, &sig);
    signalled.Raise();
  });
  base::Select({base::OnSignal((*d)->StopAsked()), base::OnSignal(signalled)});
  base::Error err = (*d)->Stop();
  // A stop asked over the socket leaves the signal task waiting: one more signal releases it.
  if (!signalled.Raised()) kill(getpid(), SIGTERM);
  waiter.Join();
  if (err) std::fprintf(stderr, "fakedaemon: stopping: %s\n", err.Message().c_str());
  return 0;
}
