// The lifecycle endpoints: quitting from the interface, the takeover handshake a newer launch
// of the daemon uses to make this one exit, the self-update and the update check. The work
// itself is the process host's (the Shutdown, Update and CheckUpdate options); an endpoint
// whose operation the host left out answers 501.
//
// The stop operations only raise the process's stop signal and return. The answer of the
// request that asked is already made by then, and the listener's graceful shutdown lets a
// request in progress finish and send it.
#include <openssl/crypto.h>

#include <atomic>

#include "server/server.h"

namespace qm::server {

namespace {

// One self-update at a time in the process: a second one would race the first on the
// renames of the installed build.
std::atomic<bool>& UpdateRunning() {
  static std::atomic<bool> running{false};
  return running;
}

// Whether the request carries the instance token. Compared in constant time: the endpoint is
// reachable by every local process, and the token is what keeps them from stopping this one.
bool InstanceTokenMatches(const Request& r, const std::string& token) {
  if (token.empty() || !r.header.Has("X-Quillmoor-Instance")) return false;
  std::string given = r.header.Get("X-Quillmoor-Instance");
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

void Server::handleQuit(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!opts_.Shutdown) return WriteErr(w, 501, "this build cannot stop itself");
  log_.Info("quit requested from the interface");
  WriteJSON(w, 200, json::Json{{"ok", true}});
  opts_.Shutdown();
}

void Server::handleShutdown(Request& r, Response& w) const {
  // The checks keep this order: method, loopback peer, instance token, hook.
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!LoopbackPeer(r.remote_addr)) {
    return WriteErr(w, 403, "the takeover handshake is local only");
  }
  if (!InstanceTokenMatches(r, opts_.InstanceToken)) {
    return WriteErr(w, 403, "wrong instance token");
  }
  if (!opts_.Shutdown) return WriteErr(w, 501, "this build cannot be asked to exit");
  log_.Info("a newer launch asked this daemon to exit; making way");
  // The newer launch dials the radio as soon as it hears back: the link is let go first (any
  // transmit key dropped, the port or network session closed).
  if (sess_ != nullptr) sess_->SetLinkEnabled(false);
  WriteJSON(w, 200, json::Json{{"ok", true}});
  opts_.Shutdown();
}

void Server::handleUpdate(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!opts_.Update) return WriteErr(w, 501, "this build updates by git, not by download");
  std::atomic<bool>& running = UpdateRunning();
  if (running.exchange(true)) return WriteErr(w, 429, "an update is already running");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{running};
  if (Status st = opts_.Update(); !st) return WriteErr(w, 502, st.error().message());
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

void Server::handleUpdateCheck(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!opts_.CheckUpdate) return WriteErr(w, 501, "this build does not self-update");
  auto found = opts_.CheckUpdate();
  if (!found) {
    return WriteErr(w, 502, "could not reach the update site: " + found.error().message());
  }
  json::OrderedJson j;
  j["available"] = !found->version.empty();
  j["version"] = found->version;
  j["date"] = found->date;
  WriteJSON(w, 200, j);
}

}  // namespace qm::server
