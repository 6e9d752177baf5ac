// Test tool: one device with its own signaling session, as its own process, against a control
// server.
//   signaling-peer --server URL --dir DIR --email E --password P --name NAME answer
//   signaling-peer --server URL --dir DIR --email E --password P --name NAME offer PEER_ID
// Both sign in, register the device (its key and certificate in DIR), print "device <id>" and
// keep the session up until it is greeted, printing "connected". "answer" then takes one incoming
// call, prints "offer from <id>: <sdp>" and answers it; "offer" opens a conversation with the
// peer, sends an offer and prints "answer from <id>: <sdp>" when the answer comes. Each exits 0
// when its side of the exchange is done, 1 with the error printed otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/signaling/signaling.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

int Fail(const std::string& what, const base::Error& err) {
  std::printf("error: %s: %s\n", what.c_str(), err.Message().c_str());
  std::fflush(stdout);
  return 1;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, dir, email, password, name, mode, peer;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--server" && has_value) {
      server = args[++i];
    } else if (a == "--dir" && has_value) {
      dir = args[++i];
    } else if (a == "--email" && has_value) {
      email = args[++i];
    } else if (a == "--password" && has_value) {
      password = args[++i];
    } else if (a == "--name" && has_value) {
      name = args[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (!rest.empty()) mode = rest[0];
  if (rest.size() > 1) peer = rest[1];
  if (server.empty() || dir.empty() || email.empty() || name.empty() ||
      !(mode == "answer" || (mode == "offer" && !peer.empty()))) {
    std::fprintf(stderr,
                 "usage: signaling-peer --server URL --dir DIR --email E --password P --name N "
                 "(answer | offer PEER_ID)\n");
    return 2;
  }

  auto id = identity::LoadOrCreate(dir);
  if (!id) return Fail("device identity", id.error());
  auto api = std::make_shared<client::Client>(server);
  auto token = api->Login(base::Background(), email, password, name);
  if (!token) return Fail("sign in", token.error());
  api->token = [t = *token] { return t; };
  api->device_cert = id->certificate;
  api->device_key = id->private_key;
  auto device = api->RegisterDevice(base::Background(), "LINUX", name, id->fingerprint, {}, "1");
  if (!device) return Fail("register", device.error());
  std::string self = *device;
  api->self = [self] { return self; };
  Say("device " + self);

  auto session = signaling::Session::New(
      api, [self] { return self; }, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error run_err;
  base::TaskHandle run = base::Go("signaling run", [&, c = ctx] { run_err = session->Run(c); });
  auto finish = [&](int code) {
    cancel();
    run.Join();
    if (run_err) std::printf("session ended: %s\n", run_err.Message().c_str());
    return code;
  };

  auto [wctx, wcancel] = base::WithTimeout(base::Background(), 30s);
  if (base::Error err = session->WaitConnected(wctx)) return finish(Fail("connect", err));
  Say("connected");

  if (mode == "answer") {
    auto call = session->Accept(wctx);
    if (!call) return finish(Fail("wait for a call", call.error()));
    auto offer = protocol::DecodeSessionDescription(call->First.payload);
    if (!offer) return finish(Fail("read the offer", offer.error()));
    Say(base::Sprintf("%s from %s: %s", call->First.kind, call->First.from, offer->sdp));
    protocol::Envelope answer{
        .kind = "answer",
        .to = call->First.from,
        .payload = *protocol::EncodeSessionDescription({"answer", "v=0 answered by " + name})};
    if (base::Error err = session->Send(wctx, answer)) return finish(Fail("answer", err));
    call->Sub->Release();
    return finish(0);
  }

  auto sub = session->Subscribe(peer);
  if (!sub) return finish(Fail("subscribe", sub.error()));
  protocol::Envelope offer{
      .kind = "offer",
      .to = peer,
      .payload = *protocol::EncodeSessionDescription({"offer", "v=0 offered by " + name})};
  if (base::Error err = session->Send(wctx, offer)) return finish(Fail("offer", err));
  std::optional<protocol::Envelope> got;
  base::Select({base::OnRecv((*sub)->C(), got), base::OnDone(wctx)});
  (*sub)->Release();
  if (!got) return finish(Fail("wait for the answer", wctx.Err()));
  auto answer = protocol::DecodeSessionDescription(got->payload);
  if (!answer) return finish(Fail("read the answer", answer.error()));
  Say(base::Sprintf("%s from %s: %s", got->kind, got->from, answer->sdp));
  return finish(0);
}
