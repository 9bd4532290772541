// The log-service endpoints: "/api/lotw/sync", "/api/lotw/upload" and "/api/log/pull". Each
// runs the operation at once, blocking its request until it ends; the request body is not
// read.
#include "base/json.h"
#include "server/history.h"
#include "server/http.h"
#include "server/pusher.h"
#include "server/server.h"

namespace qm::server {

void Server::handleLotwSync(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  auto got = LotwSyncStore(store_, log_);
  if (!got) return WriteErr(w, 502, got.error().message());
  WriteJSON(w, 200, json::OrderedJson{{"confirmed", got->Matched}, {"reported", got->Total}});
}

void Server::handleLotwUpload(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  auto got = LotwUploadOnce(store_, log_);
  if (!got) return WriteErr(w, 502, got.error().message());
  WriteJSON(w, 200, json::OrderedJson{{"pending", got->Pending}, {"sent", got->Sent}});
}

void Server::handleHistoryPull(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  auto got = PullHistory(store_, log_);
  if (!got) return WriteErr(w, 502, got.error().message());
  WriteJSON(w, 200, json::OrderedJson(*got));
}

}  // namespace qm::server
