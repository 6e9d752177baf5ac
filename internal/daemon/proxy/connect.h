// The two small pieces at either end of the loopback proxy: the stdio client, which lets a
// program that can only talk to a command's standard input and output (ssh's ProxyCommand) reach
// a device through a running daemon's proxy, and the carried set, the client connections the
// proxy carries through the exit device, so that the daemon can cut them all when the exit
// changes or goes away.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "internal/daemon/proxy/label/label.h"

namespace vantrel::proxy {

// The proxy address of the stdio client: a host, a colon and a decimal port (its range is not
// checked here).
base::Error ValidateVia(std::string_view via);

// The target of the stdio client: a non-empty host and a port in 1 to 65535.
base::Result<Target> ParseConnectTarget(std::string_view host, std::string_view port);

// Asks the proxy at `proxy_address` for a CONNECT to the target and joins the connection to
// `in` and `out`. The end of `in` does not end the connection: the far side's end does, or the
// context's. An error when the connection could not be made or ended abnormally. A task may
// still be reading `in` after the return, until `in` gives something or ends.
base::Error Connect(const base::Context& ctx, std::string_view proxy_address, const Target& target,
                    std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out);

// The client connections carried through the exit device now. Safe from any task; connections
// are closed outside the lock.
class Carried {
 public:
  // Lists the connection; the returned function takes it out again (harmless after CloseAll).
  std::function<void()> Add(std::shared_ptr<base::net::Conn> conn);
  // Closes every listed connection with a reset (the program's transfer was cut, not ended) and
  // forgets them; the count closed.
  int CloseAll();

 private:
  struct State {
    std::mutex mu;  // guards conns
    std::set<std::shared_ptr<base::net::Conn>> conns;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantrel::proxy
