// turnprobe: our TURN client against a real TURN server, for the network lab. It allocates a
// relayed address over UDP with the long-term credentials, refreshes it once at once, then
// closes it, which releases it on the server. What happens is printed on stdout, one line each:
//
//   allocated RELAYED lifetime=SECONDS
//   refreshed lifetime=SECONDS
//   released
//
//   TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME
//
// The password comes from the environment, so that it never shows in a process listing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/turn/client.h"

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
  std::string server, user;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--user") user = argv[i + 1];
    else Die("unknown argument " + std::string(a));
  }
  const char* password = std::getenv("TURN_PASSWORD");
  if (server.empty() || user.empty() || !password) {
    Die("usage: TURN_PASSWORD=... turnprobe --server HOST:PORT --user NAME");
  }
  auto conn = base::net::ListenPacket("udp4", "0.0.0.0:0");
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
  auto a = (*client)->Allocate();
  if (!a) Die("allocate: " + a.error().Message());
  std::printf("allocated %s lifetime=%ld\n", (*a)->RelayedAddr().String().c_str(),
              Seconds((*a)->Lifetime()));
  std::fflush(stdout);
  if (base::Error err = (*a)->refreshAllocation((*a)->Lifetime(), false)) {
    Die("refresh: " + err.Message());
  }
  std::printf("refreshed lifetime=%ld\n", Seconds((*a)->Lifetime()));
  std::fflush(stdout);
  if (base::Error err = (*a)->Close()) Die("close: " + err.Message());
  // The release is not answered to us on purpose; give it time to leave before the socket goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("released\n");
  (*client)->Close();
  (void)(*conn)->Close();  // ends the read loop; nothing more to report
  return 0;
}
