// The web API and the web client: the request chain (host guard, access gate, router), the
// route table, the serving of the embedded client and the small read-only endpoints.
//
// The process host builds one Server for every listen configuration it binds (NewServer) and
// serves Server::Handler on that listener. A Server is never changed after it is built, so
// handlers read it without a lock; the session and the store do their own locking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "server/assets.h"
#include "server/http.h"
#include "server/live.h"
#include "server/log.h"
#include "server/websocket.h"
#include "sndcard/sndcard.h"
#include "state/session.h"
#include "store/server_config.h"
#include "store/store.h"

namespace qm::pota {
class SpotCache;
}
namespace qm::qrz {
class Client;
}

namespace qm::server {

// Where the callbook, POTA and decode-sharing endpoints reach their services; each empty one
// means the service itself. Tests aim them at loopback servers.
struct ServiceAddresses {
  std::string QRZ;       // the callbook's XML address
  std::string POTA;      // the POTA service
  std::string Reporter;  // the decode-sharing service's built-in address
  // The POTA spot list; absent: the one list every server of the process shares.
  std::shared_ptr<pota::SpotCache> POTASpots;
};

// What an enrolment with the naming service gives: the configuration now in force and the host
// names it answers to.
struct QuillNameResult {
  store::ServerConfig config;
  std::vector<std::string> hosts;
};

// The process host's remote-access operations. Each may be empty; an endpoint that needs an
// empty one answers that the feature is unavailable (501).
struct RemoteHooks {
  // The web-server configuration in force.
  std::function<store::ServerConfig()> ServerConfig;
  // Saves, re-listens the rigctld bridge and rebinds the web server.
  std::function<Status(const store::ServerConfig&)> ApplyServerConfig;
  // The Tailscale client's state, as it goes to the browser.
  std::function<json::Json()> RemoteStatus;
  // Obtains a certificate and switches the server to it.
  std::function<Result<store::ServerConfig>()> IssueCert;
  // Enrols with the naming service.
  std::function<Result<QuillNameResult>()> QuillName;
  // The addresses at which the interface can be reached.
  std::function<std::vector<std::string>()> URLs;
};

// A newer release, as the on-demand update check reports it; both empty when there is none.
struct UpdateCheck {
  std::string version;
  std::string date;
};

struct Options {
  // Development switch: no host guard, no JSON-content rule, no WebSocket origin check.
  bool Dev = false;
  std::optional<log::Logger> Logger;  // the process's default logger when absent
  store::Store* Store = nullptr;      // absent when the process runs without a database
  std::shared_ptr<auth::Auth> Auth;   // absent without a database
  RemoteHooks Remote;
  std::string LogPath;  // the process log file; empty when there is none
  std::string Version;
  // Names the host guard accepts besides IP literals and "localhost"; one starting with "."
  // accepts every name below it.
  std::vector<std::string> AllowedHosts;
  // What a newer instance must present to be let in to "/api/shutdown".
  std::string InstanceToken;
  // Raises the process's stop signal.
  std::function<void()> Shutdown;
  // Performs a self-update; empty when this build cannot update itself.
  std::function<Status()> Update;
  // Looks for a newer release now.
  std::function<Result<UpdateCheck>()> CheckUpdate;
  // Puts a newly saved radio configuration into effect (a restore asks for a redial); the
  // radio session's own Reconfigure when empty.
  std::function<void(const store::RadioConfig&, bool redial)> Reconfigure;
  // The US state (two letters) a callsign is licensed in, or ""; the contact list shows it
  // as the place of contacts without a state of their own. None is derived when empty.
  std::function<std::string(std::string_view call)> StateFor;
  // The cryptographic random source for connection ids and spectator keys; the system's when
  // empty.
  auth::RandomSource Random;
  // The FT8 station's operations; absent while FT8 is not part of the build.
  std::shared_ptr<FT8Commands> FT8;
  // The folders the certificate file browser offers: the user's home folder and the
  // certificate folder; found from the environment when empty.
  std::string HomeDir;
  std::string CertDir;
  ServiceAddresses Services;
};

// Lists the sound devices for "/api/audio-devices"; replaceable so tests can make it fail.
extern std::function<Result<std::vector<sndcard::Device>>()> AudioDevices;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // The request handler: host guard, then access gate, then the router with the route table.
  HandlerFunc Handler() const;

  // The catch-all route: the web client's pages and assets.
  void SPAHandler(Request& r, Response& w) const;

 private:
  friend std::shared_ptr<Server> NewServer(state::Session* sess, FileTree assets, Options opts);
  Server() = default;

  // The pipeline's pieces, each wrapping the next handler.
  HandlerFunc guard(HandlerFunc next) const;
  HandlerFunc requireAuth(HandlerFunc next) const;

  // Whether the request's session cookie belongs to a live login.
  bool authed(const Request& r) const;
  // Whether spectator links are on and the request's "key" is the stored one.
  bool validSpectate(const Request& r) const;
  // The stored spectator token and whether links are on; ("", false) without a store.
  std::pair<std::string, bool> spectateState() const;

  // Serves the bundle file `name`; false when there is no such regular file.
  bool serveFile(const Request& r, Response& w, std::string_view name) const;

  // The live channel (ws.cpp) and spectator links (spectate.cpp).
  void handleWS(Request& r, Response& w) const;
  void handleSpectate(Request& r, Response& w) const;
  // Runs one command of the connection `holder`; the error goes back to its browser.
  Status apply(const std::string& holder, const Command& c) const;

