/*
 * Talks to the XML callbook over HTTP GET: ParseResponse pulls the session key or error and the
 * callsign fields out of any reply, and Client::Lookup ties login, fetch and cache together. A
 * look-up normalizes the call and answers from the LRU cache under mu_. Otherwise it logs in when
 * it holds no key, fetches the entry, retries once with a fresh login on a session error, and
 * caches only a reply that names a call. The mutex is released before every request.
 */
#include "qrz/qrz.h"

#include <chrono>
#include <pugixml.hpp>

#include "base/json.h"
#include "base/text.h"

namespace qm::qrz {

namespace {

// Each request gives up after 10 s and refuses a body larger than kMaxReply bytes.
http::Options ClientOptions() {
  http::Options o;
  o.timeout = std::chrono::seconds(10);
  o.max_body = kMaxReply;
  return o;
}

// A missing element gives an empty string, since pugixml's empty node has empty text, so absent
// parts of a reply read as blank fields, not errors.
std::string Child(const pugi::xml_node& n, const char* name) {
  return n.child(name).text().as_string();
}

// Only the haystack is lowered: the needle must already be lower case, as the callers' literals
// are.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  return text::ToLower(hay).find(needle) != std::string::npos;
}

}  // namespace

void to_json(json::OrderedJson& j, const Info& i) {
  j = json::OrderedJson{{"call", i.Call},
                        {"name", i.Name},
                        {"state", i.State},
                        {"country", i.Country},
                        {"grid", i.Grid}};
}

Result<Response> ParseResponse(std::string_view xml) {
  pugi::xml_document doc;
  // pugixml knows no DTDs: no external entity is ever loaded.
  pugi::xml_parse_result pr = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!pr) return Fail(Errorf("qrz: unreadable reply: {}", pr.description()));
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("qrz: unreadable reply: no root element");
  Response r;
  pugi::xml_node s = root.child("Session");
  r.Key = Child(s, "Key");
  r.Error = Child(s, "Error");
  pugi::xml_node c = root.child("Callsign");
  r.Call = Child(c, "call");
  r.FirstName = Child(c, "fname");
  r.LastName = Child(c, "name");
  r.State = Child(c, "state");
  r.Country = Child(c, "country");
  r.Grid = Child(c, "grid");
  return r;
}

Client::Client(std::string user, std::string pass, std::string base, size_t maxCached)
    : user_(std::move(user)),
      pass_(std::move(pass)),
      base_(base.empty() ? std::string(kBase) : std::move(base)),
      http_(ClientOptions()),
      max_cached_(maxCached == 0 ? 1 : maxCached) {}

Result<Response> Client::fetch(const http::Form& params) const {
  // The address carries the password or the session key: no error may show it.
  auto resp = http_.Get(base_ + "?" + params.Encode());
  if (!resp) return Fail(http::WithoutURL("qrz", resp.error()));
  return ParseResponse(resp->body);
}

Result<std::string> Client::login() const {
  auto r = fetch(http::Form{{"username", user_}, {"password", pass_}, {"agent", "quillmoor"}});
  if (!r) return Fail(r.error());
  // A key wins over any error in the same reply; only without one is the trimmed error returned.
  if (!r->Key.empty()) return r->Key;
  const std::string err(text::TrimSpace(r->Error));
  if (!err.empty()) return Fail(Errorf("qrz: {}", err));
  return Fail("qrz: no session key in reply");
}

Result<Info> Client::Lookup(std::string_view raw) {
  const std::string call = text::ToUpper(text::TrimSpace(raw));
  if (call.empty()) return Fail("qrz: empty callsign");
  std::string key;
  {
    std::lock_guard lock(mu_);
    // A hit moves its node to the back of lru_, the most recently used end, and is answered
    // without a request.
    if (auto it = cache_.find(call); it != cache_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      return it->second->second;
    }
    // The key is copied out so the requests below run without the lock.
    key = key_;
  }
  for (int pass = 0; pass < 2; ++pass) {
    if (key.empty()) {
      auto k = login();
      if (!k) return Fail(k.error());
      key = *k;
      std::lock_guard lock(mu_);
      key_ = key;
    }
    auto r = fetch(http::Form{{"s", key}, {"callsign", call}});
    if (!r) return Fail(r.error());
    const std::string err(text::TrimSpace(r->Error));
    // An error counts only when no record came with it; a reply with both is taken as a record.
    if (!err.empty() && r->Call.empty()) {
      // On the second pass a session error falls through to the generic error below.
      if (ContainsFold(err, "session") && pass == 0) {
        // The session ran out: one fresh login, then the look-up again.
        key.clear();
        continue;
      }
      if (ContainsFold(err, "not found")) {
        return Fail(Error(ErrNotFound, fmt::format("qrz: {} is not in the callbook", call)));
      }
      return Fail(Errorf("qrz: {}", err));
    }
    // A reply with neither an error nor a record is the service failing, not an empty entry:
    // caching it would show a blank callbook entry for the call from then on.
    if (r->Call.empty()) return Fail("qrz: reply without a callsign record");
    // Trimming the joined name drops the lone space when a part is missing: " Hiram Percy" + " " +
    // "Maxim " gives "Hiram Percy Maxim". The cached call is the normalized one, not the reply's.
    Info info{call, std::string(text::TrimSpace(r->FirstName + " " + r->LastName)), r->State,
              r->Country, r->Grid};
    remember(call, info);
    return info;
  }
  // Not reached: the second pass always returns.
  return Fail("qrz: session expired");
}

void Client::remember(const std::string& call, const Info& info) {
  std::lock_guard lock(mu_);
  // Another thread may have cached the call while this one fetched; the entry is then overwritten
  // and made most recent rather than added twice.
  if (auto it = cache_.find(call); it != cache_.end()) {
    it->second->second = info;
    lru_.splice(lru_.end(), lru_, it->second);
    return;
  }
  lru_.emplace_back(call, info);
  cache_[call] = std::prev(lru_.end());
  // Evicts from the front of lru_, the least recently used end.
  while (cache_.size() > max_cached_) {
    cache_.erase(lru_.front().first);
    lru_.pop_front();
  }
}

size_t Client::Cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace qm::qrz
