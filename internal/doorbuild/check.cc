#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "internal/doorbuild/doorbuild.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::doorbuild {

CheckFunc checkFn = [](std::string_view component, const std::string& sock, const std::string& exe,
                       base::Clock& clock) { return Check(component, sock, exe, clock); };

namespace {

base::Result<std::string> askSess(const std::string& sock, std::string_view method,
                                  const std::vector<std::string>& params, base::Clock& clock) {
  base::Result<std::unique_ptr<sessrpc::Client>> dialled = sessrpc::Dial(sock);
  if (!dialled) return base::Fail(dialled.error());
  return Ask(std::move(*dialled), method, params, askTimeout, clock);
}

base::Result<std::string> askFiles(const std::string& sock, base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), askTimeout, clock);
  filesrpc::DialFunc dial = [sock](const base::Context& c) {
    return base::net::Dial(c, "unix", sock);
  };
  base::Result<std::string> r = filesrpc::Call(ctx, dial, "files.build");
  cancel();
  return r;
}

// The stamp in an answer, which must be a JSON string.
base::Result<std::string> stampIn(const std::string& raw) {
  base::Result<base::json::Json> v = base::json::Parse(raw);
  if (!v) return base::Fail(base::Errorf("the answer is not a stamp: %w", v.error()));
  if (!v->is_string()) {
    return base::Fail(base::Errorf(
        "the answer is not a stamp: %w",
        base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v), "string", "")));
  }
  return v->template get<std::string>();
}

}  // namespace

base::Result<std::string> Ask(std::shared_ptr<sessrpc::Client> client, std::string_view method,
                              const std::vector<std::string>& params, base::Duration limit,
                              base::Clock& clock) {
  // On the timeout the client is closed, which ends the call; its task then ends by itself.
  auto out = base::MakeChan<base::Result<std::string>>(1);
  base::Go(std::string("ask ") + std::string(method),
           [client, out, m = std::string(method), params] {
             (void)out->TrySend(client->Call(m, params));
           });
  std::shared_ptr<base::Timer> timer = clock.NewTimer(limit);
  std::optional<base::Result<std::string>> got;
  std::optional<base::Time> fired;
  base::Select({base::OnRecv(out, got), base::OnRecv(timer->C(), fired)});
  timer->Stop();
  (void)client->Close();
  if (!got) return base::Fail(base::Errorf("%s: no answer in %s", method, limit));
  return std::move(*got);
}

std::pair<Verdict, std::string> Check(std::string_view component, const std::string& sock,
                                      const std::string& exe, base::Clock& clock) {
  const std::string disk = StampOf(exe);
  if (disk.empty()) return {"unknown", "could not stat " + exe};
  base::Result<std::string> raw;
  if (component == "sess") {
    raw = askSess(sock, "sess.build", {}, clock);
  } else if (component == "files") {
    raw = askFiles(sock, clock);
  } else {
    return {"unknown", "no build question for " + std::string(component)};
  }
  base::Result<std::string> running = raw ? stampIn(*raw) : base::Fail(raw.error());
  if (!running) {
    if (sessrpc::IsFarRefusal(running.error())) {
      return {"stale", "it does not know the build question (an older build)"};
    }
    return {"unknown", "could not ask: " + running.error().Message()};
  }
  if (*running == disk) return {"current", ""};
  return {"stale", "running " + *running + " but the file on disk is " + disk};
}

std::pair<Decision, std::string> Decide(std::string_view component, const std::string& sock,
                                        const std::string& exe, base::Clock& clock) {
  auto [verdict, why] = checkFn(component, sock, exe, clock);
  return {verdict == "stale" ? "replace" : "leave", why};
}

base::Error Reexec(const std::string& sock, const std::string& exe, base::Clock& clock) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  const std::string path = ec ? exe : abs.lexically_normal().string();
  base::Result<std::string> r = askSess(sock, "sess.reexec", {base::json::Quote(path)}, clock);
  return r ? base::Error() : r.error();
}

}  // namespace vantrel::doorbuild
