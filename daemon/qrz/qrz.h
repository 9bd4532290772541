// The QRZ XML callbook: a session login (one fresh login when the service says the session
// has gone), look-ups of a callsign, and a cache of the answers, bounded so a long-running
// daemon does not grow without end.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json_fwd.h"

namespace qm::qrz {

// The callbook has no entry for the callsign; every other failure is the service's or the
// network's.
inline constexpr ErrorId ErrNotFound{"qrz: not in the callbook"};

inline constexpr std::string_view kBase = "https://xmldata.qrz.com/xml/current/";
inline constexpr size_t kMaxCached = 1000;
inline constexpr size_t kMaxReply = size_t{1} << 20;

// JSON "call", "name", "state", "country", "grid".
struct Info {
  std::string Call;
  std::string Name;
  std::string State;
  std::string Country;
  std::string Grid;

  bool operator==(const Info&) const = default;
};
void to_json(json::OrderedJson& j, const Info& i);

// What one reply says: the session part and the callsign part.
struct Response {
  std::string Key;
  std::string Error;
  std::string Call;
  std::string FirstName;
  std::string LastName;
  std::string State;
  std::string Country;
  std::string Grid;
};
// Reads a reply document, whatever its root element is called.
Result<Response> ParseResponse(std::string_view xml);

class Client {
 public:
  // A client of `base` (the service's address when empty), with a 10 s limit per request.
  Client(std::string user, std::string pass, std::string base = "", size_t maxCached = kMaxCached);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The callbook entry of `call` (white space trimmed, upper-cased), from the cache when it
  // was asked before. A callsign the service does not know gives ErrNotFound.
  Result<Info> Lookup(std::string_view call);

  // How many answers are cached.
  size_t Cached() const;

 private:
  Result<std::string> login() const;
  Result<Response> fetch(const http::Form& params) const;
  void remember(const std::string& call, const Info& info);

  const std::string user_;
  const std::string pass_;
  const std::string base_;
  const http::Client http_;
  const size_t max_cached_;

  mutable std::mutex mu_;  // guards the members below; never held across a request
  std::string key_;        // the session key; empty when none
  // Least recently used first.
  std::list<std::pair<std::string, Info>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Info>>::iterator> cache_;
};

}  // namespace qm::qrz
