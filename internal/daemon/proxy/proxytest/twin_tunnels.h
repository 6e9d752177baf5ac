// Two tunnels over the two sides of a twin connection, each serving the channels the other
// opens: the dialling side `a` (it opened the primary channel, on identifier 1) and the answering
// side `b`.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/tunnel.h"

namespace vantrel::proxytest {

inline constexpr uint16_t kTwinPrimaryID = 1;

// How a test peer serves unless a test says otherwise: every ask is admitted without scope, the
// device offers the exit, and targets on this machine (the test's own echo servers) may be
// dialled.
proxy::Local OpenLocal();

struct TwinTunnelsOptions {
  proxy::Local a_local = OpenLocal();  // how a serves what b opens
  proxy::Local b_local = OpenLocal();  // how b serves what a opens
  event::Emit a_events;
  event::Emit b_events;
  std::string a_peer = "peer-b";  // the id a knows its peer by
  std::string b_peer = "peer-a";
  base::Clock* clock = nullptr;  // null: the real clock
};

class TwinTunnels {
 public:
  explicit TwinTunnels(TwinTunnelsOptions options);
  // Ends the serving contexts and closes the connection, which ends every stream, and waits
  // until both sides have stopped serving.
  ~TwinTunnels();
  TwinTunnels(const TwinTunnels&) = delete;
  TwinTunnels& operator=(const TwinTunnels&) = delete;

  std::shared_ptr<TwinConn> a_conn;
  std::shared_ptr<TwinConn> b_conn;
  std::shared_ptr<proxy::Tunnel> a;
  std::shared_ptr<proxy::Tunnel> b;
  base::Context ctx;  // both tunnels' serving context

 private:
  base::CancelFunc cancel_;
};

}  // namespace vantrel::proxytest
