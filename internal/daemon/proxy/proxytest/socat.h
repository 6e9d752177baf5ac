// socat as a real echo peer on loopback: a TCP echo that serves every connection, or a UDP echo
// that answers each datagram from the port it was sent to. Tests skip when socat is missing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace vantrel::proxytest {

VANTREL_SENTINEL(ErrNoSocat, "socat is not installed");

class Socat {
 public:
  // An echo on 127.0.0.1: "tcp" or "udp". ErrNoSocat when the program is missing.
  static base::Result<std::unique_ptr<Socat>> Echo(const std::string& network);
  // Ends socat and whatever it forked.
  ~Socat();
  Socat(const Socat&) = delete;
  Socat& operator=(const Socat&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:port".
  std::string Address() const;

 private:
  Socat(pid_t pid, int port, std::string log) : pid_(pid), port_(port), log_(std::move(log)) {}
  pid_t pid_;
  int port_;
  std::string log_;
};

}  // namespace vantrel::proxytest
