// turntcpprobe: TCP relays (RFC 6062) of our TURN client against a real TURN server, for the
// network lab, and the plain TCP peers at the other end. Three modes:
//
//   TURN_PASSWORD=... turntcpprobe relay --server HOST:PORT --user NAME --peer ECHO-ADDR
//                                        --accept-from IP
//     allocates a TCP relay over a TCP control connection, dials ECHO-ADDR through it and checks
//     that what it sends comes back, permits IP, then accepts one peer connection from it (10 s
//     at most), reads a line and answers "relay: " and that line. One line on stdout each:
//       allocated RELAYED
//       dialled PEER echoed
//       ready
//       accepted PEER said TEXT
//       released
//   turntcpprobe echo --listen ADDR      a TCP echo server (prints "listening ADDR")
//   turntcpprobe connect --to ADDR --text TEXT
//     connects, sends TEXT and a newline, prints the line that comes back ("got LINE")
//
// The password comes from the environment, so that it never shows in a process listing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/task.h"
#include "rtc/turn/client.h"
#include "rtc/turn/proto/proto.h"
#include "rtc/turn/tcp_allocation.h"

namespace {

namespace base = vantrel::base;
namespace turn = vantrel::turn;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "turntcpprobe: %s\n", what.c_str());
  std::exit(1);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One line, without its newline; what arrived before the stream ended counts as the line.
std::string ReadLine(base::net::Conn& c) {
  std::string line;
  uint8_t b;
  while (line.size() < 4096) {
    auto n = c.Read(std::span(&b, 1));
    if (!n || b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  return line;
}

int Echo(const std::string& listen) {
  auto ln = base::net::Listen("tcp", listen);
  if (!ln) Die("listen: " + ln.error().Message());
  Say("listening " + (*ln)->LocalAddr().text);
  for (;;) {
    auto c = (*ln)->Accept();
    if (!c) Die("accept: " + c.error().Message());
    base::Go("echo", [c = *c] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = c->Read(buf);
        if (!n || c->Write({buf.data(), *n})) break;
      }
      (void)c->Close();  // the peer went away
    });
  }
}

int Connect(const std::string& to, const std::string& text) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto c = base::net::Dial(ctx, "tcp", to);
  cancel();
  if (!c) Die("connect: " + c.error().Message());
  (void)(*c)->SetDeadline(base::RealClock().Now().Add(std::chrono::seconds(10)));
  if (base::Error err = (*c)->Write(text + "\n")) Die("write: " + err.Message());
  Say("got " + ReadLine(**c));
  (void)(*c)->Close();
  return 0;
}

int Relay(const std::string& server, const std::string& user, const std::string& peer,
          const std::string& accept_from) {
  const char* password = std::getenv("TURN_PASSWORD");
  if (!password) Die("TURN_PASSWORD is not set");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto stream = base::net::Dial(ctx, "tcp", server);
  cancel();
  if (!stream) Die("connect: " + stream.error().Message());
  auto conn = std::make_shared<vantrel::proto::STUNConn>(*stream);
  turn::ClientConfig c;
  c.TURNServerAddr = server;
  c.Username = user;
  c.Password = password;
  c.Conn = conn;
  c.LoggerFactory = std::make_shared<base::LoggerFactory>(base::StderrSink(), base::LogLevel::kDebug);
  auto client = turn::Client::NewClient(c);
  if (!client) Die("client: " + client.error().Message());
  if (base::Error err = (*client)->Listen()) Die("listen: " + err.Message());
  auto a = (*client)->AllocateTCP();
  if (!a) Die("allocate: " + a.error().Message());
  Say("allocated " + (*a)->Addr().text);

  auto d = (*a)->Dial("tcp4", peer);
  if (!d) Die("dial: " + d.error().Message());
  (void)(*d)->SetDeadline(base::RealClock().Now().Add(std::chrono::seconds(10)));
  const std::string ping = "ping through the relay";
  if (base::Error err = (*d)->Write(ping + "\n")) Die("write: " + err.Message());
  const std::string back = ReadLine(**d);
  if (back != ping) Die("the peer echoed \"" + back + "\"");
  Say("dialled " + (*d)->RemoteAddr().text + " echoed");
  (void)(*d)->Close();

  auto from = base::net::AddrPort::Parse(accept_from + ":0");
  if (!from) Die("--accept-from: " + from.error().Message());
  base::Error err;
  for (int i = 0; i < turn::maxRetryAttempts; ++i) {
    err = (*a)->CreatePermissions(std::span(&*from, 1));
    if (!base::Is(err, turn::errTryAgain)) break;
  }
  if (err) Die("permission: " + err.Message());
  (*a)->SetDeadline(base::RealClock().Now().Add(std::chrono::seconds(10)));
  Say("ready");
  auto in = (*a)->AcceptTCP();
  if (!in) Die("accept: " + in.error().Message());
  (void)(*in)->SetDeadline(base::RealClock().Now().Add(std::chrono::seconds(10)));
  const std::string said = ReadLine(**in);
  if (base::Error werr = (*in)->Write("relay: " + said + "\n")) Die("write: " + werr.Message());
  Say("accepted " + (*in)->RemoteAddr().text + " said " + said);
  (void)(*in)->CloseWrite();
  (void)ReadLine(**in);  // until the peer has its answer and hangs up
  (void)(*in)->Close();

  if (base::Error cerr = (*a)->Close()) Die("close: " + cerr.Message());
  // The release is not answered to us on purpose; give it time to leave before the socket goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Say("released");
  (*client)->Close();
  (void)conn->Close();  // ends the read loop
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: turntcpprobe relay|echo|connect ...");
  const std::string_view mode = argv[1];
  std::string server, user, peer, accept_from, listen, to, text;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--server") server = argv[i + 1];
    else if (a == "--user") user = argv[i + 1];
    else if (a == "--peer") peer = argv[i + 1];
    else if (a == "--accept-from") accept_from = argv[i + 1];
    else if (a == "--listen") listen = argv[i + 1];
    else if (a == "--to") to = argv[i + 1];
    else if (a == "--text") text = argv[i + 1];
    else Die("unknown argument " + std::string(a));
  }
  if (mode == "echo" && !listen.empty()) return Echo(listen);
  if (mode == "connect" && !to.empty()) return Connect(to, text);
  if (mode == "relay" && !server.empty() && !user.empty() && !peer.empty() &&
      !accept_from.empty()) {
    return Relay(server, user, peer, accept_from);
  }
  Die("usage: turntcpprobe relay|echo|connect ... (see the source)");
}
