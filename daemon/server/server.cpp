/*
 * Builds the daemon's HTTP handler. NewServer copies the options into a Server held by a
 * shared_ptr, and Handler maps each API path to one member handler through an exact-match router,
 * with the web client's files served for every other path. Before any lookup, a request whose path
 * is not in canonical form gets a 301 to the cleaned path. The router is wrapped by requireAuth
 * and then guard, and every answer leaves with two headers that forbid type sniffing and framing.
 * RoutePaths lists the same paths that Handler registers.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/text.h"
#include "health/health.h"
#include "state/snapshot.h"

namespace qm::server {

// Held in a std::function that code can reassign; by default it asks sndcard for the devices.
std::function<Result<std::vector<sndcard::Device>>()> AudioDevices = [] {
  return sndcard::Devices();
};

std::shared_ptr<Server> NewServer(state::Session* sess, FileTree assets, Options opts) {
  // Created straight into a shared_ptr, which the shared_from_this call in Handler requires.
  std::shared_ptr<Server> s(new Server());
  s->sess_ = sess;
  s->assets_ = std::move(assets);
  s->log_ = opts.Logger ? *opts.Logger : log::Default();
  s->store_ = opts.Store;
  s->auth_ = opts.Auth;
  s->remote_ = opts.Remote;
  s->version_ = opts.Version;
  // Moved in last, after the fields above were copied from it; moving earlier would leave them
  // reading a moved-from Options.
  s->opts_ = std::move(opts);
  return s;
}

bool LoopbackPeer(std::string_view remote) {
  auto hp = text::SplitHostPort(remote);
  if (!hp) return false;
  std::string host = hp->host;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is its first
  // octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Built once on first call; the same 44 paths, in the same order, that Handler registers.
const std::vector<std::string_view>& RoutePaths() {
  static const std::vector<std::string_view> kPaths = {
      "/api/health",      "/api/integrations",   "/api/trainer",      "/api/shutdown",
      "/api/update",      "/api/update/check",   "/api/quit",         "/api/state",
      "/api/ws",          "/api/config",         "/api/ports",        "/api/scan",
      "/api/test",        "/api/probe",          "/api/auth",         "/api/login",
      "/api/logout",      "/api/password",       "/api/server",       "/api/remote",
      "/api/remote/cert", "/api/quillname",      "/api/spectate",     "/api/files",
      "/api/log",         "/api/log.adi",        "/api/log.cbr",      "/api/log/import",
      "/api/lookup",      "/api/lotw/sync",      "/api/lotw/upload",  "/api/log/pull",
      "/api/pota/spots",  "/api/reporter/heard", "/api/reporter/map", "/api/pota/spot",
      "/api/backup",      "/api/restore",        "/api/radio-report", "/api/profiles",
      "/api/diagnostics", "/api/version",        "/api/meters",       "/api/audio-devices",
  };
  return kPaths;
}

namespace {

// The path as the router wants it: rooted, dot segments and doubled slashes resolved, a
// trailing slash kept.
std::string RouterCleanPath(std::string_view p) {
  // An empty path becomes "/", and a relative one gets a leading slash before cleaning.
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = text::CleanPath(rooted);
  // Cleaning drops a trailing slash, so it is put back: "/api/state/" then equals the request
  // path, is not redirected, and goes on to exact matching.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// A path as it may stand in a URL: every byte outside the characters a path may hold is
// percent-escaped.
std::string EscapePath(std::string_view p) {
  // Unreserved and sub-delimiter characters plus ':', '@' and '/' pass through; anything else, a
  // space for instance, is escaped.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Two upper-case hex digits per byte: a space becomes "%20", byte 0xE9 becomes "%E9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Escapes the five characters that matter in HTML text and attribute values, for the link in the
// redirect body.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Exact paths and one catch-all.
class Router {
 public:
  // emplace leaves an existing entry alone, so registering a path twice keeps the first handler.
  void Handle(std::string_view path, HandlerFunc h) { routes_.emplace(std::string(path), h); }
  void Fallback(HandlerFunc h) { fallback_ = std::move(h); }

  void operator()(Request& r, Response& w) const {
    // The asterisk form and CONNECT targets are not paths, so they skip cleaning and the redirect.
    if (r.path != "*" && r.method != "CONNECT") {
      std::string clean = RouterCleanPath(r.path);
      // Any path that cleaning changes is redirected, so lookups only ever see canonical paths:
      // "/api//state" gets a 301 to "/api/state".
      if (clean != r.path) {
        // Same resource, canonical name: send the browser there.
        std::string location = EscapePath(clean);
        // The query is carried over unaltered.
        if (!r.raw_query.empty()) location += "?" + r.raw_query;
        w.status = 301;
        w.header.Set("Location", location);
        w.header.Set("Content-Type", "text/html; charset=utf-8");
        // A link body only for GET and HEAD; other methods get the redirect with an empty body.
        w.body = r.method == "GET" || r.method == "HEAD"
                     ? "<a href=\"" + HTMLEscape(location) + "\">Moved Permanently</a>.\n\n"
                     : "";
        return;
      }
    }
    // Exact lookup only: "/api/log/x" is not registered and goes to the fallback.
    if (auto it = routes_.find(r.path); it != routes_.end()) return it->second(r, w);
    fallback_(r, w);
  }

 private:
  std::map<std::string, HandlerFunc, std::less<>> routes_;
  HandlerFunc fallback_;
};

}  // namespace

HandlerFunc Server::Handler() const {
  // Every bound handler holds this pointer, so the Server lives as long as the returned handler.
  auto self = shared_from_this();
  auto router = std::make_shared<Router>();
  auto bind = [&](void (Server::*m)(Request&, Response&) const) -> HandlerFunc {
    return [self, m](Request& r, Response& w) { ((*self).*m)(r, w); };
  };
  // Every path of the table, in its order; none of them falls through to the web client.
  router->Handle("/api/health", bind(&Server::handleHealth));
  router->Handle("/api/integrations", bind(&Server::handleIntegrations));
  router->Handle("/api/trainer", bind(&Server::handleTrainer));
  router->Handle("/api/shutdown", bind(&Server::handleShutdown));
  router->Handle("/api/update", bind(&Server::handleUpdate));
  router->Handle("/api/update/check", bind(&Server::handleUpdateCheck));
  router->Handle("/api/quit", bind(&Server::handleQuit));
  router->Handle("/api/state", bind(&Server::handleState));
  router->Handle("/api/ws", bind(&Server::handleWS));
  router->Handle("/api/config", bind(&Server::handleConfig));
  router->Handle("/api/ports", bind(&Server::handlePorts));
  router->Handle("/api/scan", bind(&Server::handleScan));
  router->Handle("/api/test", bind(&Server::handleTest));
  router->Handle("/api/probe", bind(&Server::handleProbe));
  router->Handle("/api/auth", bind(&Server::handleAuthStatus));
  router->Handle("/api/login", bind(&Server::handleLogin));
  router->Handle("/api/logout", bind(&Server::handleLogout));
  router->Handle("/api/password", bind(&Server::handlePassword));
  router->Handle("/api/server", bind(&Server::handleServerConfig));
  router->Handle("/api/remote", bind(&Server::handleRemoteStatus));
  router->Handle("/api/remote/cert", bind(&Server::handleIssueCert));
  router->Handle("/api/quillname", bind(&Server::handleQuillName));
  router->Handle("/api/spectate", bind(&Server::handleSpectate));
  router->Handle("/api/files", bind(&Server::handleBrowse));
  router->Handle("/api/log", bind(&Server::handleLog));
  router->Handle("/api/log.adi", bind(&Server::handleLogExport));
  router->Handle("/api/log.cbr", bind(&Server::handleLogCabrillo));
  router->Handle("/api/log/import", bind(&Server::handleLogImport));
  router->Handle("/api/lookup", bind(&Server::handleLookup));
  router->Handle("/api/lotw/sync", bind(&Server::handleLotwSync));
  router->Handle("/api/lotw/upload", bind(&Server::handleLotwUpload));
  router->Handle("/api/log/pull", bind(&Server::handleHistoryPull));
  router->Handle("/api/pota/spots", bind(&Server::handlePOTASpots));
  router->Handle("/api/reporter/heard", bind(&Server::handleReporterHeard));
  router->Handle("/api/reporter/map", bind(&Server::handleReporterMap));
  router->Handle("/api/pota/spot", bind(&Server::handlePOTASelfSpot));
  router->Handle("/api/backup", bind(&Server::handleBackup));
  router->Handle("/api/restore", bind(&Server::handleRestore));
  router->Handle("/api/radio-report", bind(&Server::handleRadioReport));
  router->Handle("/api/profiles", bind(&Server::handleProfiles));
  router->Handle("/api/diagnostics", bind(&Server::handleDiagnostics));
  router->Handle("/api/version", bind(&Server::handleVersion));
  router->Handle("/api/meters", bind(&Server::handleMeters));
  router->Handle("/api/audio-devices", bind(&Server::handleAudioDevices));
  router->Fallback(bind(&Server::SPAHandler));

  HandlerFunc routed = [router](Request& r, Response& w) { (*router)(r, w); };
  // requireAuth wraps the router and guard wraps both, so guard sees each request first.
  HandlerFunc chain = guard(requireAuth(std::move(routed)));
  // Every answer, refusals included: browsers must not guess a type other than the one given,
  // and no other site may show these pages in a frame, where clicks meant for it could key the
  // transmitter.
  return [chain = std::move(chain)](Request& r, Response& w) {
    // The headers are set after the chain returns, so answers from guard and requireAuth get them
    // too.
    chain(r, w);
    w.header.Set("X-Content-Type-Options", "nosniff");
    w.header.Set("X-Frame-Options", "DENY");
  };
}

void Server::handleHealth(Request&, Response& w) const {
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

void Server::handleVersion(Request&, Response& w) const {
  WriteJSON(w, 200, json::Json{{"version", version_}});
}

void Server::handleIntegrations(Request&, Response& w) const {
  json::OrderedJson j;
  j["integrations"] = json::OrderedJson::array();
  // One entry per status in the health snapshot; an empty snapshot gives an empty array.
  for (const health::Status& s : health::Snapshot()) j["integrations"].push_back(s);
  WriteJSON(w, 200, j);
}

void Server::handleAudioDevices(Request&, Response& w) const {
  json::OrderedJson j;
  j["devices"] = json::OrderedJson::array();
  // A failed listing still answers 200, with an empty devices array and the error text.
  auto devices = AudioDevices();
  if (devices) {
    for (const sndcard::Device& d : *devices) {
      json::OrderedJson dj;
      dj["name"] = d.Name;
      dj["input"] = d.Input;
      j["devices"].push_back(std::move(dj));
    }
  } else {
    j["error"] = devices.error().message();
  }
  WriteJSON(w, 200, j);
}

void Server::handleMeters(Request&, Response& w) const { WriteJSON(w, 200, sess_->MeterDebug()); }

void Server::handleState(Request&, Response& w) const {
  WriteRawJSON(w, 200, state::EncodeState(sess_->Snapshot()));
}

bool Server::serveFile(const Request& r, Response& w, std::string_view name) const {
  auto entry = assets_.Stat(name);
  // false for a missing name or a folder lets SPAHandler move on to its next candidate.
  if (!entry || entry->dir) return false;
  // Content-hashed assets never change under their name; everything else (pages, payloads,
  // the manifest, the service worker) must be revalidated on every load.
  w.header.Set("Cache-Control", name.starts_with("_next/static/")
                                    ? "public, max-age=31536000, immutable"
                                    : "no-cache");
  ServeContent(r, w, name, entry->data);
  return true;
}

void Server::SPAHandler(Request& r, Response& w) const {
  if (r.method != "GET" && r.method != "HEAD") return WritePlain(w, 405, "method not allowed");
  // The leading slash keeps ".." from climbing above the asset root: "../x" cleans to "/x".
  std::string name = text::CleanPath("/" + r.path);
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  // "/" cleans to "/", which the erase leaves empty, so the root serves index.html.
  if (name.empty() || name == ".") name = "index.html";
  // For "settings" this tries settings, settings.html, settings/index.html, then index.html, so
  // any unknown page path gets the client's index.
  for (const std::string& candidate :
       {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    if (serveFile(r, w, candidate)) return;
  }
  // Reached only when even index.html was not served; with no index.html at all the binary carries
  // no client, hence 503.
  if (!assets_.Stat("index.html")) {
    w.status = 503;
    w.header.Set("Content-Type", "text/plain; charset=utf-8");
    w.body =
        "Quillmoor: no frontend embedded in this binary.\n"
        "Build the web client (web/) from the root of the source tree, then build the daemon "
        "again.\n";
    return;
  }
  WritePlain(w, 404, "404 page not found");
}

}  // namespace qm::server
