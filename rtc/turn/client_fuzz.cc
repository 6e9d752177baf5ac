// Feeds arbitrary packets to the TURN client's dispatch, as coming from the server or from
// another sender: nothing may crash, and only the server's packets may count as handled.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/turn/client.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<turn::Client> client = [] {
    turn::ClientConfig c;
    c.TURNServerAddr = "127.0.0.1:3478";
    c.Conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    c.LoggerFactory = std::make_shared<base::LoggerFactory>(std::make_shared<base::MemorySink>(),
                                                            base::LogLevel::kOff);
    return *turn::Client::NewClient(c);
  }();
  if (size == 0) return 0;
  const bool from_server = data[0] & 1;
  const base::net::AddrPort from(base::net::IP::V4(127, 0, 0, from_server ? 1 : 2), 3478);
  auto handled = client->HandleInbound({data + 1, size - 1}, from);
  if (!from_server && handled && *handled) std::abort();
  return 0;
}
