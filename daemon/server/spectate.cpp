// Spectator links: a shareable key that opens the read-only live paths without a login.
#include <openssl/crypto.h>

#include "server/server.h"

namespace qm::server {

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

}  // namespace qm::server
