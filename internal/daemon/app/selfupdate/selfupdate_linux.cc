// Installing on Linux: the setup program started so that it outlives the daemon it replaces, its
// exit code waited for without a limit, and a failure told to the step file.
#include <systemd/sd-login.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "internal/config/config.h"
#include "internal/daemon/app/selfupdate/selfupdate.h"

namespace vantrel::selfupdate {

namespace {

// A program in a session of its own, our child until it ends.
class spawned final : public startedProgram {
 public:
  explicit spawned(base::proc::Detached p) : p_(std::move(p)) {}
  base::Result<int> Wait() override {
    auto status = p_.Wait();
    if (!status) return base::Fail(status.error());
    return status->code;
  }

 private:
  base::proc::Detached p_;
};

// A transient unit: systemd-run starts it and waits for its end on a task of its own, and its
// exit status is the unit's.
class unitRun final : public startedProgram {
 public:
  explicit unitRun(std::vector<std::string> argv) {
    base::Go("update unit", [s = state_, argv = std::move(argv)] {
      base::Result<int> r = systemdRunner(argv);
      std::lock_guard lk(s->mu);
      s->result = std::move(r);
      s->done.notify_all();
    });
  }
  base::Result<int> Wait() override {
    std::unique_lock lk(state_->mu);
    state_->done.wait(lk, [&] { return state_->result.has_value(); });
    return *state_->result;
  }

 private:
  struct shared {
    std::mutex mu;  // guards result; a leaf
    std::condition_variable done;
    std::optional<base::Result<int>> result;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

}  // namespace

bool runsAsService() {
  char* unit = nullptr;
  const int r = sd_pid_get_unit(getpid(), &unit);
  const bool ours = r >= 0 && unit != nullptr && std::string_view(unit) == "vantrel.service";
  free(unit);
  return ours;
}

std::function<bool()> underSystemd = runsAsService;

std::function<base::Result<int>(const std::vector<std::string>& argv)> systemdRunner =
    [](const std::vector<std::string>& argv) -> base::Result<int> {
  base::proc::Options o;
  o.argv = argv;
  o.env = setupEnvironment();
  o.dir = "/";
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.started) return base::Fail(out.err);
  return out.status.code;
};

std::vector<std::string> setupEnvironment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
}

std::vector<std::string> systemdRunArgv(const std::string& program,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      std::string(kSystemdRun),
      "--unit=" + std::string(kUpdateUnit),
      "--description=vantrel update",
      // Gone once it ended, whatever its result, so the next update can take the name again.
      "--collect",
      // Waits for the end and exits with the program's own exit status.
      "--wait",
      "--quiet",
      "--property=Type=exec",
      "--working-directory=/",
  };
  for (const std::string& e : setupEnvironment()) argv.push_back("--setenv=" + e);
  argv.push_back("--");
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<std::unique_ptr<startedProgram>> startDetached(const std::string& program,
                                                            const std::vector<std::string>& args) {
  if (underSystemd()) {
    // The installer stops vantrel.service, and with it everything in the service's cgroup: the
    // setup program runs in a unit of its own.
    return std::unique_ptr<startedProgram>(std::make_unique<unitRun>(systemdRunArgv(program, args)));
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::proc::DetachedOptions o;
  o.env = setupEnvironment();
  o.dir = "/";
  auto p = base::proc::SpawnDetached(argv, o);
  if (!p) return base::Fail(p.error());
  return std::unique_ptr<startedProgram>(std::make_unique<spawned>(std::move(*p)));
}

installFunc installerWith(std::function<std::string(std::string_view key)> text,
                          std::function<void(const std::string& steps_path)> window) {
  return [text = std::move(text), window = std::move(window)](
             const base::Context&, const release::File& file,
             const std::string& path) -> base::Error {
    if (file.kind != "exe") return base::Errorf("%s is a %q, not a setup .exe", file.name, file.kind);
    std::optional<std::string> run_dir;
    if (auto dir = config::RunDir("")) run_dir = *dir;
    if (run_dir) {
      clearUpdateSteps(*run_dir);
      if (window) window(*run_dir + "/" + std::string(kStepFile));
    }
    int code = 0;
    base::Error err;
    auto started = startDetached(path, {"/S"});
    if (!started) {
      err = base::Errorf("could not start the installer: %w", started.error());
    } else if (auto waited = (*started)->Wait(); !waited) {
      err = base::Errorf("the installer: %w", waited.error());
    } else if (*waited != 0) {
      code = *waited;
      err = base::Errorf("the installer stopped with exit %d — %s", code, installerExit(code));
    }
    if (err && run_dir) failUpdateSteps(*run_dir, text(installerExitKey(code)));
    return err;
  };
}

}  // namespace vantrel::selfupdate
