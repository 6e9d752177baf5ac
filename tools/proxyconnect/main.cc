// proxy-connect --via <host:port> <host> <port>: reaches host and port through a running
// daemon's loopback proxy and joins the connection to standard input and output, for ssh's
// ProxyCommand ("-o ProxyCommand='proxyconnect --via 127.0.0.1:3128 %h %p'").
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/task.h"
#include "internal/daemon/proxy/connect.h"

namespace {

using namespace vantrel;

class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::kEOF);
      if (errno != EINTR) return base::Fail(base::Errorf("read: %s", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write: %s", std::strerror(errno));
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

constexpr std::string_view kUsage = "proxy-connect --via <host:port> <host> <port>";

}  // namespace

int main(int argc, char** argv) {
  std::string via;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--via" && i + 1 < argc) {
      via = argv[++i];
    } else if (a.starts_with("--via=")) {
      via = std::string(a.substr(6));
    } else {
      rest.emplace_back(a);
    }
  }
  if (via.empty() || rest.size() != 2) {
    std::fprintf(stderr, "usage: %s\n", std::string(kUsage).c_str());
    return 2;
  }
  if (base::Error err = proxy::ValidateVia(via)) {
    std::fprintf(stderr, "proxy-connect: %s\n", err.Message().c_str());
    return 2;
  }
  auto target = proxy::ParseConnectTarget(rest[0], rest[1]);
  if (!target) {
    std::fprintf(stderr, "proxy-connect: %s\n", target.error().Message().c_str());
    return 2;
  }
  // An interrupt or a termination ends the context, which closes the connection.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Go("proxy-connect signals", [sigs, cancel = cancel] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  });
  base::Error err = proxy::Connect(ctx, via, *target, std::make_shared<FdReader>(STDIN_FILENO),
                                   std::make_shared<FdWriter>(STDOUT_FILENO));
  if (err) {
    std::fprintf(stderr, "proxy-connect: %s\n", err.Message().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  // The copy of standard input may still be blocked reading it; nothing is left to do.
  std::fflush(stdout);
  _exit(0);
}
