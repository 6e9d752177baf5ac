// turnprobe: our TURN client against a real TURN server, for the network lab. It allocates a
// relayed address over UDP with the long-term credentials, refreshes it once at once, then
// closes it, which releases it on the server. What happens is printed on stdout, one line each:
//
//   allocated RELAYED lifetime=SECONDS
//   refreshed lifetime=SECONDS
//   released
//
//   TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME
//                     [--transport udp|tcp|tls [--ca FILE --name SERVER-NAME]]
//                     [--refresh-after SECONDS]
//
// With --refresh-after the refresh waits that long and runs as the refresh timer does, retrying
// a stale nonce; it then prints "refreshed lifetime=SECONDS nonce=same|changed".
// Over TCP and TLS the messages are framed on the stream; TLS checks the server's certificate
// against the CA file and the name. The password comes from the environment, so that it never
// shows in a process listing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/logger.h"
#include "base/net/conn.h"
#include "base/context.h"
#include "base/net/tls.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/udp_conn.h"

namespace {

namespace base = vantrel::base;
namespace turn = vantrel::turn;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "turnprobe: %s\n", what.c_str());
  std::exit(1);
}

long Seconds(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, user, transport = "udp", ca, name;
  int refresh_after = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--user") user = argv[i + 1];
    else if (a == "--transport") transport = argv[i + 1];
    else if (a == "--ca") ca = argv[i + 1];
    else if (a == "--name") name = argv[i + 1];
    else if (a == "--refresh-after") refresh_after = std::stoi(argv[i + 1]);
    else Die("unknown argument " + std::string(a));
  }
  const char* password = std::getenv("TURN_PASSWORD");
  if (server.empty() || user.empty() || !password) {
    Die("usage: TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME");
  }
  base::Result<std::shared_ptr<base::net::PacketConn>> conn = base::Fail(base::NewError("none"));
  if (transport == "udp") {
    conn = base::net::ListenPacket("udp4", "0.0.0.0:0");
  } else if (transport == "tcp" || transport == "tls") {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto stream = base::net::Dial(ctx, "tcp", server);
    if (stream && transport == "tls") {
      base::net::TLSConfig tls;
      tls.server_name = name;
      tls.ca_file = ca;
      auto secured = base::net::TLSConn::Client(ctx, *stream, tls);
      stream = secured ? base::Result<std::shared_ptr<base::net::Conn>>(*secured)
                       : base::Fail(secured.error());
    }
    cancel();
    if (!stream) Die("connect: " + stream.error().Message());
    conn = std::shared_ptr<base::net::PacketConn>(std::make_shared<vantrel::proto::STUNConn>(*stream));
  } else {
    Die("--transport is udp, tcp or tls");
  }
  if (!conn) Die("listen: " + conn.error().Message());
  turn::ClientConfig c;
  c.TURNServerAddr = server;
  c.Username = user;
  c.Password = password;
  c.Conn = *conn;
  c.LoggerFactory = std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kDebug);
  auto client = turn::Client::NewClient(c);
  if (!client) Die("client: " + client.error().Message());
  if (base::Error err = (*client)->Listen()) Die("listen: " + err.Message());
  auto relayed = (*client)->Allocate();
  if (!relayed) Die("allocate: " + relayed.error().Message());
  turn::Allocation* a = &(*relayed)->allocation();
  std::printf("allocated %s lifetime=%ld\n", a->RelayedAddr().String().c_str(),
              Seconds(a->Lifetime()));
  std::fflush(stdout);
  if (refresh_after >= 0) {
    const std::string nonce = a->Nonce();
    std::this_thread::sleep_for(std::chrono::seconds(refresh_after));
    a->onRefreshTimers(turn::timerIDRefreshAlloc);
    std::printf("refreshed lifetime=%ld nonce=%s\n", Seconds(a->Lifetime()),
                a->Nonce() == nonce ? "same" : "changed");
  } else {
    if (base::Error err = a->refreshAllocation(a->Lifetime(), false)) {
      Die("refresh: " + err.Message());
    }
    std::printf("refreshed lifetime=%ld\n", Seconds(a->Lifetime()));
  }
  std::fflush(stdout);
  if (base::Error err = (*relayed)->Close()) Die("close: " + err.Message());
  // The release is not answered to us on purpose; give it time to leave before the socket goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("released\n");
  (*client)->Close();
  (void)(*conn)->Close();  // ends the read loop; nothing more to report
  return 0;
}
