// vantrel-dev-device: a device's side of the control server, by hand, before a daemon exists. It
// makes a device identity as the daemon keeps it (a P-256 key and a self-signed certificate, and
// the fingerprint to register), signs the hello that opens a signaling socket, and opens such a
// socket: it sends the hello, prints every envelope that arrives and sends every line of its
// standard input.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/daemon/identity/identity.h"
#include "internal/protocol/protocol.h"

namespace {

namespace base = vantrel::base;
namespace http = vantrel::base::http;
namespace identity = vantrel::identity;
namespace protocol = vantrel::protocol;

constexpr const char* kHelp = R"(usage: vantrel-dev-device identity DIR
       vantrel-dev-device hello DIR DEVICE_ID TOKEN
       vantrel-dev-device signal [--for DURATION] [--ca FILE] URL TOKEN DIR DEVICE_ID

A device's side of the development control server, by hand.

  identity   makes a device identity in DIR as the daemon keeps one (device-key.pem, 0600,
             and device-cert.pem, in a 0700 folder), or loads the one there, and prints the
             fingerprint to register it with: the SHA-256 of the certificate's DER bytes as
             upper-case hex pairs joined by colons.
  hello      prints the "hello" envelope that opens a signaling socket for DEVICE_ID, signed
             now with the key in DIR over the text the server checks (see
             tools/controlserver/README.md).
  signal     opens the signaling socket at URL (the server's address, http://... or
             https://...) with TOKEN, sends the hello, then prints each envelope that arrives
             on a line of its own and, once the server's "ready" has come, sends each line
             of standard input as one message. It pings every 15 s. It ends when the server
             closes the socket (printing the close code and reason to standard error), when
             DURATION has passed (--for 30s), or, without --for, when standard input ends; it
             then closes the socket with 1000.
             --ca FILE trusts the PEM certificates in FILE for an https:// server.

Exit status: 0 on success (a socket closed by the server with 1000 included), 1 on a failure,
2 on a usage error.
)";

// Whether an envelope from the server is its "ready", the answer to an accepted hello.
bool IsReady(std::string_view text) {
  base::Result<base::json::Json> v = base::json::Parse(text);
  if (!v || !v->is_object()) return false;
  const base::json::Json* kind = base::json::Member(*v, "kind");
  return kind != nullptr && kind->is_string() && kind->get<std::string>() == "ready";
}

int Usage(const std::string& msg) {
  std::fprintf(stderr, "vantrel-dev-device: %s\n(see vantrel-dev-device --help)\n", msg.c_str());
  return 2;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "vantrel-dev-device: %s\n", msg.c_str());
  return 1;
}

base::Result<std::string> Hello(const identity::Identity& id, const std::string& device,
                                const std::string& token) {
  int64_t at = base::UnixMilli(base::RealClock().Now()) / 1000;
  base::Result<std::string> proof =
      id.private_key->Sign(protocol::HelloProofMessage(device, token, at));
  if (!proof) return base::Fail(base::Errorf("sign the hello: %w", proof.error()));
  protocol::Envelope e;
  e.kind = protocol::kKindHello;
  e.device_id = device;
  e.cert = id.certificate;
  e.proof = *proof;
  e.proof_at = at;
  return protocol::EncodeEnvelope(e);
}

