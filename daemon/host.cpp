#include "host.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "audiorecord.h"
#include "base/chan.h"
#include "base/process.h"
#include "base/text.h"
#include "buildinfo.h"
#include "configlock.h"
#include "diagmodes.h"
#include "fcc/fcc.h"
#include "icom/hooks.h"
#include "icom/packet.h"
#include "icom/probe.h"
#include "instance.h"
#include "link/link.h"
#include "logfile.h"
#include "pota/pota.h"
#include "pota/spotcache.h"
#include "quillname_glue.h"
#include "radiomodes.h"
#include "rigadapter.h"
#include "rigctld/server.h"
#include "selfupdate.h"
#include "server/ft8commands.h"
#include "server/pusher.h"
#include "tailscale.h"
#include "tls.h"
#include "update/update.h"
#include "webserver.h"

namespace qm::daemon {

namespace {

using namespace std::chrono_literals;

constexpr Duration kWebShutdown = 2s;
constexpr Duration kSessionGrace = 3s;

// The interrupt and termination signals are taken by a watcher task rather than a handler, so
// they are blocked in every thread; this must happen before the first thread starts.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The process's stop signal: raised by an interrupt or termination signal or by Stop(); the
// second and later raises change nothing.
class StopSignal {
 public:
  StopSignal() {
    watcher_ = std::jthread([this](std::stop_token st) {
      sigset_t set = StopSignals();
      timespec tick{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &tick) > 0) Stop();
      }
    });
  }
  // Releasing ends the watcher. The signals stay blocked: a second interrupt while the store
  // closes must not cut the process short.
  ~StopSignal() { Release(); }

  void Release() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    src_.request_stop();
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }

  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::jthread watcher_;
};

// "0x0680" → 0x0680: one leading "0x" and then one leading "0X" are removed, and the rest must
// be hexadecimal digits that fit 16 bits.
Result<uint16_t> ParseTxIdent(std::string_view given) {
  std::string_view s = given;
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.starts_with("0X")) s.remove_prefix(2);
  auto bad = [&] {
    return Fail(
        fmt::format("invalid -tx-ident {}: want a hex value such as 0x0680", text::Quote(given)));
  };
  if (s.empty()) return bad();
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return bad();
    }
    v = v * 16 + static_cast<uint32_t>(d);
    if (v > 0xFFFF) return bad();
  }
  return static_cast<uint16_t>(v);
}

Status LanDisconnect(const Options& o) {
  std::fputs(fmt::format("Clearing any open session on {}...\n", o.lan_disconnect).c_str(), stdout);
  std::fflush(stdout);
  std::string user, pass;
  if (auto creds = ResolveLANCredentials(o.lan_user, o.lan_pass)) {
    user = creds->user;
    pass = creds->pass;
  }
  QM_RETURN_IF_ERROR(icom::ForceDisconnectAuth(o.lan_disconnect, user, pass, 8s));
  std::fputs("  Disconnect sent. The radio should accept a new connection now.\n", stdout);
  std::fflush(stdout);
  return Ok();
}

