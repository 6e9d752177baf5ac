// vantrel-files: the per-user file server. It claims files.sock in the per-user folder, serves
// the file link and the file pages on it, tells the daemon where it is (door "files"), and runs
// until a termination signal or files.quit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/sync.h"

namespace vantrel::files {

// What the file pages show of this device, refreshed from the daemon.
struct PageFacts {
  std::string lang;
  std::string device;
};

class Facts : public std::enable_shared_from_this<Facts> {
 public:
  // `sock`: the daemon's control socket from --daemon-socket, else the one of --config; empty
  // when neither was given.
  explicit Facts(std::string sock) : sock_(std::move(sock)) {}

  // The latest values; empty before the first refresh.
  std::string lang() const;
  std::string device() const;
  // `next` itself without a daemon socket; otherwise a handler that refreshes the facts and then
  // passes the request on. The facts must be owned by a shared_ptr.
  base::http::Handler Wrap(base::http::Handler next);
  // Fetches the daemon's status (2 s at most); a failure keeps the facts as they were.
  void Refresh();

 private:
  const std::string sock_;
  base::AtomicSharedPtr<const PageFacts> now_;
};

// Runs the program with its arguments (no program name) and gives its exit code.
int Run(const std::vector<std::string>& args);

}  // namespace vantrel::files