int Signal(std::vector<std::string> args) {
  base::Duration lasting{0};
  std::string ca;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args.size() < 2) return Usage(args[0] + " needs a value");
    if (args[0] == "--for") {
      base::Result<base::Duration> d = base::ParseDuration(args[1]);
      if (!d || *d <= base::Duration::zero()) return Usage("--for takes a duration such as 30s");
      lasting = *d;
    } else if (args[0] == "--ca") {
      ca = args[1];
    } else {
      return Usage("unknown option " + args[0]);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 4) return Usage("signal takes URL TOKEN DIR DEVICE_ID");
  std::string url = args[0], token = args[1], dir = args[2], device = args[3];
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  while (url.ends_with("/")) url.pop_back();
  url += "/v1/signal";

  base::Result<identity::Identity> id = identity::LoadOrCreate(dir);
  if (!id) return Fail(id.error().Message());
  base::Result<std::string> hello = Hello(*id, device, token);
  if (!hello) return Fail(hello.error().Message());

  http::DialOptions opts;
  opts.header.Set("Authorization", "Bearer " + token);
  http::TransportOptions topts;
  topts.tls_ca_file = ca;
  opts.transport = http::Transport::New(topts);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  base::Result<std::shared_ptr<http::WebSocket>> dialed = http::Dial(ctx, url, opts);
  cancel();
  if (!dialed) return Fail("open " + url + ": " + dialed.error().Message());
  std::shared_ptr<http::WebSocket> ws = *dialed;
  auto write = [ws](std::string_view text) {
    auto [wctx, wcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    base::Error err = ws->Write(wctx, http::MessageType::kText, text);
    wcancel();
    return err;
  };
  if (base::Error err = write(*hello)) return Fail("send the hello: " + err.Message());

  // What the server sends, one line each, until it closes the socket.
  std::atomic<int> close_code{-1};
  // Shared with the reader of standard input, which may outlive this function.
  auto ended = std::make_shared<base::Signal>();
  // Raised by the server's "ready" (or the reader's end): lines of standard input wait for it,
  // so that what is sent follows the hello's answer and a short input cannot close the socket
  // before the answer is printed.
  auto welcomed = std::make_shared<base::Signal>();
  std::thread reader([&] {
    while (true) {
      base::Result<http::Message> m = ws->Read(base::Background());
      if (!m) {
        close_code.store(http::CloseStatus(m.error()));
        if (close_code.load() >= 0) {
          auto* ce = base::As<http::CloseError>(m.error());
          std::fprintf(stderr, "closed %d %s\n", close_code.load(), ce ? ce->reason().c_str() : "");
        } else {
          std::fprintf(stderr, "vantrel-dev-device: %s\n", m.error().Message().c_str());
        }
        break;
      }
      std::fwrite(m->data.data(), 1, m->data.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      if (!welcomed->Raised() && IsReady(m->data)) welcomed->Raise();
    }
    welcomed->Raise();
    ended->Raise();
  });
  std::thread pinger([&] {
    while (!ended->WaitFor(std::chrono::seconds(15))) {
      auto [pctx, pcancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
      (void)ws->Ping(pctx);  // a failed ping shows in the reader
      pcancel();
    }
  });
  // Standard input, line by line, on a thread of its own: a read of it cannot be cut short.
  std::thread([ended, welcomed, write, lasting] {
    welcomed->Wait();
    std::string line;
    while (!ended->Raised() && std::getline(std::cin, line)) {
      if (base::text::TrimSpace(line).empty()) continue;
      if (base::Error err = write(line)) {
        std::fprintf(stderr, "vantrel-dev-device: send: %s\n", err.Message().c_str());
        break;
      }
    }
    if (lasting == base::Duration::zero()) ended->Raise();
  }).detach();

  if (lasting > base::Duration::zero()) {
    (void)ended->WaitFor(lasting);
  } else {
    ended->Wait();
  }
  bool by_server = close_code.load() >= 0;
  if (!by_server) (void)ws->Close(http::kCloseNormal, "");
  ended->Raise();
  reader.join();
  pinger.join();
  if (!by_server) return 0;
  return close_code.load() == http::kCloseNormal ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("say what to do");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string what = args[0];
  args.erase(args.begin());
  if (what == "identity") {
    if (args.size() != 1) return Usage("identity takes DIR");
    base::Result<identity::Identity> id = identity::LoadOrCreate(args[0]);
    if (!id) return Fail(id.error().Message());
    std::printf("%s\n", id->fingerprint.c_str());
    return 0;
  }
  if (what == "hello") {
    if (args.size() != 3) return Usage("hello takes DIR DEVICE_ID TOKEN");
    if (!identity::Exists(args[0])) return Fail("no device identity in " + args[0]);
    base::Result<identity::Identity> id = identity::LoadOrCreate(args[0]);
    if (!id) return Fail(id.error().Message());
    base::Result<std::string> hello = Hello(*id, args[1], args[2]);
    if (!hello) return Fail(hello.error().Message());
    std::printf("%s\n", hello->c_str());
    return 0;
  }
  if (what == "signal") return Signal(std::move(args));
  return Usage("unknown command " + what);
}
