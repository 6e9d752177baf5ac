// Registration at start: with the stored token the daemon finds itself in the account's
// directory by fingerprint (or registers); without one, or with one the server refuses, it serves
// the login door and waits for a sign-in first. Then it keeps what changed in session.json and
// learns the account's e-mail when it does not know it.
#include "base/format.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

std::string registrationName(std::string_view given, std::string_view stored,
                             std::string_view configured) {
  for (std::string_view n : {given, stored, configured}) {
    if (!n.empty()) return std::string(n);
  }
  return "";
}

std::optional<std::string> storedNameReport(std::string_view stored_name, bool registered,
                                            bool directory_answered) {
  if (stored_name.empty() || !directory_answered) return std::nullopt;
  if (registered) return base::Sprintf("registered as %q, the name chosen at login", stored_name);
  return base::Sprintf(
      "this machine was already in the directory, so the name chosen at login (%q) was not "
      "applied; '%s %s' changes it",
      stored_name, config::kProduct, "rename");
}

base::Result<Registered> ensureRegistered(const base::Context& ctx, client::Client& api,
                                          std::string_view fingerprint, std::string_view type,
                                          std::string_view name,
                                          const std::vector<std::string>& caps,
                                          std::string_view version, const base::Logger& log) {
  auto devices = api.ListDevices(ctx);
  if (!devices) return base::Fail(devices.error());
  for (const client::Device& d : *devices) {
    if (d.fingerprint != fingerprint) continue;
    // Word for word and in order: the order is part of what the server shows.
    if (d.capabilities != caps) {
      if (base::Error err = api.SetCapabilities(ctx, d.device_id, caps)) {
        log.Warnf("! could not update this device's capabilities (%v)", err);
      } else {
        log.Infof("capabilities updated to %v", caps);
      }
    }
    if (d.version != version) {
      if (base::Error err = api.SetVersion(ctx, d.device_id, version)) {
        log.Warnf("! could not update this device's version (%v)", err);
      } else {
        log.Infof("version updated to %q", version);
      }
    }
    return Registered{d.device_id, false};
  }
  auto id = api.RegisterDevice(ctx, type, name, fingerprint, caps, version);
  if (!id) return base::Fail(id.error());
  return Registered{*id, true};
}

base::Error Daemon::registerWith(const base::Context& ctx, const state::State& st,
                                 std::string_view given_name, Registered* out) {
  who_->SetToken(st.token);
  auto r = ensureRegistered(ctx, *API, identity_.fingerprint, device_type_,
                            registrationName(given_name, stored_name_, name_),
                            advertised(Settings.offer_exit, Settings.offer_remote_desktop,
                                       Settings.offer_sessions, Settings.offer_files),
                            config::kVersion, logger_);
  if (!r) return r.error();
  *out = *r;
  return {};
}

base::Result<Daemon::SignedIn> Daemon::registerOrSignIn(const base::Context& ctx, state::State st,
                                                        bool has_token, const std::string& run_dir,
                                                        Announce announce) {
  Registered reg;
  base::Error reg_err;
  if (has_token) {
    reg_err = registerWith(ctx, st, "", &reg);
    if (reg_err && base::Is(reg_err, client::ErrUnauthorized)) {
      if (base::Error err = state::Clear(Dir)) return base::Fail(err);
      logger_.Infof("the stored token was rejected; logging in again");
      state::State kept;
      kept.device_id = st.device_id;
      st = std::move(kept);
      has_token = false;
      reg_err = {};
    }
  }
  bool answered = has_token && !reg_err;
  if (!has_token) {
    std::function<void()> stop_door = serveLoginDoor(
        [this, run_dir](ipc::Options o) { return openControlSocket(run_dir, std::move(o)); },
        LocalUI ? LocalUI->URL() : "", [lang = lang_] { return lang->Get(); }, std::move(announce),
        gate_, logger_, login_hint_);
    auto signed_in = acquireToken(ctx);
    stop_door();
    if (!signed_in) return base::Fail(signed_in.error());
    logger_.Infof("login complete; token stored and this device registered");
    st = std::move(signed_in->state);
    reg = signed_in->reg;
    answered = true;
  } else if (reg_err) {
    if (st.device_id.empty()) return base::Fail(reg_err);
    logger_.Warnf("could not reach the directory (%v); starting from stored state as %s", reg_err,
                  st.device_id);
    reg = Registered{st.device_id, false};
  }

  const bool id_changed = reg.device_id != st.device_id;
  if (id_changed) st.device_id = reg.device_id;
  bool name_cleared = false;
  if (auto report = storedNameReport(st.name, reg.registered, answered)) {
    logger_.Infof("%s", *report);
    st.name.clear();
    name_cleared = true;
  }
  if (name_cleared || id_changed) {
    if (base::Error err = state::Save(Dir, st)) return base::Fail(err);
  }
  if (st.email.empty()) {
    auto email = API->AccountEmail(ctx);
    if (!email) {
      logger_.Infof(
          "could not ask which account this is (%v); the account row will show its "
          "state alone",
          email.error());
    } else if (!email->empty()) {
      st.email = *email;
      logger_.Infof("this daemon belongs to %s (asked the server; the state file had no address)",
                    st.email);
      if (base::Error err = state::Save(Dir, st)) {
        logger_.Infof("could not store the account address (%v); it will be asked for again", err);
      }
    }
  }
  return SignedIn{reg.device_id, reg.registered, std::move(st)};
}

}  // namespace vantrel::app
