// Tests only: the fake daemon where the app window looks for the real one. The machine's
// folders move under a folder of the test's own, whose run/vantrel points at the fake daemon's
// socket folder; the per-user folder is the test's too. The daemon can be stopped and started
// again on the same socket.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/config/scoped_env_testing.h"
#include "tests/fakedaemon/fixture.h"

namespace vantrel::gui::testing {

class FakeHome {
 public:
  explicit FakeHome(fakedaemon::Options extra = {})
      : extra_(std::move(extra)), state_("XDG_STATE_HOME", nullptr) {
    char tmpl[] = "/tmp/gui_home_XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/machine/run");
    std::filesystem::create_directories(root_ + "/state");
    setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
    config::SetMachineRootForTesting(root_ + "/machine");
    Start();
    // The socket folder of the fake daemon is where the app window dials.
    std::filesystem::create_directory_symlink(fixture_->dir + "/run", root_ + "/machine/run/vantrel");
  }
  ~FakeHome() {
    fixture_.reset();
    config::SetMachineRootForTesting("");
    std::filesystem::remove_all(root_);
  }

  fakedaemon::Daemon& daemon() { return *fixture_->daemon; }
  fakedaemon::Fixture& fixture() { return *fixture_; }
  std::string UserDir() const { return root_ + "/state/vantrel"; }

  // The daemon goes away (its socket too), as one that stops.
  void Stop() { (void)fixture_->daemon->Stop(); }
  // A daemon again on the same socket, with a new loopback port and token.
  void Restart() {
    Stop();
    fakedaemon::Options o = extra_;
    o.config_dir = fixture_->dir;
    o.snapshot_file = fixture_->snapshot_file;
    o.script_file = fixture_->script_file;
    o.calls_file = fixture_->calls_file;
    auto d = fakedaemon::Daemon::Start(std::move(o));
    if (d) fixture_->daemon = *d;
  }

 private:
  void Start() { fixture_ = std::make_unique<fakedaemon::Fixture>(fakedaemon::SampleSnapshot(), extra_); }

  fakedaemon::Options extra_;
  config::ScopedEnv state_;
  std::string root_;
  std::unique_ptr<fakedaemon::Fixture> fixture_;
};

inline fakedaemon::Options withUI() {
  fakedaemon::Options o;
  o.ui = true;
  return o;
}

}  // namespace vantrel::gui::testing
