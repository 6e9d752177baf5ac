// The serving side of a stream: what this device does with a tcp1: or door1: stream that a peer
// opened. It reads the request from the label, asks whether the peer is admitted, connects the
// door or dials the target within 10 s, answers with the status byte and splices until either
// side ends. Also the door functions shared with the control socket, the default target dialler
// and the loopback listener of the local proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/lanes.h"
#include "internal/daemon/proxy/stream.h"
#include "internal/daemon/proxy/uses.h"

namespace vantrel::proxy {

// How long admission and connecting may take together.
inline constexpr base::Duration kConnectLimit = std::chrono::seconds(10);

// The offer kind of a target that leaves this device: a peer using it as its exit.
inline constexpr std::string_view kExitOffer = "exit";

VANTREL_SENTINEL(ErrExitNotOffered, "this device does not offer itself as an exit");

// Dials a TCP target, "host:port".
using DialFunc = std::function<base::Result<std::shared_ptr<base::net::Conn>>(
    const base::Context& ctx, std::string_view address)>;

// Whether the peer may have what it asks for, and the scope it is granted. An empty scope grants
// the ask as it is; a non-empty one narrows a door and never grants a target.
struct Admission {
  std::string scope;
  bool admitted = false;
};
using AdmitFunc =
    std::function<Admission(const base::Context& ctx, const std::string& peer_id, const Ask& ask)>;

// Connects the doors of this device. ErrDoorNotOffered, ErrDoorNotUpYet, ErrDoorLost and
// ErrNotAdmitted (also wrapped) choose the status byte; any other error is status 2.
class Doors {
 public:
  virtual ~Doors() = default;
  virtual base::Result<std::shared_ptr<base::net::Conn>> Dial(const base::Context& ctx,
                                                              const std::string& door,
                                                              const std::string& peer_id,
                                                              const std::string& scope) = 0;
};

// The live admitted streams, by peer, so that a change of admission can end them.
class Inbound : public std::enable_shared_from_this<Inbound> {
 public:
  // Lists the stream; the returned function removes it again (once). Make the table with
  // NewInbound: a removal that outlives it does nothing.
  std::function<void()> Track(const std::string& peer_id, std::string scope,
                              std::function<void()> end, Ask ask);
  // Asks `admit` again for every listed stream and ends those it no longer admits, or admits
  // with another scope. The admission and the end functions run without the lock. The count of
  // streams ended.
  int Recheck(const base::Context& ctx, const AdmitFunc& admit);
  // Streams listed now, for diagnostics and tests.
  size_t Len() const;

 private:
  struct Entry {
    Ask ask;
    std::string scope;
    std::function<void()> end;
  };
  mutable std::mutex mu_;  // guards streams_ and next_; nothing is called under it
  std::map<std::string, std::map<uint64_t, Entry>> streams_;
  uint64_t next_ = 0;
};

std::shared_ptr<Inbound> NewInbound();

// The serving configuration a tunnel is given. Every member may be unset, and an unset hook
// refuses rather than grants; without `dial` targets are dialled with DialLocal.
struct Local {
  DialFunc dial;
  std::shared_ptr<proxy::Doors> doors;
  std::shared_ptr<proxy::Lanes> lanes;
  std::shared_ptr<proxy::Uses> uses;
  // The offer an ask falls under ("exit", "files", a door's kind; empty for none). Unset:
  // DefaultOfferOf.
  std::function<std::string(const Ask&)> offer_of;
  // Unset admits nothing.
  AdmitFunc admit;
  std::shared_ptr<proxy::Inbound> inbound;
  // Whether the device understands status 7.
  std::function<bool(const std::string& peer_id)> knows_why;
  // Whether this device offers itself as an exit now. Targets whose offer is the exit are
  // refused while it does not; unset counts as not offered.
  std::function<bool()> offers_exit;
  // Whether peers may reach this machine's loopback, link-local range and own addresses by
  // address, or by a name that stands for one. Off, such a target is refused as the exit refuses
  // (ExitRefusal): an exit carries its peers to other hosts, never into the device itself, whose
  // own services a peer reaches as "localhost", under its admission. No setting turns it on yet.
  bool allow_local_targets = false;
  // The tunnel's UDP carrier; the tunnel's dispatcher sets it for each stream.
  CarrierFunc udp;
};

// Serves one incoming stream: refused, or served until the splice ends. Every way out closes the
// stream. A refusal is answered with its status byte and gives no error; a label that does not
// parse gives "refusing a stream: %w" and no status. Events go to `emit`. Time limits run on
// `clock`.
base::Error Accept(const base::Context& ctx, const std::shared_ptr<Stream>& s,
                   std::string_view label, const std::string& peer_id, const event::Emit& emit,
                   const Local& local, base::Clock& clock = base::RealClock());

// The offer of an ask when the daemon gives no function: the exit for a target whose host is
// neither "localhost" (any case) nor a loopback address, none otherwise.
std::string DefaultOfferOf(const Ask& ask);

// Whether a target's offer is the exit while this device does not offer it: such an ask is not
// admitted, whatever the admission says. An unset offer function is DefaultOfferOf; an unset
// offers_exit counts as not offered.
bool ExitRefused(const std::function<std::string(const Ask&)>& offer_of,
                 const std::function<bool()>& offers_exit, const Ask& ask);

// Whether a target host is the name by which peers reach this device's own services: the device
// name router sends a bare device name as "localhost".
bool OwnServiceHost(std::string_view host);
// Whether the address is this machine's: loopback, this host (0.0.0.0/8, ::), link-local, or
// the address of one of its interfaces.
bool OnThisMachine(const base::net::IP& ip);
// The addresses a target host stands for (a literal in any form the system's resolver reads,
// or a name, looked up under the context), or ExitRefusal when one of them is on this machine.
base::Result<std::vector<base::net::IP>> AddressesOffThisMachine(const base::Context& ctx,
                                                                 std::string_view host);
// The refusal of such an ask: it matches ErrNotAdmitted and ErrExitNotOffered.
base::Error ExitRefusal();

// A plain TCP dial of "host:port"; the dialler when the daemon gives none.
base::Result<std::shared_ptr<base::net::Conn>> DialLocal(const base::Context& ctx,
                                                         std::string_view address);

// A TCP listener on 127.0.0.1 only; "listening on %s: %w" naming the address.
base::Result<std::shared_ptr<base::net::Listener>> Listen(int port);

// The status byte of a door failure.
uint8_t DoorStatus(const base::Error& err);

// The word by which the control socket tells a local program why a door was refused, and back.
std::string RefusalWord(const base::Error& err);
base::Error RefusalFromWord(std::string_view word);

}  // namespace vantrel::proxy