  // Endpoints.
  void handleHealth(Request& r, Response& w) const;
  void handleVersion(Request& r, Response& w) const;
  void handleIntegrations(Request& r, Response& w) const;
  void handleAudioDevices(Request& r, Response& w) const;
  void handleState(Request& r, Response& w) const;
  void handleMeters(Request& r, Response& w) const;
  void handleTrainer(Request& r, Response& w) const;
  void handleAuthStatus(Request& r, Response& w) const;
  void handleLogin(Request& r, Response& w) const;
  void handleLogout(Request& r, Response& w) const;
  void handlePassword(Request& r, Response& w) const;

  // The contact log and its files (log.cpp).
  void handleLog(Request& r, Response& w) const;
  void handleLogExport(Request& r, Response& w) const;
  void handleLogCabrillo(Request& r, Response& w) const;
  void handleLogImport(Request& r, Response& w) const;
  // Backup and restore of the station's user data (backup.cpp).
  void handleBackup(Request& r, Response& w) const;
  void handleRestore(Request& r, Response& w) const;
  // The radio report download (report.cpp).
  void handleRadioReport(Request& r, Response& w) const;
  // LoTW sync and upload, and the history pull, run at once (services.cpp).
  void handleLotwSync(Request& r, Response& w) const;
  void handleLotwUpload(Request& r, Response& w) const;
  void handleHistoryPull(Request& r, Response& w) const;
  // Quitting, the takeover handshake, the self-update and the update check (lifecycle.cpp).
  void handleQuit(Request& r, Response& w) const;
  void handleShutdown(Request& r, Response& w) const;
  void handleUpdate(Request& r, Response& w) const;
  void handleUpdateCheck(Request& r, Response& w) const;
  // The diagnostics archive (diagnostics.cpp).
  void handleDiagnostics(Request& r, Response& w) const;

  // The callbook, POTA and decode-sharing relays (lookups.cpp).
  void handleLookup(Request& r, Response& w) const;
  void handlePOTASpots(Request& r, Response& w) const;
  void handlePOTASelfSpot(Request& r, Response& w) const;
  void handleReporterHeard(Request& r, Response& w) const;
  void handleReporterMap(Request& r, Response& w) const;
  // GETs the decode-sharing service's `path` (given the own call) and passes its JSON on.
  void proxyReporter(Response& w,
                     const std::function<std::string(const std::string& myCall)>& path) const;
  // The callbook client for the stored credentials, shared while they stay the same; none
  // without a store or without both a QRZ user name and password.
  std::shared_ptr<qrz::Client> qrzClient() const;
  pota::SpotCache& potaSpots() const;

  // Adds the contacts that the log does not hold yet (log.h, MergeQSOs). Needs a store.
  Result<MergeCounts> mergeQSOs(const std::vector<store::QSO>& qsos) const;
  // One row of the contact list: the contact's keys plus "place" when one is known.
  json::OrderedJson annotate(const store::QSO& q) const;

  // Remote-access settings and the certificate file browser (remote.cpp).
  void handleServerConfig(Request& r, Response& w) const;
  void handleRemoteStatus(Request& r, Response& w) const;
  void handleIssueCert(Request& r, Response& w) const;
  void handleQuillName(Request& r, Response& w) const;
  void handleBrowse(Request& r, Response& w) const;
  // Whether a password is set: remote access by name needs one.
  bool passwordSet() const;
  // The URL list for an answer: the hook's list, or null without the hook.
  json::OrderedJson urls() const;

  // Radio setup (setup.cpp).
  void handleConfig(Request& r, Response& w) const;
  void handlePorts(Request& r, Response& w) const;
  void handleScan(Request& r, Response& w) const;
  void handleProbe(Request& r, Response& w) const;
  void handleTest(Request& r, Response& w) const;
  void handleProfiles(Request& r, Response& w) const;
  // Puts a saved radio configuration into effect through the host's hook or the session.
  void applyConfig(const store::RadioConfig& rc, bool redial) const;
  // A request that may set what the daemon runs: from this computer, or behind a password.
  bool trustedPeer(const Request& r) const;

  // The saved radio profiles under "radio.profiles" (profiles.cpp). Loading never fails: a
  // missing or unreadable set reads as what could be read of it.
  std::map<std::string, store::RadioConfig> loadProfiles() const;
  // Writes the whole set.
  Status saveProfiles(const std::map<std::string, store::RadioConfig>& profiles) const;

  state::Session* sess_ = nullptr;  // every radio operation and the snapshot go through it
  FileTree assets_;                 // the client bundle's "dist" folder
  Options opts_;
  log::Logger log_;
  store::Store* store_ = nullptr;
  std::shared_ptr<auth::Auth> auth_;
  RemoteHooks remote_;
  std::string version_;
  // The open live-channel connections; has its own lock.
  std::shared_ptr<LiveHub> live_ = std::make_shared<LiveHub>();

  struct LiveConn;
  void runLive(const std::shared_ptr<LiveConn>& lc, std::shared_ptr<WebSocket> ws) const;
  void readCommands(const std::shared_ptr<LiveConn>& lc, WebSocket& ws, std::stop_token stop) const;
};

// Builds a server over the radio session (which must outlive it), the client files (the
// bundle's "dist" folder) and the host's options.
std::shared_ptr<Server> NewServer(state::Session* sess, FileTree assets, Options opts);

// Whether the host guard lets a Host value through: IP literals, "localhost", and the extra
// names (a leading "." makes a suffix).
bool HostAllowed(std::string_view host, const std::vector<std::string>& extra);
// A request that changes something: not GET, HEAD or OPTIONS, under "/api/".
bool IsMutating(const Request& r);
// A path that never needs a login.
bool IsPublicPath(std::string_view path);

// Whether a peer address ("127.0.0.1:5555", "[::1]:5555") is on the loopback network.
bool LoopbackPeer(std::string_view remote);

// Every API path of the route table, in its order.
const std::vector<std::string_view>& RoutePaths();

}  // namespace qm::server
