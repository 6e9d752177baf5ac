#include "base/net/owner.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <thread>

#include "base/net/conn.h"
#include "gtest/gtest.h"

namespace vantrel::base::net {
namespace {

TEST(Owner, TheUserThatOpenedTheClientSocket) {
  auto l = *Listen("tcp4", "127.0.0.1:0");
  const std::string addr = l->LocalAddr().String();
  // Each accepted connection's client socket, looked up from the server's side.
  auto owner_of_next = [&] {
    auto conn = *l->Accept();
    return TCPOwner(*conn->RemoteAddr().IPPort(), *conn->LocalAddr().IPPort());
  };

  auto mine = *Dial(Background(), "tcp", addr);
  EXPECT_EQ(owner_of_next(), geteuid());

  if (geteuid() == 0) {
    std::shared_ptr<Conn> theirs;
    std::thread t([&] {
      (void)setfsuid(4242);
      theirs = *Dial(Background(), "tcp", addr);
      (void)setfsuid(0);
    });
    t.join();
    EXPECT_EQ(owner_of_next(), 4242u);
  }

  // No such socket.
  EXPECT_EQ(TCPOwner(*AddrPort::Parse("127.0.0.1:1"), *AddrPort::Parse("127.0.0.1:2")),
            std::nullopt);
  // An accepted connection's client, as a server on loopback asks.
  auto again = *Dial(Background(), "tcp", addr);
  EXPECT_EQ(PeerOwner(**l->Accept()), geteuid());
}

TEST(Owner, TheUserThatOpenedTheUDPSocket) {
  auto server = *ListenPacket("udp", "127.0.0.1:0");
  const AddrPort to = *server->LocalAddr().IPPort();
  // A socket bound to the address it sends from, and one bound to every address.
  auto mine = *ListenPacket("udp", "127.0.0.1:0");
  EXPECT_EQ(UDPOwner(*mine->LocalAddr().IPPort(), to), geteuid());
  if (geteuid() == 0) {
    std::shared_ptr<PacketConn> theirs;
    std::thread t([&] {
      (void)setfsuid(4242);
      theirs = *ListenPacket("udp", "0.0.0.0:0");
      (void)setfsuid(0);
    });
    t.join();
    const uint16_t port = theirs->LocalAddr().IPPort()->Port();
    EXPECT_EQ(UDPOwner(*AddrPort::Parse("127.0.0.1:" + std::to_string(port)), to),
              4242u);
  }
  EXPECT_EQ(UDPOwner(*AddrPort::Parse("127.0.0.1:1"), to), std::nullopt);
}

}  // namespace
}  // namespace vantrel::base::net
