// The fake daemon on a temporary folder, for in-process tests: the snapshot, script and calls
// files in it, a small account to serve, and the script written in one call.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "internal/daemon/ipc/snapshot.h"
#include "tests/fakedaemon/fakedaemon.h"

namespace vantrel::fakedaemon {

// This device "laptop" (id "dev-laptop"), "nas" online with a tunnel and offering the exit, and
// "phone" offline; in English, signed in as me@example.com.
inline ipc::Snapshot SampleSnapshot() {
  ipc::Snapshot s;
  s.language = "en";
  s.model.auth = "in";
  s.model.email = "me@example.com";
  s.model.lang = "en";
  s.model.registered = true;
  s.model.self_id = "dev-laptop";
  screen::Device self;
  self.device_id = "dev-laptop";
  self.name = "laptop";
  self.device_type = "LINUX";
  self.self = true;
  self.online = true;
  screen::Device nas;
  nas.device_id = "dev-nas";
  nas.name = "nas";
  nas.device_type = "LINUX";
  nas.online = true;
  nas.capabilities = {"EXIT", "FILES"};
  nas.status = screen::Status("p2p");
  nas.status_label = "direct";
  nas.can_close = true;
  screen::Device phone;
  phone.device_id = "dev-phone";
  phone.name = "phone";
  phone.device_type = "ANDROID";
  phone.can_open = false;
  s.model.devices = {self, nas, phone};
  s.offers_files = true;
  return s;
}

// Writes text to path through a file beside it and a rename, as an editor saves.
inline void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

struct Fixture {
  std::string dir;
  std::string snapshot_file;
  std::string script_file;
  std::string calls_file;
  std::shared_ptr<Daemon> daemon;
  base::Error err;  // why the daemon did not start

  explicit Fixture(const ipc::Snapshot& snap = SampleSnapshot(), Options extra = {}) {
    char tmpl[] = "/tmp/fakedaemon_XXXXXX";
    dir = mkdtemp(tmpl);
    snapshot_file = dir + "/status.json";
    script_file = dir + "/script.json";
    calls_file = dir + "/calls.jsonl";
    ReplaceFile(snapshot_file, ipc::Marshal(snap).value_or(""));
    extra.config_dir = dir;
    extra.snapshot_file = snapshot_file;
    extra.script_file = script_file;
    extra.calls_file = calls_file;
    auto d = Daemon::Start(std::move(extra));
    if (d) {
      daemon = *d;
    } else {
      err = d.error();
    }
  }
  ~Fixture() {
    if (daemon) (void)daemon->Stop();
    daemon.reset();
    std::filesystem::remove_all(dir);
  }

  const std::string& Path() const { return daemon->SocketPath(); }
  // Writes the script file; the next request reads it.
  void Script(const std::string& json) const { ReplaceFile(script_file, json); }
  void Snapshot(const ipc::Snapshot& s) const {
    ReplaceFile(snapshot_file, ipc::Marshal(s).value_or(""));
  }
};

}  // namespace vantrel::fakedaemon
