#include "internal/sesshost/upgrade.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "base/context.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/doorsock/doorsock.h"

extern char** environ;

namespace vantrel::sesshost {

namespace {

// The hand-over file of ten sessions with full logs is some tens of MiB.
constexpr size_t kMaxHandoffFile = 512 << 20;

template <typename... A>
void Say(const UpgradeEnv& env, std::string_view format, const A&... args) {
  if (env.log) env.log(base::Sprintf(format, args...));
}

base::Clock& ClockOf(const UpgradeEnv& env) {
  return env.clock != nullptr ? *env.clock : base::RealClock();
}

// The new build's environment: the file's path first, then ours without any other entry of that
// name, in any letter case.
std::vector<std::string> NewEnviron(const std::string& file) {
  const std::string name = base::text::ToLower(std::string(kHandoffEnv) + "=");
  std::vector<std::string> out = {std::string(kHandoffEnv) + "=" + file};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    if (base::text::ToLower(entry.substr(0, name.size())) == name) continue;
    out.push_back(entry);
  }
  return out;
}

// An exit as the new server's end reports it: its code, or 128 and the signal.
int ExitCode(const base::proc::ExitStatus& st) {
  return st.signal != 0 ? 128 + st.signal : st.code;
}

}  // namespace

std::pair<std::shared_ptr<sessrpc::Server>, base::Error> BackInPlace(
    const std::shared_ptr<Host>& host, const sess::Handoff& table,
    const std::vector<pty::Ticket>& tickets, const std::string& sock, base::Error reason,
    const UpgradeEnv& env) {
  // The sessions a hand-over that stopped part way never released are still in the host's
  // manager; the released ones join them there, so that every one stays reachable.
  std::shared_ptr<sess::Manager> m = host->Manager();
  if (base::Error err = m->ResumeInto(table, tickets)) {
    Say(env, "! could not stand every session back up: %v", err);
  }
  std::weak_ptr<Host> weak = host;
  base::Result<std::shared_ptr<sessrpc::Server>> srv = sessrpc::Serve(
      sock,
      [weak](sessrpc::PushFunc push) -> std::shared_ptr<sessrpc::Handler> {
        auto h = weak.lock();
        return h ? h->NewHandler(std::move(push)) : nullptr;
      },
      env.limits);
  if (!srv) {
    Say(env, "! could not listen again on %s: %v", sock, srv.error());
    return {nullptr, std::move(reason)};
  }
  return {*srv, std::move(reason)};
}

