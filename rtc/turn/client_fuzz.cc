// Feeds arbitrary packets to the TURN client's dispatch, as coming from the server or from
// another sender: nothing may crash, and only the server's packets may count as handled. The
// client has a relayed connection with two bound channels, so Data indications and ChannelData
// reach it.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/turn/client.h"
#include "rtc/turn/udp_conn.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<turn::Client> client;
  static std::shared_ptr<turn::UDPConn> relayed = [] {
    auto factory = std::make_shared<base::LoggerFactory>(std::make_shared<base::MemorySink>(),
                                                         base::LogLevel::kOff);
    turn::ClientConfig c;
    c.TURNServerAddr = "127.0.0.1:3478";
    c.Conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    c.LoggerFactory = factory;
    client = *turn::Client::NewClient(c);
    turn::AllocationConfig ac;
    ac.Client = client;
    ac.RelayedAddr = *base::net::AddrPort::Parse("127.0.0.1:50000");
    ac.ServerAddr = *client->TURNServerAddr();
    ac.Lifetime = std::chrono::seconds(600);
    ac.Log = factory->NewLogger("turnc");
    auto conn = turn::UDPConn::NewUDPConn(ac);
    client->setRelayedUDPConn(conn);
    const auto now = base::RealClock().Now();
    (void)conn->bindings().create(*base::net::AddrPort::Parse("192.0.2.1:1"), now);
    (void)conn->bindings().create(*base::net::AddrPort::Parse("[2001:db8::1]:2"), now);
    return conn;
  }();
  if (size == 0) return 0;
  const bool from_server = data[0] & 1;
  const base::net::AddrPort from(base::net::IP::V4(127, 0, 0, from_server ? 1 : 2), 3478);
  auto handled = client->HandleInbound({data + 1, size - 1}, from);
  if (!from_server && handled && *handled) std::abort();
  // Keep the receive queue from filling, so inputs take the path that copies them in.
  static int n = 0;
  if (++n % 512 == 0) {
    static std::vector<uint8_t> buf(65536);
    (void)relayed->SetReadDeadline(base::RealClock().Now() - std::chrono::seconds(1));
    while (relayed->ReadFrom(buf)) {
    }
  }
  return 0;
}
