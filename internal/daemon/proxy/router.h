// The device-name router: where a host and port that a local program asks for is carried. A name
// under the mesh suffix, or a bare device name, goes to that device of the account, and the labels
// in front of the device name become the host that device dials (web.nas is the host web as nas
// sees it; nas alone is nas's own localhost). Every other host goes to the exit device unchanged.
// A name of this device is refused, except that its own page can be reached by its mesh name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/proxy/label/label.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/stream.h"

namespace vantrel::proxy {

// The suffix of device names in the mesh.
inline constexpr std::string_view kMeshSuffix = ".vantrel.internal";

// A device of the account as a name lookup answers.
struct PeerName {
  std::string name;  // as the directory has it
  std::string id;
  bool self = false;   // it is this device
  bool found = false;  // a device of that name exists
};

// Where a connection goes.
struct Route {
  std::string device;     // the named device or the exit device
  std::string device_id;  // empty for a route through the exit
  proxy::Target target;   // host and port as the carrying device dials them
  bool via_exit = false;
};

// A name of this device: reach it as localhost instead.
class ErrThisDevice final : public base::ErrorNode {
 public:
  explicit ErrThisDevice(std::string name) : name_(std::move(name)) {}
  std::string Text() const override {
    return base::Sprintf("%q is this device; reach it as localhost", name_);
  }
  std::string TypeName() const override { return "*proxy.ErrThisDevice"; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

VANTREL_SENTINEL(ErrNoExit,
                 "no exit device is in use: pick one in Vantrel, or switch the exit back on");

// This device's own service, reached in place of a route refused as this device.
struct OwnPageResult {
  std::shared_ptr<Stream> stream;
  proxy::Route route;
  bool reached = false;
};

// Holds functions only; Route and OwnPage may run on many tasks at once, and the lookups and the
// dial run on the caller's task.
struct Router {
  // The exit device in use, empty when none. Must be set.
  std::function<std::string()> exit;
  // Looks a name up among the account's devices. May be unset: then no name is a device.
  std::function<base::Result<PeerName>(const base::Context& ctx, const std::string& name)> named;
  // Dials a service of this device for OwnPage. May be unset.
  DialFunc self;

  // The route of a target: ErrThisDevice, ErrNoExit, or a lookup error otherwise.
  base::Result<proxy::Route> Route(const base::Context& ctx, const Target& target) const;
  // When `err` is or wraps ErrThisDevice and `self` is set, dials the labels in front of this
  // device's name (localhost when none) with the target's port through `self`.
  OwnPageResult OwnPage(const base::Context& ctx, const Target& target,
                        const base::Error& err) const;
};

// Emits the one event of a stream that could not be opened along the route, if the error is one
// of the known refusals; nothing without a sink.
void ReportOpenFailure(const base::Error& err, const event::Emit& emit, const Route& route);

// Exposed for tests.
std::string TrimNameSuffix(std::string_view host);

}  // namespace vantrel::proxy
