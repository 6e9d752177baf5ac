// "sess.exec": one command in the user's shell, with a time limit, both output streams capped,
// and its whole process tree ended at the limit.
#include "internal/sesshost/exec.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "internal/gui/pty/pty.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/home.h"

namespace vantrel::sesshost {

namespace json = base::json;

base::Error ReadExecArgs(const std::string& raw, ExecArgs* out) {
  base::Result<json::OrderedJson> rec = json::ParseRecord(raw, "sesshost.execArgs");
  if (!rec) return rec.error();
  if (base::Error err = json::Get(*rec, "command", &out->command)) return err;
  if (base::Error err = json::Get(*rec, "cwd", &out->cwd)) return err;
  if (base::Error err = json::Get(*rec, "timeoutSec", &out->timeout_sec)) return err;
  if (base::Error err = json::Get(*rec, "stdout", &out->stdout_path)) return err;
  if (base::Error err = json::Get(*rec, "stderr", &out->stderr_path)) return err;
  if (base::Error err = json::Get(*rec, "keepAwake", &out->keep_awake)) return err;
  if (const json::OrderedJson* n = json::Member(*rec, "notify"); n != nullptr && !n->is_null()) {
    if (!n->is_object()) {
      return base::MakeError<json::UnmarshalTypeError>(json::KindName(*n), "sesshost.notifyTo",
                                                       "notify");
    }
    NotifyTo to;
    if (base::Error err = json::Get(*n, "device", &to.device)) return err;
    if (base::Error err = json::Get(*n, "box", &to.box)) return err;
    out->notify = std::move(to);
  }
  return {};
}

base::Result<std::string> ExecCwd(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) {
    base::Result<std::string> home = HomeDir();
    if (!home) return base::Fail(home.error());
    folder = *home;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("sess.exec: the working directory is not there: %s", folder));
  }
  return folder;
}

std::string ExecShellPath() { return pty::UserShell(); }

std::vector<std::string> ExecShell(const std::string& command) {
  return {ExecShellPath(), "-c", command};
}

base::proc::Outcome RunBounded(const base::Context& ctx, std::vector<std::string> argv,
                               const std::string& dir, base::Duration limit, base::Clock& clock,
                               bool combine) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.dir = dir;
  o.timeout = limit;
  o.clock = &clock;
  o.stdout_cap = kExecOutCap;
  o.stderr_cap = kExecOutCap;
  o.combine_output = combine;
  o.wait_delay = kExecWaitDelay;
  o.kill_tree = true;
  return base::proc::Run(ctx, o);
}

base::Result<sessrpc::Value> Conn::Exec(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.exec: there is no command"));
  ExecArgs a;
  if (base::Error err = ReadExecArgs(p[0], &a)) {
    return base::Fail(base::Errorf("sess.exec: the arguments did not read: %w", err));
  }
  if (a.command.empty()) return base::Fail(base::Errorf("sess.exec: the command is empty"));
  if (a.timeout_sec < 0 || a.timeout_sec > kExecMaxSec) {
    return base::Fail(base::Errorf("sess.exec: timeoutSec must be 0..%d", kExecMaxSec));
  }
  base::Result<std::string> cwd = ExecCwd(a.cwd);
  if (!cwd) return base::Fail(cwd.error());
  const base::Duration limit =
      a.timeout_sec == 0 ? kExecDefault : base::Duration(std::chrono::seconds(a.timeout_sec));
  std::vector<std::string> argv = ExecShell(a.command);
  const std::string program = argv[0];
  const base::proc::Outcome out =
      RunBounded(ctx_, std::move(argv), *cwd, limit, h_->Clock(), /*combine=*/false);
  // Its window's link is closing: the tree has been ended, and the answer goes nowhere.
  if (out.canceled && out.err && base::As<base::proc::ExitError>(out.err) == nullptr) {
    return base::Fail(base::Errorf("sess.exec: the command was ended: %w", out.err));
  }

  int64_t code = 0;
  bool timed_out = false, held = false;
  if (out.timed_out) {
    timed_out = true;
    code = -1;
  } else if (out.held && out.status.Success() && !out.err) {
    held = true;
  } else if (const auto* exit = base::As<base::proc::ExitError>(out.err)) {
    code = exit->Status().code;
  } else if (out.err) {
    return base::Fail(base::Errorf("sess.exec: could not start %s: %w", program, out.err));
  }
  json::Writer w;
  w.BeginObject()
      .Int("exit", code)
      .String("stdout", out.stdout_data)
      .String("stderr", out.stderr_data)
      .OmitEmptyBool("timedOut", timed_out)
      .OmitEmptyUint("dropped", out.stdout_dropped + out.stderr_dropped)
      .OmitEmptyBool("held", held)
      .String("shell", base::filepath::Base(program))
      .Int("ms", std::chrono::duration_cast<std::chrono::milliseconds>(out.elapsed).count())
      .EndObject();
  base::Result<std::string> text = w.Finish();
  if (!text) return base::Fail(text.error());
  return sessrpc::Value{sessrpc::RawJSON{std::move(*text)}};
}

}  // namespace vantrel::sesshost