std::pair<std::shared_ptr<sessrpc::Server>, base::Error> Reexec(
    const std::shared_ptr<sessrpc::Server>& srv, const std::shared_ptr<Host>& host,
    const std::string& exe, const std::string& sock, const UpgradeEnv& env) {
  base::Clock& clock = ClockOf(env);
  Say(env, "re-exec: told %d window(s) it will be right back", host->SayRestarting());
  if (srv) {
    // A request still running (a command may take ten minutes) is called off; the hand-over
    // does not wait for one that does not end at once.
    (void)srv->Close();
    if (!srv->WaitFor(kRequestsGrace)) {
      Say(env, "re-exec: a window's request is still running - handing over without it");
    }
  }

  auto [table, tickets, handover_err] = host->Manager()->Handover();
  auto back = [&](base::Error reason) {
    return BackInPlace(host, table, tickets, sock, std::move(reason), env);
  };
  // This process keeps its own tickets: a take-back stands the sessions up on them.
  if (handover_err) return back(handover_err);

  base::Result<std::string> dir =
      env.user_dir ? env.user_dir() : base::Fail(base::NewError("no user folder"));
  if (!dir) return back(dir.error());
  const std::string file = base::filepath::Join({*dir, std::string(kHandoffFile)});
  (void)::unlink(file.c_str());

  // The terminals cross as inherited descriptors: each ticket's master and report pipe, in
  // order, from 3 on; nothing else of ours goes with them.
  std::vector<int> pass;
  std::vector<pty::Ticket> theirs = tickets;
  for (size_t i = 0; i < tickets.size(); ++i) {
    pass.push_back(tickets[i].master);
    pass.push_back(tickets[i].status);
    theirs[i].master = 3 + static_cast<int>(2 * i);
    theirs[i].status = 4 + static_cast<int>(2 * i);
  }
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), env.args.begin(), env.args.end());
  base::proc::DetachedOptions opts;
  opts.env = NewEnviron(file);
  opts.pass = std::move(pass);
  base::Result<base::proc::Detached> started = base::proc::SpawnDetached(argv, opts);
  if (!started) return back(base::Errorf("could not start %s: %w", exe, started.error()));
  base::proc::Detached& child = *started;

  auto give_up = [&](base::Error reason) {
    (void)child.Kill(SIGKILL);
    (void)child.WaitFor(kGiveUpWait);
    (void)::unlink(file.c_str());
    return back(std::move(reason));
  };
  if (child.PidFd() < 0) {
    (void)child.Kill(SIGKILL);
    (void)child.WaitFor(kGiveUpWait);
    return back(base::Errorf("could not reach the new server: %w", base::Errno(ESRCH)));
  }

  if (base::Error err = atomicfile::Write(file, sess::HandoffFileJson(table, theirs), 0600)) {
    return give_up(base::Errorf("could not write the session table: %w", err));
  }
  Say(env, "re-exec into %s (pid %d) with %d session(s) - handoff %s", exe, child.Pid(),
      table.sessions.size(), file);

  const base::Time start = clock.Now();
  while (clock.Since(start) < kHandoffWait) {
    base::Result<std::optional<base::proc::ExitStatus>> ended = child.Poll();
    if (ended && *ended) {
      (void)::unlink(file.c_str());
      return back(
          base::Errorf("the new server ended (exit %d) before it listened", ExitCode(**ended)));
    }
    if (doorsock::Alive(sock)) {
      Say(env, "the new server (pid %d) is listening - handing over and leaving", child.Pid());
      if (env.leave) {
        env.leave();
      } else {
        std::fflush(nullptr);
        ::_exit(0);
      }
      // A leave that returns (tests) counts as gone: the sessions are the new server's.
      for (pty::Ticket& t : tickets) t.Close();
      return {nullptr, base::Error()};
    }
    (void)clock.Sleep(base::Background(), kHandoffPass);
  }
  return give_up(base::Errorf("the new server did not listen within %v", kHandoffWait));
}

Resumed ResumedTable(const UpgradeEnv& env) {
  base::Clock& clock = ClockOf(env);
  const char* named = ::getenv(std::string(kHandoffEnv).c_str());
  const std::string file = named != nullptr ? named : "";
  // Terminals started from now on must not see it.
  ::unsetenv(std::string(kHandoffEnv).c_str());
  if (file.empty()) return Resumed{sess::Manager::New(), 0};

  const base::Time start = clock.Now();
  base::Result<std::string> text = base::ReadFile(file, kMaxHandoffFile);
  while (!text && clock.Since(start) < kHandoffWait) {
    (void)clock.Sleep(base::Background(), kHandoffRetry);
    text = base::ReadFile(file, kMaxHandoffFile);
  }
  (void)::unlink(file.c_str());
  base::Result<sess::HandoffFile> parsed =
      text ? sess::ParseHandoffFile(*text) : base::Result<sess::HandoffFile>(base::Fail(text.error()));
  if (!parsed) {
    Say(env, "! the handoff %s could not be read - %v - leaving so the old server takes its "
             "sessions back",
        file, parsed.error());
    return Resumed{nullptr, kExitHandoff};
  }
  auto [m, err] = sess::Manager::Resume(parsed->table, parsed->tickets);
  if (!m) {
    Say(env, "! %v - leaving so the old server takes its sessions back", err);
    return Resumed{nullptr, kExitHandoff};
  }
  if (err) Say(env, "! %v", err);
  Say(env, "resumed %d session(s) after the upgrade hand-over", m->List().size());
  return Resumed{std::move(m), 0};
}

}  // namespace vantrel::sesshost
