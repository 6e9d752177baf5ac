// Start-up: Wire builds the daemon in one fixed order. Each step's failure ends start-up after the
// closers collected so far have run, last first; the steps that only report go on.
#include <cstdlib>

#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/diag_exchange.h"
#include "internal/daemon/plumbing/names.h"
#include "internal/daemon/screen/fromregistry/from_registry.h"
#include "internal/daemon/signaling/signaling.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

// The interval of the idle memory release.
constexpr base::Duration kIdleCheck = 10s;

}  // namespace

base::Result<std::shared_ptr<Daemon>> Wire(const base::Context& ctx, base::Logger logger,
                                           Options opts) {
  auto d = std::make_shared<Daemon>(Daemon::Key());
  d->logger_ = logger;
  d->liveUntil(ctx);
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Daemon>> {
    d->Close();
    return base::Fail(std::move(err));
  };

  // 1. The daemon's variables, from the process environment and the env file.
  auto env = config::LoadDaemonEnv(config::DaemonGetenv());
  if (!env) return fail(env.error());
  // 2. The state directory.
  auto dir = config::StateDir(opts.ConfigDir);
  if (!dir) return fail(dir.error());
  d->Dir = *dir;
  d->config_dir_ = opts.ConfigDir;
  // The stand-in's name-rule store lives in the state directory: a daemon started with --config
  // keeps it beside the rest of its state, never in the machine's.
  plumbing::NameRulesOptions name_rules;
  name_rules.root = d->Dir + "/names";
  plumbing::UseNameRules(plumbing::ChooseNameRules(name_rules));
  // 3. The last update attempt.
  d->reportUpdateAttempt();
  // 4. The run directory of the control socket.
  auto run_dir = config::SocketDir(opts.ConfigDir);
  if (!run_dir) return fail(run_dir.error());
  // 5, 6. Name resolution as a stopped daemon left it, and the daemon's own lookups, which are
  // pinned outside the TUN only when the daemon knows it has one.
  d->Tun = opts.Tun;
  d->takeBackStaleRules();
  if (base::Error err = d->pinOwnLookups()) return fail(err);

  // 7. From here on a failure runs the closers.
  // 8, 9. The settings.
  if (base::Error err = settings::WriteHelp(d->Dir)) return fail(err);
  auto loaded = settings::Load(d->Dir);
  if (!loaded) return fail(loaded.error());
  for (const settings::Note& n : loaded->notes) logger.Warnf("! %s", n.String());
  d->Settings = loaded->settings;
  const settings::Settings& set = d->Settings;
  // 10. The activity view keeps at least one attempt per peer.
  d->view_ = view::View::New(set.activity_attempts);
  // 11. The device identity.
  auto id = identity::LoadOrCreate(d->Dir);
  if (!id) return fail(id.error());
  d->identity_ = *id;
  logger.Infof("fingerprint %s", d->identity_.fingerprint);
  // 12. The control-server client. Its stale-connection reports become events once the fan-out
  // exists (step 30).
  // The client reaches the fan-out through a cell the daemon owns: the fan-out's sinks hold the
  // directory and the web API, which hold the client.
  auto events = std::make_shared<base::AtomicSharedPtr<const event::Emit>>();
  d->events_cell_ = events;
  d->API = std::make_shared<client::Client>(env->server_url);
  d->API->token = self::TokenOf(d->who_);
  d->API->self = self::DeviceIDOf(d->who_);
  d->API->device_cert = d->identity_.certificate;
  d->API->device_key = d->identity_.private_key;
  d->API->on_stale_retry = [cell = std::weak_ptr(events)](std::string_view path) {
    auto events = cell.lock();
    if (!events) return;
    auto emit = events->load();
    if (!emit) return;
    event::Event e;
    e.kind = "server.connection_stale";
    e.detail = std::string(path);
    event::Send(*emit, e);
  };
  // 13. The live language.
  d->lang_ = std::make_shared<LiveLang>(set.language);
  // 14. The loopback web API.
  if (opts.LocalAPI) {
    auto ui = localapi::Server::New(logger, [lang = d->lang_] { return lang->Get(); });
    if (!ui) return fail(ui.error());
    (*ui)->SetLogPath(opts.LogPath);
    auto served = (*ui)->Serve(ctx, opts.LocalAPIPort);
    if (!served) return fail(served.error());
    d->LocalUI = *ui;
    d->closers_.push_back({"web api", served->second});
  }
  // 15. The sign-in state.
  auto st = state::Load(d->Dir);
  if (!st) return fail(st.error());
  d->stored_name_ = st->state.name;
  d->name_ = opts.Name;
  d->on_login_needed_ = opts.OnLoginNeeded;
  d->device_type_ = deviceKind(opts.DeviceType);
  // 16. The picture the app and the login door show before the sign-in.
  const std::optional<screen::Web> web = screen::WebFor(env->server_url);
  {
    LoginHint& hint = d->login_hint_;
    hint.registered = !st->state.device_id.empty();
    hint.suggested = opts.Name;
    hint.web = web;
    hint.self.device_id = st->state.device_id;
    hint.self.name = registrationName("", st->state.name, opts.Name);
    hint.self.device_type = d->device_type_;
    hint.self.fingerprint = d->identity_.fingerprint;
    hint.self.capabilities =
        advertised(set.offer_exit, set.offer_remote_desktop, set.offer_sessions, set.offer_files);
    hint.self.version = std::string(config::kVersion);
    if (d->LocalUI) d->LocalUI->LoginHint(hint.registered, hint.suggested, hint.web, hint.self);
  }
  // 17. The door-server table, then registration (or sign-in first, on the login door).
  // Registrations are kept for the desktop's user (or the configured local user) only.
  d->door_table_ = sessreg::New(sessreg::DesktopOrLocalUser(set.local_user));
  Announce announce = announceInto(d->door_table_, logger);
  auto signed_in = d->registerOrSignIn(ctx, st->state, st->has_token, *run_dir, announce);
  if (!signed_in) return fail(signed_in.error());
  // 18. The identity in use, as one value.
  d->who_->Set(
      self::Identity{signed_in->device_id, signed_in->state.token, signed_in->state.email});
  // 19. The tunnel registry.
  d->Conns = registry::Registry::New(self::DeviceIDOf(d->who_));
  d->Conns->Room = opts.Room;
  // 20. The debug endpoint when asked for (from the process environment only), the idle memory
  // release, and closing every tunnel among the closers.
  const char* pprof = std::getenv("VANTREL_PPROF");
  if (auto stop = startPprof(
          logger, [reg = d->Conns] { return reg->Flows(); }, pprof ? pprof : "")) {
    d->closers_.push_back({"debug endpoint", stop});
  }
  d->idle_release_ = collectWhenIdle(
      ctx, [reg = d->Conns] { return reg->TookIdle(); }, kIdleCheck, base::RealClock());
  d->closers_.push_back({"tunnels", [reg = d->Conns] { reg->CloseAll(); }});
  // 21. The folder shared as home, the directory cache and the token-dead flag.
  d->share_home_ = config::DaemonGetenv()("VANTREL_SHARE_HOME");
  d->Directory =
      directory::Cache::New([api = d->API](const base::Context& c) { return api->ListDevices(c); },
                            self::DeviceIDOf(d->who_));
  // Every refresh of the list wakes the screens. Hooked before the cache is shared: the status
  // model and the control socket use it from here on.
  std::weak_ptr<Daemon> weak = d;
  d->Directory->OnRefreshed = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // A renamed exit device is followed before the screens wake.
    self->followExitRename();
    self->Changed();
    // A device removed from the account, or given fewer admission words, loses its streams.
    self->recheckInbound();
  };
  // 22. The status model.
  d->Model = std::make_shared<screen::Joiner>();
  d->Model->web = web;
  d->Model->self_id = self::DeviceIDOf(d->who_);
  d->Model->dir = [cache = d->Directory](const base::Context& c) { return cache->Devices(c); };
  d->Model->conns = std::make_shared<screen::FromRegistry>(d->Conns);
  d->Model->view = d->view_;
  d->Model->lang = [lang = d->lang_] { return lang->Get(); };
  d->Model->token_live = [dead = d->token_dead_] { return !dead->load(); };
  // The signaling session is made last (step 33); until it is up the cloud reads unreachable.
  // Held weakly: the session's events reach the web API, which holds this model.
  d->Model->cloud_reachable = [weak_cell = std::weak_ptr(d->session_cell_)] {
    auto cell = weak_cell.lock();
    auto session = cell ? cell->load() : nullptr;
    return session && session->Connected();
  };
  d->Model->email = self::EmailOf(d->who_);
  // The saved accounts, the Google sign-in's end, the organisations, and the reachability that
  // an account switch keeps shown for its first seconds.
  d->hookAccounts();
  d->Model->update = [weak = std::weak_ptr<Daemon>(d)]() -> std::optional<screen::Update> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    if (auto offer = self->Update()) return *offer;
    return std::nullopt;
  };
  // 23. The diagnostics recorder and the first five sinks.
  d->Diag = diag::Recorder::New(d->Dir, self::DeviceIDOf(d->who_), set.diag_record);
  Sinks sinks;
  sinks.log = foldedLog(
      [logger](std::string_view line) {
        if (line.starts_with("! ")) {
          logger.Warnf("%s", line);
        } else {
          logger.Infof("%s", line);
        }
      },
      base::RealClock());
  sinks.view = d->view_->Emit();
  sinks.diag_host = d->Diag.HostSink();
  sinks.diag_choke = d->Diag.ChokeSink([weak](std::string_view id) {
    auto self = weak.lock();
    return self ? self->diagPeerName(std::string(id)) : std::string();
  });
  d->exchanger_ = std::make_shared<diagExchanger>();
  d->exchanger_->Attach(d);
  sinks.exchange = exchangeTrigger(d->exchanger_);
  // 24. The daemon's own fields.
  const StartingExit start = startingExit(set, opts.Proxy);
  d->Proxy = opts.Proxy;
  d->Cloud = {env->server_url, env->stun_url};
  d->LogPath = opts.LogPath;
  d->stop_ = opts.Stop;
  {
    std::lock_guard lk(d->proxy_mu_);
    d->exit_device_ = start.device;
    d->exit_on_ = start.on;
    d->exit_suspended_ = start.suspended;
    d->proxy_port_ = start.proxy_port;
    d->engine_off_ = !set.engine_on;
    d->kill_switch_ = set.kill_switch;
  }
  {
    std::lock_guard lk(d->offer_mu_);
    d->offer_exit_ = set.offer_exit;
    d->offer_rd_ = set.offer_remote_desktop;
    d->offer_sessions_ = set.offer_sessions;
    d->offer_files_ = set.offer_files;
  }
  if (d->LocalUI) {
    d->LocalUI->SetDiag(localapi::RecorderSource(d->Diag));
    d->Diag.OnSample([ui = std::weak_ptr<localapi::Server>(d->LocalUI)](std::string_view peer,
                                                                        const diag::Point& p) {
      if (auto s = ui.lock()) s->PushDiag(peer, p);
    });
    d->LocalUI->SetDiagProber(daemonProber(weak));
  }
  // 25, 26. The stream layer: doors, lanes, door-use counts, inbound streams, admission and the
  // target dialler with the file page's rule.
  d->lanes_ = proxy::NewLanes();
  d->uses_ = proxy::NewUses();
  d->uses_->SetOnChange([weak] {
    if (auto self = weak.lock()) self->Changed();
  });
  d->inbound_ = proxy::NewInbound();
  std::shared_ptr<proxy::Doors> doors = d->remoteDoors();
  d->Conns->Doors = doors;
  d->Conns->Lanes = d->lanes_;
  d->Conns->Uses = d->uses_;
  d->Conns->Inbound = d->inbound_;
  d->Conns->OfferOf = [weak](const proxy::Ask& ask) {
    auto self = weak.lock();
    return self ? self->offerOf(ask) : std::string();
  };
  d->Conns->Admit = [weak](const base::Context& c, const std::string& peer, const proxy::Ask& ask) {
    auto self = weak.lock();
    return self ? self->admits(c, peer, ask) : proxy::Admission{};
  };
  d->Conns->KnowsWhy = [weak](const std::string& peer) {
    auto self = weak.lock();
    return self && self->knowsWhy(peer);
  };
  d->Conns->OffersExit = [weak] {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lk(self->offer_mu_);
    return self->offer_exit_;
  };
  d->Conns->DialTarget = d->dialTarget();
  // 27. The control socket; without it the daemon runs on.
  d->serveControlSocket(*run_dir, announce);
  // 28. The door servers.
  d->door_user_ = set.local_user;
  d->door_announce_ = announce;
  d->door_socket_ = config::SocketPath(opts.ConfigDir).value_or(ipc::Path(*run_dir));
  d->startDoorServers();
  // 29. The front end that ran before an update.
  d->reopenAfterUpdate();
  // 30. The status model on the web API, the last three sinks and the fan-out.
  if (d->LocalUI) {
    d->LocalUI->Attach(d->Model);
    sinks.ui = [ui = d->LocalUI](const event::Event&) { ui->Changed(); };
  }
  sinks.watch = [watch = d->watch_](const event::Event&) { watch->Fire(); };
  sinks.directory = invalidateOnEnd(d->Directory);
  const std::vector<event::Emit> present = sinks.Present();
  d->sinks_ = present.size();
  d->Events = event::Fanout(present);
  events->store(std::make_shared<const event::Emit>(d->Events));
  // 31. The escapes and the exit route table, and what an earlier run left in the tables.
  d->buildExitRouting();
  d->ownLeftRouting();
  // 32.
  logger.Infof("registered as device %s (%s)", signed_in->device_id, d->device_type_);
  d->printDirectory(ctx);
  // 33. The signaling session.
  d->makeSession(ctx);
  if (d->Session) {
    d->Session->OnRelease = [weak](std::string_view payload) {
      if (auto self = weak.lock()) self->onRelease(payload);
    };
  }
  // 34. The connect options.
  d->fillConnectOptions(*env, opts);
  d->ask_peer_to_dial_ = env->ask_peer_to_dial;
  d->narrow_ice_ = env->narrow_ice;
  d->dnsprobe_->setOut([logger = d->logger_](const std::string& line) { logger.Infof("%s", line); });
  d->Connect.InterfacesInUse = [weak = std::weak_ptr<Daemon>(d)] {
    auto self = weak.lock();
    return self ? self->interfacesInUse() : std::vector<std::string>{};
  };
  return d;
}

}  // namespace vantrel::app
