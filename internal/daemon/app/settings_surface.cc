// The device-wide choices a person changes from every screen: the four offers and the capability
// list that tells the control server about them, the engine switch, the live language, and the
// read side the screens render. Each setter writes its setting first and changes nothing when
// that fails; no lock is held while the file is written, the server is told or routes change.
#include "base/format.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

std::string yesNo(bool v) { return v ? "yes" : "no"; }

void emitBare(const event::Emit& events, std::string kind) {
  event::Event e;
  e.kind = std::move(kind);
  event::Send(events, e);
}

}  // namespace

// ---- The offers ----------------------------------------------------------------------------------

bool Daemon::OfferExit() const {
  std::lock_guard lk(offer_mu_);
  return offer_exit_;
}

bool Daemon::OfferRemoteDesktop() const {
  std::lock_guard lk(offer_mu_);
  return offer_rd_;
}

bool Daemon::OfferSessions() const {
  std::lock_guard lk(offer_mu_);
  return offer_sessions_;
}

bool Daemon::OfferFiles() const {
  std::lock_guard lk(offer_mu_);
  return offer_files_;
}

std::vector<std::string> Daemon::offers() const {
  std::lock_guard lk(offer_mu_);
  return advertised(offer_exit_, offer_rd_, offer_sessions_, offer_files_);
}

base::Error Daemon::SetOfferExit(const base::Context& ctx, bool on) {
  if (base::Error err = settings::Write(Dir, "offer_exit", yesNo(on))) return err;
  {
    std::lock_guard lk(offer_mu_);
    offer_exit_ = on;
  }
  if (!on && uses_) uses_->End("exit");
  Changed();
  return announceOffers(ctx);
}

base::Error Daemon::SetOfferFiles(const base::Context& ctx, bool on) {
  if (base::Error err = settings::Write(Dir, "offer_files", yesNo(on))) return err;
  {
    std::lock_guard lk(offer_mu_);
    offer_files_ = on;
  }
  if (!on && uses_) uses_->End("files");
  Changed();
  return announceOffers(ctx);
}

// A withdrawn offer serves nobody: the remote-desktop and session streams already open end with
// it, as the exit's and the files' do.
base::Error Daemon::SetOfferRemoteDesktop(const base::Context& ctx, bool on) {
  if (base::Error err = settings::Write(Dir, "offer_remote_desktop", yesNo(on))) return err;
  {
    std::lock_guard lk(offer_mu_);
    offer_rd_ = on;
  }
  if (!on && uses_) uses_->End("rd");
  return announceOffers(ctx);
}

base::Error Daemon::SetOfferSessions(const base::Context& ctx, bool on) {
  if (base::Error err = settings::Write(Dir, "offer_sessions", yesNo(on))) return err;
  {
    std::lock_guard lk(offer_mu_);
    offer_sessions_ = on;
  }
  // The session server registers itself and is asked about the offer on every stream; the door
  // servers this daemon summons are the remote-desktop host's, which this offer does not touch.
  if (!on && uses_) uses_->End("sess");
  return announceOffers(ctx);
}

base::Error Daemon::announceOffers(const base::Context& ctx) {
  base::Error err;
  if (API) err = API->SetCapabilities(ctx, DeviceID(), offers());
  if (Directory) Directory->Invalidate();
  Changed();
  if (!err) return {};
  if (const auto* se = base::As<client::StatusError>(err)) err = base::Errorf("%s", se->Message());
  return base::Errorf("the setting was saved, but the directory could not be told: %w", err);
}

// ---- The engine switch ---------------------------------------------------------------------------

bool Daemon::engineIsOn() const {
  std::lock_guard lk(proxy_mu_);
  return !engine_off_;
}

bool Daemon::engineIsOff() const { return !engineIsOn(); }

void Daemon::setEngineOn(bool on) {
  std::lock_guard lk(proxy_mu_);
  engine_off_ = !on;
}

base::Error Daemon::SetEngineOn(const base::Context& ctx, bool on) {
  if (on == engineIsOn()) return {};
  if (base::Error err = settings::Write(Dir, "engine_on", yesNo(on))) return err;
  setEngineOn(on);
  if (on) {
    engineUp(ctx);
    emitBare(Events, "engine.started");
  } else {
    engineDown(ctx);
    emitBare(Events, "engine.stopped");
  }
  Changed();
  return {};
}

void Daemon::engineUp(const base::Context& ctx) {
  if (start_session_) start_session_();
  // What a daemon started with the engine off held back: answering calls and the local proxy.
  if (start_carrying_) start_carrying_();
  // The routing reports its own failures.
  (void)applyExitRouting(ctx, exitInEffect());
}

