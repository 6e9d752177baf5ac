#include "cmd/daemon/updatecmd.h"

#include "base/format.h"
#include "base/text.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::daemoncmd {

namespace {

// The lines carry the daemon's texts (versions, a run's error), which come from the control
// server: no control character in them reaches the terminal.
void say(const std::string& line) { stdio().out(ipc::Printable(line) + "\n"); }

}  // namespace

base::Error runUpdate(const base::Context& ctx, const std::vector<std::string>& args) {
  return runUpdateOn(ctx, args, base::RealClock());
}

base::Error runUpdateOn(const base::Context& ctx, const std::vector<std::string>& args,
                        base::Clock& clock) {
  CommandFlags cf = flagsFor("update");
  cf.fs->SetOutput([](std::string_view t) { stdio().err(t); });
  auto pos = parseFlags(*cf.fs, args);
  if (!pos) return pos.error();
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  auto snap = ipc::Fetch(ctx, *socket);
  if (!snap) return explain(snap.error(), *cf.config, *socket);

  const i18n::Lang lang = snap->language;
  const UpdateText text = [lang](std::string_view key, const i18n::Values& values) {
    return i18n::Expand(i18n::Text(lang, key), values);
  };
  const std::optional<screen::Update>& offer = snap->model.update;
  if (!offer) {
    say(text("update.none", {}));
    return {};
  }
  say(text("update.offer", {{"version", offer->version}, {"current", offer->current}}));
  say(text(offer->keeps_sessions ? "update.drops_keep" : "update.drops", {}));
  if (snap->offers_exit) say(text("update.exit_drops", {}));

  auto yes = cf.switches.find("yes");
  if (yes == cf.switches.end() || !*yes->second) {
    stdio().out(text("update.ask", {}));
    auto answer = stdio().readLine();
    const std::string word =
        answer ? base::text::ToLower(base::text::TrimSpace(*answer)) : std::string();
    if (word != "y" && word != "yes") {
      say(text("update.skipped", {}));
      return {};
    }
  }
  auto version = ipc::StartUpdate(ctx, *socket, "");
  if (!version) return explain(version.error(), *cf.config, *socket);
  return watchUpdate(ctx, *socket, *version, text, clock);
}

base::Error watchUpdate(const base::Context& ctx, const std::string& socket,
                        const std::string& version, const UpdateText& text, base::Clock& clock) {
  const base::Time deadline = clock.Now() + kUpdateDeadline;
  bool away = false;
  base::Time back_by;
  std::string printed;
  for (;;) {
    if (clock.Now() >= deadline) return base::NewError("the update did not finish in time");
    if (base::Error err = clock.Sleep(ctx, kUpdateTurn)) return err;
    auto snap = ipc::Fetch(ctx, socket);
    if (!snap) {
      if (!away) {
        say(text("update.away", {}));
        back_by = clock.Now() + kUpdateReturnLimit;
      } else if (clock.Now() >= back_by) {
        return base::NewError(
            text("update.not_back", {{"detail", base::FormatDuration(kUpdateReturnLimit)}}));
      }
      away = true;
      continue;
    }
    const std::optional<screen::Update>& offer = snap->model.update;
    // A daemon that still shows a run of this version (under way, or failed) is the one that
    // started it: the failed reads were a lapse, not the install, and it is followed as before.
    if (away && offer && offer->version == version && !offer->state.empty()) away = false;
    const auto still = [&](const std::string& running) {
      return base::NewError(text(
          "update.failed",
          {{"detail", base::Sprintf("the daemon came back still running %s", running)}}));
    };
    // A daemon back from the install that says what it runs is updated only when it runs the new
    // version.
    if (away && snap->version) {
      if (*snap->version != version) return still(*snap->version);
      say(text("update.done", {{"version", version}}));
      return {};
    }
    if ((away && (!offer || offer->version != version)) || !offer) {
      // The offer is gone: the new version runs, unless the daemon says it runs another one (a
      // daemon that does not say is taken at its word).
      if (snap->version && *snap->version != version) return still(*snap->version);
      say(text("update.done", {{"version", version}}));
      return {};
    }
    if (offer->state == "failed") {
      return base::NewError(text("update.failed", {{"detail", offer->error}}));
    }
    if ((offer->state == "downloading" || offer->state == "installing") &&
        offer->state != printed) {
      say(text("update." + offer->state, {}));
      printed = offer->state;
    }
  }
}

}  // namespace vantrel::daemoncmd
