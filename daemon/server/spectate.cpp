// Spectator links: a shareable key that opens the read-only live paths without a login.
#include <openssl/crypto.h>

#include "base/json.h"
#include "server/server.h"

namespace qm::server {

namespace {

constexpr size_t kSpectateBodyCap = 4096;

}  // namespace

std::pair<std::string, bool> Server::spectateState() const {
  if (store_ == nullptr) return {"", false};
  auto token = store_->GetSetting("spectate.token", "");
  auto enabled = store_->GetSetting("spectate.enabled", "");
  if (!token || !enabled) return {"", false};
  return {*token, *enabled == "1"};
}

bool Server::validSpectate(const Request& r) const {
  std::string key = r.QueryValue("key");
  if (key.empty()) return false;
  auto [token, on] = spectateState();
  if (!on || token.empty() || token.size() != key.size()) return false;
  // Constant time, so the key cannot be guessed a character at a time from answer times.
  return CRYPTO_memcmp(token.data(), key.data(), key.size()) == 0;
}

void Server::handleSpectate(Request& r, Response& w) const {
  if (store_ == nullptr) return WriteErr(w, 501, "no database, so no sharing");
  auto answer = [&] {
    auto [token, on] = spectateState();
    json::OrderedJson j;
    j["enabled"] = on;
    j["path"] = token.empty() ? std::string() : "/spectate?key=" + token;
    WriteJSON(w, 200, j);
  };
  if (r.method == "GET") return answer();
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");

  auto body = r.ReadBody(kSpectateBodyCap);
  if (!body) return WriteErr(w, 400, "could not read the request");
  auto parsed = json::Parse(*body);
  std::string action;
  if (!parsed || !(parsed->is_object() || parsed->is_null()) ||
      !json::Get(parsed->is_null() ? json::Json::object() : *parsed, "action", action)) {
    return WriteErr(w, 400, "could not read the request");
  }
  if (action != "enable" && action != "disable" && action != "regenerate") {
    return WriteErr(w, 400, "action must be enable, disable or regenerate");
  }
  auto stored = store_->GetSetting("spectate.token", "");
  if (!stored) return WriteErr(w, 500, stored.error().message());
  std::string token = *stored;
  if (action == "regenerate" || (action == "enable" && token.empty())) {
    auto made = NewSpectateToken(opts_.Random);
    // Without a random source there is no key worth sharing: the change is refused and the
    // links stay as they were.
    if (!made) {
      log_.Error("spectate sharing not changed", "err", made.error().message());
      return WriteErr(w, 500, "could not make a new key");
    }
    token = *made;
    if (auto st = store_->SetSetting("spectate.token", token); !st) {
      return WriteErr(w, 500, st.error().message());
    }
  }
  if (auto st = store_->SetSetting("spectate.enabled", action == "disable" ? "" : "1"); !st) {
    return WriteErr(w, 500, st.error().message());
  }
  auto [now_token, on] = spectateState();
  // A key that was replaced or switched off stops working for those already watching too.
  live_->Revoke(now_token, on);
  log_.Info("spectate sharing changed", "action", action, "enabled", on);
  answer();
}

}  // namespace qm::server