void Daemon::engineDown(const base::Context& ctx) {
  (void)applyExitRouting(ctx, false);
  endCarried();
  if (stop_session_) stop_session_();
}

// ---- The language --------------------------------------------------------------------------------

base::Error Daemon::SetLanguage(const std::string& code) {
  if (base::Error err = settings::Write(Dir, "language", code)) return err;
  lang_->Set(code);
  Changed();
  return {};
}

std::string Daemon::Text(std::string_view key) const {
  return i18n::Text(lang_ ? lang_->Get() : i18n::Lang("en"), key);
}

// ---- What the screens read -----------------------------------------------------------------------

ipc::ExitReport Daemon::exitChoice() const {
  std::lock_guard lk(proxy_mu_);
  const bool inEffect = !engine_off_ && exit_on_ && !exit_device_.empty();
  ipc::ExitReport r;
  r.Device = exit_device_;
  r.On = inEffect;
  r.Suspended = exit_suspended_;
  r.Pending = exit_pending_;
  r.Failed = exit_failed_;
  r.Lost = exit_lost_ && inEffect;
  r.KillSwitch = kill_switch_;
  return r;
}

localapi::SettingsState Daemon::View() const {
  localapi::SettingsState s;
  s.language = lang_->Chosen();
  for (const i18n::Lang& code : i18n::Languages()) s.languages.push_back({code, i18n::Name(code)});
  const ipc::ExitReport exit = exitChoice();
  s.exit_device = exit.Device;
  s.exit_on = exit.On;
  s.exit_suspended = exit.Suspended;
  // A suspended exit shows as lost on these screens.
  s.exit_lost = exit.Lost || exit.Suspended;
  s.exit_pending = exit.Pending;
  s.engine_on = engineIsOn();
  {
    std::lock_guard lk(offer_mu_);
    s.offer_exit = offer_exit_;
    s.offer_remote_desktop = offer_rd_;
    s.offer_sessions = offer_sessions_;
    s.offer_files = offer_files_;
  }
  s.kill_switch = exit.KillSwitch;
  s.diag_record = Diag.On();
  s.proxy_address = ProxyAddress();
  s.log = LogPath;
  return s;
}

// ---- The web API's settings surface --------------------------------------------------------------

class settingsSurface final : public localapi::Settings {
 public:
  explicit settingsSurface(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

  base::Error SetDiagRecord(bool on) override {
    auto d = d_.lock();
    return d ? d->SetDiagRecord(on) : gone();
  }
  base::Error SetEngineOn(const base::Context& ctx, bool on) override {
    auto d = d_.lock();
    return d ? d->SetEngineOn(ctx, on) : gone();
  }
  base::Error SetExitDevice(std::string_view device_name) override {
    auto d = d_.lock();
    if (!d) return gone();
    const std::string device(device_name);
    auto outcome = d->switchExit(base::Background(), device, "the app or the local page");
    // Turning the exit off completes at once; a move goes on while its tunnel opens.
    if (!device.empty()) return {};
    std::optional<base::Error> got = outcome->Recv();
    return got ? *got : base::Error();
  }
  base::Error SetKillSwitch(bool on) override {
    auto d = d_.lock();
    return d ? d->SetKillSwitch(on) : gone();
  }
  base::Error SetLanguage(std::string_view code) override {
    auto d = d_.lock();
    return d ? d->SetLanguage(std::string(code)) : gone();
  }
  base::Error SetOfferExit(const base::Context& ctx, bool on) override {
    auto d = d_.lock();
    return d ? d->SetOfferExit(ctx, on) : gone();
  }
  base::Error SetOfferFiles(const base::Context& ctx, bool on) override {
    auto d = d_.lock();
    return d ? d->SetOfferFiles(ctx, on) : gone();
  }
  base::Error SetOfferRemoteDesktop(const base::Context& ctx, bool on) override {
    auto d = d_.lock();
    return d ? d->SetOfferRemoteDesktop(ctx, on) : gone();
  }
  base::Error SetOfferSessions(const base::Context& ctx, bool on) override {
    auto d = d_.lock();
    return d ? d->SetOfferSessions(ctx, on) : gone();
  }
  localapi::SettingsState View() override {
    auto d = d_.lock();
    return d ? d->View() : localapi::SettingsState{};
  }

 private:
  static base::Error gone() { return base::Errorf("the daemon is stopping"); }
  std::weak_ptr<Daemon> d_;
};

std::shared_ptr<localapi::Settings> Daemon::settingsSurfaceFor() {
  return std::make_shared<settingsSurface>(weak_from_this());
}

}  // namespace vantrel::app
