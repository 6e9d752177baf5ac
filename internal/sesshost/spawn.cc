// "sess.spawn" and "sess.watchjob": long jobs that outlive the request, with their output in
// files and their exit code beside it, and watches of a process or a path that is still to come.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/exec.h"
#include "internal/sesshost/jobs.h"

namespace vantrel::sesshost {

namespace {

namespace json = base::json;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<base::Fd> CreateNew(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::NewPathError("open", path, errno));
  return fd;
}

sessrpc::Value Answer(json::Writer& w) {
  return sessrpc::Value{sessrpc::RawJSON{w.Finish().value_or("{}")}};
}

}  // namespace

base::Result<sessrpc::Value> Conn::Spawn(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.spawn: there is no command"));
  ExecArgs a;
  if (base::Error err = ReadExecArgs(p[0], &a)) {
    return base::Fail(base::Errorf("sess.spawn: the arguments did not read: %w", err));
  }
  if (a.command.empty()) return base::Fail(base::Errorf("sess.spawn: the command is empty"));
  if (a.stdout_path.empty()) {
    return base::Fail(base::Errorf(
        "sess.spawn: detach needs a stdout file (where the output and, beside it, the exit code "
        "go)"));
  }
  base::Result<std::string> cwd = ExecCwd(a.cwd);
  if (!cwd) return base::Fail(cwd.error());
  auto place = [&](const std::string& f) {
    return base::filepath::IsAbs(f) ? f : base::filepath::Join({*cwd, f});
  };
  const std::string out_path = place(a.stdout_path);
  const std::string err_path = a.stderr_path.empty() ? out_path : place(a.stderr_path);
  const bool own_err = !a.stderr_path.empty() && err_path != out_path;
  const std::string exit_file = out_path + ".exit";
  for (const std::string* f : {&out_path, own_err ? &err_path : nullptr, &exit_file}) {
    if (f != nullptr && Exists(*f)) {
      return base::Fail(base::Errorf(
          "sess.spawn: %s is already there: pick a new name (nothing is overwritten)", *f));
    }
  }
  base::Result<base::Fd> out = CreateNew(out_path);
  if (!out) {
    return base::Fail(
        base::Errorf("sess.spawn: could not create the stdout file: %w", out.error()));
  }
  base::Fd errf;
  if (own_err) {
    base::Result<base::Fd> e = CreateNew(err_path);
    if (!e) {
      out->Reset();
      ::unlink(out_path.c_str());
      return base::Fail(
          base::Errorf("sess.spawn: could not create the stderr file: %w", e.error()));
    }
    errf = std::move(*e);
  }
  std::vector<std::string> argv = ExecShell(a.command);
  const std::string program = argv[0];
  base::proc::DetachedOptions o;
  o.dir = *cwd;
  o.stdout_fd = out->get();
  o.stderr_fd = own_err ? errf.get() : out->get();
  base::Result<base::proc::Detached> started = base::proc::SpawnDetached(argv, o);
  out->Reset();
  errf.Reset();
  if (!started) {
    ::unlink(out_path.c_str());
    if (own_err) ::unlink(err_path.c_str());
    return base::Fail(base::Errorf("sess.spawn: could not start %s: %w", program, started.error()));
  }
  std::vector<std::string> notes;
  if (a.keep_awake) notes.emplace_back(kNoteAwake);
  const pid_t pid = started->Pid();
  Job job{.cmd = std::move(*started),
          .pid = pid,
          .start = h_->Clock().Now(),
          .command = a.command,
          .stdout_path = out_path,
          .exit_file = exit_file,
          .keep_awake = a.keep_awake,
          .notify = a.notify};
  h_->Followers()->Follow(std::move(job));

  json::Writer w;
  w.BeginObject()
      .Int("pid", pid)
      .String("stdoutFile", out_path)
      .String("stderrFile", err_path)
      .String("exitFile", exit_file);
  if (!notes.empty()) w.Strings("notes", notes);
  w.String("shell", base::filepath::Base(program)).EndObject();
  return Answer(w);
}

base::Result<sessrpc::Value> Conn::WatchJob(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.watchjob: there is no request"));
  int64_t pid = 0;
  std::string path;
  bool keep_awake = false;
  NotifyTo to;
  bool has_notify = false;
  {
    base::Result<json::OrderedJson> rec = json::ParseRecord(p[0], "sesshost.watchArgs");
    base::Error err = rec ? base::Error() : rec.error();
    if (!err) err = json::Get(*rec, "pid", &pid);
    if (!err) err = json::Get(*rec, "path", &path);
    if (!err) err = json::Get(*rec, "keepAwake", &keep_awake);
    if (!err) {
      const json::OrderedJson* n = json::Member(*rec, "notify");
      if (n != nullptr && !n->is_null()) {
        if (!n->is_object()) {
          err = base::MakeError<json::UnmarshalTypeError>(json::KindName(*n), "sesshost.notifyTo",
                                                          "notify");
        } else {
          has_notify = true;
          err = json::Get(*n, "device", &to.device);
          if (!err) err = json::Get(*n, "box", &to.box);
        }
      }
    }
    if (err) return base::Fail(base::Errorf("sess.watchjob: the arguments did not read: %w", err));
  }
  if (!has_notify || to.device.empty() || to.box.empty()) {
    return base::Fail(base::Errorf("sess.watchjob: there is no mailbox to tell"));
  }
  if ((pid >= 1) == !path.empty()) {
    return base::Fail(base::Errorf("sess.watchjob: give exactly one of pid or path"));
  }
  std::string what;
  if (!path.empty()) {
    if (!base::filepath::IsAbs(path)) {
      return base::Fail(base::Errorf("sess.watchjob: path must be absolute, got %s", path));
    }
    struct stat st {};
    const std::string dir = base::filepath::Dir(path);
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(base::Errorf("sess.watchjob: the folder of %s is not there", path));
    }
    what = path;
  } else {
    if (pid > INT32_MAX || !PidAlive(static_cast<pid_t>(pid))) {
      return base::Fail(
          base::Errorf("sess.watchjob: there is no process %d here (already ended?)", pid));
    }
    what = base::Sprintf("pid %d", pid);
  }
  std::vector<std::string> notes;
  if (keep_awake) notes.emplace_back(kNoteAwake);
  Job job{.pid = path.empty() ? static_cast<pid_t>(pid) : 0,
          .path = path,
          .start = h_->Clock().Now(),
          .keep_awake = keep_awake,
          .notify = to};
  h_->Followers()->Follow(std::move(job));
  json::Writer w;
  w.BeginObject().String("what", what);
  if (!notes.empty()) w.Strings("notes", notes);
  w.EndObject();
  return Answer(w);
}

}  // namespace vantrel::sesshost