// The configuration's lock. After an older instance agreed to make way it still runs its
// stop sequence (the web server, the session, the store) before it lets go: the lock is then
// waited for, within a bound, instead of refused at once.
Result<ConfigLock> AcquireConfigLock(const std::string& db_path, bool took_over) {
  constexpr Duration kReleaseWait = 10s;
  auto until = std::chrono::steady_clock::now() + kReleaseWait;
  for (;;) {
    auto lock = ConfigLock::Acquire(db_path);
    if (lock || !took_over || !Is(lock.error(), ErrConfigInUse) ||
        std::chrono::steady_clock::now() >= until) {
      return lock;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> HostNames(std::string_view hostname) {
  std::vector<std::string> out;
  for (const std::string& part : text::Split(hostname, ",")) {
    std::string_view name = text::TrimSpace(part);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

// The command line as given, without the program name: a self-update starts the new build
// with it.
std::vector<std::string>& CommandLine() {
  static std::vector<std::string> args;
  return args;
}

// Everything the running process holds, taken down in one place whatever the way out.
struct Host {
  explicit Host(const Options& o) : opts(o) {}

  // The start sequence, step by step in its order. A step that fails ends the start; what
  // was set up so far is taken down by Teardown.
  Status Start(std::span<const server::EmbeddedFile> bundle);
  // The stop sequence; gives the process's result.
  Status Stop();
  // Closes what is left in a safe order. False when the session's task could not be ended:
  // what it uses must then stay open, and the process ends without closing it.
  bool Teardown();

  void startLogging();
  void warnDevelopmentMode();
  Status overrideTxIdent();
  void installRadioLogHooks();
  // Runs the one-shot mode asked for, if any; `one_shot` says whether one ran.
  Status runOneShot();
  // Asks an older instance to make way; true when it agreed.
  bool takeOver();
  Status openStation();
  Status startRecording();
  // Runs the test tone or the radio report when one is asked for; `one_shot` says whether.
  Status runSessionOneShot();
  void writeInstanceNote();
  // Looks for a newer build at once and then daily, until the stop.
  void startUpdateCheck();
  // Finishes the recording and says how it went.
  void finishRecording();
  Status checkRemoteAccessOption();
  void createSession();
  void startSession();
  Result<store::ServerConfig> serverConfig();
  Status startWebServer(const store::ServerConfig& scfg,
                        std::span<const server::EmbeddedFile> bundle);
  // The rigctld bridge on the configured port; a failure is only logged.
  void startBridge(const store::ServerConfig& scfg);
  // The listening line, the banner and the browser.
  void announce(const store::ServerConfig& scfg);

  const Options& opts;
  log::Logger logger;
  LogFile logfile;
  std::unique_ptr<StopSignal> stop;
  bool one_shot = false;  // a one-shot mode ran: the process ends with its result

  ConfigLock config_lock;  // held from before the store opens until the process ends
  bool took_over = false;  // an older instance agreed to make way at start-up
  std::unique_ptr<store::Store> db;
  std::unique_ptr<auth::StoreAdapter<store::Store>> adapter;
  std::shared_ptr<auth::Auth> access;
  store::RadioConfig in_hand;  // the radio configuration the process starts from
  std::unique_ptr<state::Session> sess;
  Chan<Status> result{1};
  std::jthread session_task;
  bool session_done = false;
  // The stop sequence has already given the session its grace; it is not given twice.
  bool session_waited = false;
  std::unique_ptr<rigctld::Server> bridge;
  std::unique_ptr<WebServer> ws;
  // The log services' tasks; they use the store, so they end before it closes.
  std::unique_ptr<server::BackgroundTasks> lotw_sync;
  std::unique_ptr<server::BackgroundTasks> uploads;
  // The receive-audio recording; its tap is installed in the session, so it outlives it.
  std::unique_ptr<WAVRecorder> recorder;
  std::jthread update_task;     // the daily update check; uses the session
  std::string token;            // the instance token; made before the web server starts
  std::string instance_path;    // the note this process wrote; empty when it wrote none
  std::jthread quillname_task;  // uses ws and db: ended before either
};

Status Host::Start(std::span<const server::EmbeddedFile> bundle) {
  // The options were parsed by the caller.
  link::MockDialect = opts.mock_radio;
  QM_RETURN_IF_ERROR(link::SetMockFT8(opts.mock_ft8));
  if (!opts.mock_services.empty()) QM_RETURN_IF_ERROR(MockServicesAt(opts.mock_services));
  startLogging();
  warnDevelopmentMode();
  QM_RETURN_IF_ERROR(overrideTxIdent());
  installRadioLogHooks();
  QM_RETURN_IF_ERROR(runOneShot());
  if (one_shot) return Ok();
  if (!opts.civ_addr.empty()) QM_RETURN_IF_ERROR(ParseCIVAddr(opts.civ_addr));
  // An older instance lets go of the settings and the radio before this one claims them.
  took_over = takeOver();
  QM_RETURN_IF_ERROR(openStation());
  QM_RETURN_IF_ERROR(checkRemoteAccessOption());
  createSession();
  QM_RETURN_IF_ERROR(startRecording());
  startSession();
  QM_RETURN_IF_ERROR(runSessionOneShot());
  if (one_shot) return Ok();
  QM_ASSIGN_OR_RETURN(store::ServerConfig scfg, serverConfig());
  // The log services' background tasks: the daily LoTW sync first, then the uploads.
  lotw_sync = server::StartLotwAutoSync(db.get(), logger);
  uploads = server::StartQSLPush(db.get(), logger);
  startUpdateCheck();
  // Built before the web server, whose settings hook moves it to a new port.
  bridge = rigctld::New(std::make_shared<SessionRadio>(*sess), logger);
  QM_RETURN_IF_ERROR(startWebServer(scfg, bundle));
  // Keeps the naming service's addresses and certificate fresh while they are in use.
  quillname_task = std::jthread([this](std::stop_token st) {
    MaintainQuillName(db.get(), logger, *ws, ProcessQuillNameEnv(), SystemClock(), st);
  });
  startBridge(scfg);
  writeInstanceNote();
  announce(scfg);
  return Ok();
}

void Host::startLogging() {
  logfile = OpenLogFile();
  logger = NewProcessLogger(logfile, opts.verbose);
  log::SetDefault(logger);
  logger.Info("quillmoor starting", "version", Version());
  if (logfile.file) SetUpCrashLog(logfile.folder, logger);
  stop = std::make_unique<StopSignal>();
}

void Host::warnDevelopmentMode() {
  // The switch drops protections a browser relies on against other web pages reaching the
  // daemon; running with it by mistake must not go unnoticed.
  if (opts.dev) {
    logger.Warn(
        "development mode: the host guard and the JSON content-type rule are off; do not use "
        "it on a network");
  }
}

Status Host::overrideTxIdent() {
  if (opts.tx_ident.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(uint16_t ident, ParseTxIdent(opts.tx_ident));
  icom::TXAudioIdent.store(ident);
  logger.Warn("transmit audio ident overridden", "value", fmt::format("0x{:04x}", ident));
  return Ok();
}

void Host::installRadioLogHooks() {
  // The network radio's trace lines go straight to the terminal, never to the log file.
  icom::Log.Set([l = logger](std::string_view line) { l.Info("icom: " + std::string(line)); });
  if (opts.verbose) {
    icom::Trace.Set([](std::string_view line) {
      std::string out = "  trace: " + std::string(line) + "\n";
      std::fwrite(out.data(), 1, out.size(), stderr);
    });
  }
}

Status Host::runOneShot() {
  std::ostream& out = std::cout;
  one_shot = true;
  if (opts.list_ports) return PrintPorts(out);
  if (opts.probe) return ProbePorts(out, opts.port, opts.baud);
  if (!opts.lan_probe.empty()) return ProbeLAN(out, opts.lan_probe);
  if (!opts.lan_scan.empty()) return ScanLAN(out, opts.lan_scan);
  if (!opts.lan_login.empty()) return LoginLAN(out, opts.lan_login, opts.lan_user, opts.lan_pass);
  if (!opts.lan_connect.empty()) {
    return ConnectLAN(out, opts.lan_connect, opts.lan_user, opts.lan_pass);
  }
  if (!opts.lan_disconnect.empty()) return LanDisconnect(opts);
  one_shot = false;
  return Ok();
}

Status Host::runSessionOneShot() {
  if (opts.tx_tone > 0) {
    one_shot = true;
    return RunTXTone(stop->token(), *sess, logger, opts.tx_tone);
  }
  if (!opts.radio_report.empty()) {
    one_shot = true;
    return RunRadioReport(stop->token(), *sess, in_hand, logger, opts.radio_report, std::cout);
  }
  return Ok();
}

bool Host::takeOver() {
  bool agreed = TakeOverInstance(InstancePath(), logger);
  if (auto exe = process::ExecutablePath()) TidyPrevious(logger, *exe);
  return agreed;
}

void Host::startUpdateCheck() {
  update_task = std::jthread([this](std::stop_token st) {
    constexpr Duration kEvery = 24h;
    do {
      auto found = update::Check(BuildStem(), "", update::ManifestClient(), st);
      if (!found) {
        if (!st.stop_requested()) logger.Debug("update check failed", "err", found.error());
      } else if (*found) {
        const update::Available& a = **found;
        sess->SetUpdate(state::UpdateInfo{.Version = a.Version, .Date = a.Date, .Page = a.Page});
        logger.Info("a newer build is available", "version", a.Version, "date", a.Date);
      }
    } while (SystemClock().SleepFor(kEvery, st));
  });
}

Status Host::startRecording() {
  if (opts.record_audio.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(recorder, WAVRecorder::Create(opts.record_audio, in_hand.AudioRate));
  WAVRecorder* rec = recorder.get();
  sess->RecordAudio(
      [rec](int rate, std::span<const int16_t> samples) { rec->Write(rate, samples); });
  logger.Info("recording received audio", "file", opts.record_audio);
  return Ok();
}

void Host::finishRecording() {
  if (!recorder) return;
  std::string early = recorder->EndedEarly();
  if (Status st = recorder->Close(); !st) {
    logger.Error("could not finish the recording", "err", st.error());
    return;
  }
  if (!early.empty()) logger.Warn("the recording stopped early", "reason", early);
  logger.Info("recording written", "file", opts.record_audio, "seconds", recorder->Seconds());
}

void Host::writeInstanceNote() {
  store::ServerConfig bound = ws->Config();
  instance_path = InstancePath();
  WriteInstance(instance_path, InstanceNote{.Listen = bound.Listen,
                                            .Scheme = bound.TLSMode.empty() ? "http" : "https",
                                            .Token = token,
                                            .Pid = static_cast<int64_t>(::getpid()),
                                            .Version = Version()});
}

Status Host::openStation() {
  std::optional<std::string> path = StorePath(opts.db, logger);
  if (!path) return Ok();  // no configuration folder: the process runs without a store
  // Claimed before the store opens, and so before anything dials the radio: a second process
  // on the same settings stops here.
  QM_ASSIGN_OR_RETURN(config_lock, AcquireConfigLock(*path, took_over));
  QM_ASSIGN_OR_RETURN(db, OpenStoreAt(*path, logger));
  adapter = std::make_unique<auth::StoreAdapter<store::Store>>(*db);
  auto a = auth::New(*adapter);
  if (!a) return Fail(Wrapf(a.error(), "could not load authentication"));
  access = *a;
  return Ok();
}

Status Host::checkRemoteAccessOption() {
  if (!opts.hostname.empty() && !AuthEnabled(access)) return Fail(std::string(ErrHostnameFlag));
  if (AuthEnabled(access)) logger.Info("authentication is enabled");
  return Ok();
}

void Host::createSession() {
  FlagOverrides flags = FlagOverridesFrom(opts);
  in_hand = ConfigInHand(db.get(), flags, logger);
  if (!in_hand.Configured()) {
    logger.Debug("no radio configured; the banner tells the operator what to do");
  }
  state::DialFunc dial =
      NewDial(in_hand, db.get(), flags, [](const store::RadioConfig& c, std::stop_token stop) {
        return link::Open(c, std::move(stop));
      });
  sess =
      state::NewSession(nullptr, SessionConfig(in_hand, opts, db.get(), std::move(dial), logger));
  if (opts.no_tx) {
    logger.Info("transmit is hard-disabled by -no-tx");
  } else if (in_hand.AllowTX) {
    logger.Warn("transmit is ENABLED; this daemon can key the radio");
  }
}

void Host::startSession() {
  // The session's end stops the process.
  session_task = std::jthread([this] {
    Status r = sess->Run(stop->token());
    stop->Stop();
    result.TrySend(std::move(r));
  });
}

Result<store::ServerConfig> Host::serverConfig() {
  store::ServerConfig scfg = store::DefaultServerConfig();
  if (db) {
    if (auto loaded = db->LoadServerConfig()) {
      scfg = *loaded;
    } else {
      logger.Warn("could not read saved server settings", "err", loaded.error());
    }
  }
  QM_ASSIGN_OR_RETURN(scfg, ApplyServerOptions(scfg, opts));
  if (!scfg.Hostname.empty() && !AuthEnabled(access)) {
    return Fail(std::string(ErrHostnameStored));
  }
  return scfg;
}

Status Host::startWebServer(const store::ServerConfig& scfg,
                            std::span<const server::EmbeddedFile> bundle) {
  // Each binding builds a new API server with options computed from the configuration it
  // binds.
  token = NewInstanceToken();
  server::FileTree assets = server::FileTree(bundle).Sub("dist");
  server::ServiceAddresses services;
  if (!opts.mock_services.empty()) {
    QM_ASSIGN_OR_RETURN(MockServices mock, MockServicesAt(opts.mock_services));
    services.QRZ = mock.QRZ;
    services.POTA = mock.POTA;
    services.Reporter = mock.Reporter;
    // One spot list for every binding, as the process's own is.
    services.POTASpots =
        std::make_shared<pota::SpotCache>([base = mock.POTA] { return pota::FetchSpots(base); });
  }
  ws = std::make_unique<WebServer>(
      logger, [this, assets, services](const store::ServerConfig& c) -> server::HandlerFunc {
        server::Options o;
        o.Services = services;
        o.Dev = opts.dev;
        o.Logger = logger;
        o.Store = db.get();
        o.Auth = access;
        o.LogPath = logfile.path;
        o.Version = Version();
        o.AllowedHosts = HostNames(c.Hostname);
        // Every name a certificate in the folder was issued for reaches this server.
        for (std::string& name : CertHostnames(CertDir(opts.db))) {
          o.AllowedHosts.push_back(std::move(name));
        }
        o.InstanceToken = token;
        o.FT8 = server::SessionFT8(sess.get());
        o.StateFor = [](std::string_view call) { return fcc::StateFor(call); };
        o.Shutdown = [s = stop.get()] { s->Stop(); };
        log::Logger ul = logger;
        o.Update = [ul] {
          return DoSelfUpdate(ul, ProcessSelfUpdateEnv(BuildStem(), CommandLine()));
        };
        o.CheckUpdate = []() -> Result<server::UpdateCheck> {
          QM_ASSIGN_OR_RETURN(auto found, update::Check(BuildStem()));
          if (!found) return server::UpdateCheck{};
          return server::UpdateCheck{.version = found->Version, .date = found->Date};
        };
        WebServer* w = ws.get();
        store::Store* st = db.get();
        log::Logger l = logger;
        o.Remote.ServerConfig = [w] { return w->Config(); };
        rigctld::Server* b = bridge.get();
        o.Remote.ApplyServerConfig = [w, b, st, l](const store::ServerConfig& next) {
          return ApplyServerConfig(*w, b, st, l, next);
        };
        o.Remote.URLs = [w] { return w->URLs(); };
        o.Remote.RemoteStatus = [] { return json::Json(ReadTailscaleStatus()); };
        o.Remote.IssueCert = [w, st, dir = CertDir(opts.db)] {
          return IssueTailscaleCert(*w, st, dir, TailscaleBinary());
        };
        o.Remote.QuillName = [w, st, l] {
          return EnrollQuillName(st, l, *w, ProcessQuillNameEnv());
        };
        return server::NewServer(sess.get(), assets, std::move(o))->Handler();
      });
  return ws->Start(scfg);
}

void Host::startBridge(const store::ServerConfig& scfg) {
  if (auto st = bridge->Listen(scfg.RigctldPort); !st) {
    logger.Warn("rigctld bridge did not start", "err", st.error());
  }
}

void Host::announce(const store::ServerConfig& scfg) {
  std::vector<std::string> urls = ws->URLs();
  std::string joined;
  for (const std::string& u : urls) joined += (joined.empty() ? "" : " ") + u;
  logger.Debug("listening", "listen", scfg.Listen, "urls", joined);
  if (!opts.quiet) {
    std::string text = Banner(urls, in_hand.Configured());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (opts.open == "yes" || (opts.open == "auto" && DesktopLaunch())) {
    if (auto st = OpenBrowser(SplitURLs(urls).local); !st) {
      logger.Debug("could not open a browser", "err", st.error());
    }
  }
}

Status Host::Stop() {
  logger.Info("shutting down, disconnecting from the radio");
  stop->Stop();
  // A request still running past the grace is cut off when the server is destroyed in
  // Teardown; the session's ending is what decides the exit status.
  if (ws) ws->Shutdown(kWebShutdown).IgnoreError();
  Status outcome = Ok();
  session_waited = true;
  if (auto r = result.Recv({}, kSessionGrace)) {
    session_done = true;
    if (!*r) {
      logger.Error("radio session ended", "err", r->error());
      outcome = *r;
    }
  } else {
    logger.Warn("radio session did not finish in time; exiting anyway");
  }
  logger.Info("disconnected");
  return outcome;
}

bool Host::Teardown() {
  if (stop) stop->Stop();
  // The note goes first: a launch that starts now finds nothing to ask.
  if (!instance_path.empty()) RemoveInstance(instance_path, token);
  if (quillname_task.joinable()) {
    quillname_task.request_stop();
    quillname_task.join();
  }
  // The web server first: closing it waits for every request still being handled, and those
  // use the session and the store.
  ws.reset();
  // Then the bridge, whose connections call the session: it unkeys and ends them all.
  bridge.reset();
  // The log services' tasks: a request or TQSL run in progress is cut short.
  uploads.reset();
  lotw_sync.reset();
  // The update check uses the session; a request in flight ends with the stop.
  if (update_task.joinable()) {
    update_task.request_stop();
    update_task.join();
  }
  if (session_task.joinable() && !session_done && !session_waited) {
    // A start-up that failed after the session started: give it the same grace.
    session_done = result.Recv({}, kSessionGrace).has_value();
  }
  // Finished even when the session's task cannot be ended: a write after the close is
  // ignored, and the recording is kept whole either way.
  finishRecording();
  if (session_task.joinable() && !session_done) return false;
  if (session_task.joinable()) session_task.join();
  sess.reset();
  if (stop) stop->Release();
  access.reset();
  adapter.reset();
  if (db) db->Close().IgnoreError();  // every writer has ended; the handle goes either way
  db.reset();
  return true;
}

}  // namespace

std::string Version() { return fmt::format("{}+{}", ReleaseNumber(), SourceRevision()); }

std::string BuildStem() { return ""; }

bool AuthEnabled(const std::shared_ptr<auth::Auth>& a) { return a && a->Enabled(); }

Status ApplyServerConfig(WebServer& ws, rigctld::Server* bridge, store::Store* db,
                         const log::Logger& logger, const store::ServerConfig& next) {
  if (db == nullptr) {
    return Fail(
        "web-server settings cannot be saved: this daemon is running without a settings "
        "database");
  }
  auto prev = db->LoadServerConfig();
  store::ServerConfig before = prev ? *prev : ws.Config();
  QM_RETURN_IF_ERROR(db->SaveServerConfig(next));
  auto restore = [db, before, logger, bridge] {
    if (auto s = db->SaveServerConfig(before); !s) {
      logger.Error("could not restore the saved server settings", "err", s.error());
    }
    if (bridge != nullptr) {
      if (auto s = bridge->Listen(before.RigctldPort); !s) {
        logger.Warn("rigctld bridge did not start", "err", s.error());
      }
    }
  };
  if (bridge != nullptr) {
    if (Status moved = bridge->Listen(next.RigctldPort); !moved) {
      restore();
      return moved;
    }
  }
  Status applied = ws.Reconfigure(next, /*force=*/false, restore);
  if (!applied) restore();
  return applied;
}

std::optional<std::string> StorePath(const std::string& given, const log::Logger& logger,
                                     const Getenv& getenv) {
  if (!given.empty()) return given;
  auto dir = UserConfigDir(getenv);
  if (!dir) {
    logger.Warn("no user config directory; running without saved presets", "err", dir.error());
    return std::nullopt;
  }
  auto folder = AppFolder(getenv);
  if (!folder) {
    logger.Warn("could not create the config directory; running without saved presets", "err",
                folder.error());
    return std::nullopt;
  }
  return *folder + "/quillmoor.db";
}

Result<std::unique_ptr<store::Store>> OpenStoreAt(const std::string& path,
                                                  const log::Logger& logger) {
  QM_ASSIGN_OR_RETURN(auto st, store::Open(path));
  logger.Debug("settings database", "path", path);
  return st;
}

Result<std::unique_ptr<store::Store>> OpenStore(const std::string& given, const log::Logger& logger,
                                                const Getenv& getenv) {
  std::optional<std::string> path = StorePath(given, logger, getenv);
  if (!path) return std::unique_ptr<store::Store>();
  return OpenStoreAt(*path, logger);
}

store::RadioConfig ConfigInHand(store::Store* db, const FlagOverrides& flags,
                                const log::Logger& logger, const Getenv& getenv) {
  store::RadioConfig rc = store::DefaultConfig();
  if (db != nullptr) {
    if (auto loaded = db->LoadConfig()) {
      rc = *loaded;
    } else {
      logger.Warn("stored configuration is unreadable, starting from defaults", "err",
                  loaded.error());
    }
  }
  return ApplyFlagOverrides(rc, flags, getenv);
}

state::DialFunc NewDial(store::RadioConfig in_hand, store::Store* db, FlagOverrides flags,
                        LinkOpener open, Getenv getenv) {
  return [in_hand = std::move(in_hand), db, flags = std::move(flags), open = std::move(open),
          getenv = std::move(getenv)](
             std::stop_token stop) -> Result<std::shared_ptr<transport::Transport>> {
    store::RadioConfig rc = in_hand;
    if (db != nullptr) {
      if (auto loaded = db->LoadConfig()) rc = ApplyFlagOverrides(*loaded, flags, getenv);
    }
    if (!rc.Configured()) return Fail(state::ErrNotConfigured);
    return open(rc, std::move(stop));
  };
}

state::Config SessionConfig(const store::RadioConfig& rc, const Options& opts, store::Store* db,
                            state::DialFunc dial, const log::Logger& logger) {
  state::Config c;
  c.RadioAddr = rc.CIVAddr != 0 ? rc.CIVAddr : 0xB6;
  c.Model = rc.Model;
  c.Baud = rc.Baud;
  c.Kind = state::KindFor(rc.Transport);
  c.Protocol = rc.CATProtocol;
  c.Configured = rc.Configured();
  c.TXAudio = state::TXAudioFor(rc, opts.no_tx);
  c.PracticeIn = rc.PracticeInDevice;
  c.Cluster = rc.Cluster;
  c.ClusterHost = rc.ClusterHost;
  c.Reporter = rc.Reporter;
  c.ReporterURL = rc.ReporterURL;
  c.RBN = rc.RBN;
  c.PSKReporter = rc.PSKReporter;
  c.Store = db;
  c.Dial = std::move(dial);
  c.AllowTX = rc.AllowTX;
  c.MyCall = rc.MyCall;
  c.MyGrid = rc.MyGrid;
  c.ForceNoTX = opts.no_tx;
  c.Logger = logger;
  if (!opts.mock_services.empty()) {
    // Refused at start-up when unusable; the session then never gets this far.
    if (auto mock = MockServicesAt(opts.mock_services)) {
      c.Reporting.PSKQueryBase = mock->PSKQuery;
      c.Reporting.PSKCollector = mock->PSKCollector;
      c.Reporting.SharingBase = mock->Reporter;
      c.Reporting.PSKFirstQuery = kMockPSKFirstQuery;
    }
  }
  return c;
}

Result<MockServices> MockServicesAt(std::string_view base) {
  constexpr std::string_view kScheme = "http://";
  auto bad = [&] {
    return Fail(
        fmt::format("-mock-services \"{}\": give http://127.0.0.1:PORT, a loopback address", base));
  };
  if (!base.starts_with(kScheme)) return bad();
  std::string_view hostport = base.substr(kScheme.size());
  while (hostport.ends_with('/')) hostport.remove_suffix(1);
  auto hp = text::SplitHostPort(hostport);
  if (!hp || hp->port.empty() || hp->port.find_first_not_of("0123456789") != std::string::npos) {
    return bad();
  }
  if (hp->host != "127.0.0.1" && hp->host != "localhost" && hp->host != "::1") return bad();
  const std::string root = std::string(kScheme) + std::string(hostport);
  return MockServices{
      .QRZ = root + "/qrz/xml/current/",
      .POTA = root + "/pota",
      .Reporter = root + "/reporter",
      .PSKQuery = root + "/psk",
      .PSKCollector = std::string(hostport),
  };
}

URLGroups SplitURLs(const std::vector<std::string>& urls) {
  URLGroups out;
  for (const std::string& u : urls) {
    if (u.find("localhost") != std::string::npos) {
      out.local = u;
    } else if (out.network.size() < 2) {
      out.network.push_back(u);
    }
  }
  if (out.local.empty()) out.local = urls.empty() ? "http://localhost" : urls.front();
  return out;
}

std::string Banner(const std::vector<std::string>& urls, bool configured) {
  URLGroups s = SplitURLs(urls);
  std::string out = "\n  Quillmoor\n\n";
  out += "  Open this on this computer:\n      " + s.local + "\n";
  if (!s.network.empty()) {
    out += "\n  Or from a phone or tablet on the same network:\n";
    for (const std::string& u : s.network) out += "      " + u + "\n";
  }
  out += "\n";
  out += configured ? "  Connecting to your radio..."
                    : "  No radio set up yet. The browser will walk you through it.";
  out += "\n\n  Leave this window open. Closing it stops Quillmoor.\n";
  return out;
}

bool DesktopLaunchPath(std::string_view exe) {
  return exe.find(".app/Contents/MacOS/") != std::string_view::npos;
}

bool DesktopLaunch() {
  auto exe = process::ExecutablePath();
  return exe && DesktopLaunchPath(*exe);
}

Status OpenBrowser(const std::string& url) { return process::StartDetached("xdg-open", {url}); }

Status Run(const Options& opts, std::span<const server::EmbeddedFile> bundle) {
  Host host(opts);
  Status outcome = host.Start(bundle);
  if (outcome && host.stop && !host.one_shot) {
    host.stop->Wait();
    outcome = host.Stop();
  }
  if (!host.Teardown()) {
    // The session's task is still running and may still use the store and the link: nothing
    // it uses is closed under it. The process ends here instead.
    if (!outcome) std::fprintf(stderr, "quillmoor: %s\n", outcome.error().message().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(outcome ? 0 : 1);
  }
  return outcome;
}

int Main(int argc, char** argv, std::span<const server::EmbeddedFile> bundle) {
  BlockStopSignals();
  CommandLine().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseOptions(argc, argv);
  if (parsed.exit_status) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exit_status;
  }
  Status st = Run(parsed.options, bundle);
  if (!st) {
    std::fprintf(stderr, "quillmoor: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace qm::daemon
