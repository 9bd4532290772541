/*
 * Implements the HTTP records that handlers see: a case-insensitive header list, a request with a
 * lazily read and cached body, query lookup, target parsing, in-memory requests and the response
 * writers. Query pairs are parsed again from raw_query on each lookup, not stored. ParseTarget
 * splits a target into authority, path and still-escaped query, then percent-decodes only the
 * path; MakeRequest uses it together with a StringBody. Each writer sets the content type and
 * status, clears static_body so the new text is what Body() returns, and ends the body with a
 * newline.
 */
#include "server/http.h"

#include <algorithm>

#include "base/text.h"

namespace qm::server {

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Del runs first, so exactly one field of this name is left, and it sits at the end of the order;
// `name` is read by Del before it is moved.
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return text::EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (text::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return text::EqualFold(f.first, name); });
}

// body_ caches the whole Result, errors included, so `cap` applies only to the first call. Without
// a body_source, the body is empty.
Result<std::string> Request::ReadBody(size_t cap) {
  if (!body_) {
    if (body_source) {
      body_ = body_source->Read(cap);
    } else {
      body_ = std::string();
    }
  }
  return *body_;
}

namespace {

// Each "name=value" pair of a query in order; pairs that do not decode are left out, as are
// pairs holding a semicolon.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : text::Split(raw, "&")) {
    // Empty parts (from "&&" or a trailing "&") are skipped. A part with no "=" is a key with an
    // empty value, so "a&b=1" gives ("a","") and ("b","1").
    if (part.empty() || part.find(';') != std::string::npos) continue;
    std::string_view kv = part;
    std::string_view k = kv, v;
    if (size_t eq = kv.find('='); eq != std::string_view::npos) {
      k = kv.substr(0, eq);
      v = kv.substr(eq + 1);
    }
    auto key = text::QueryUnescape(k);
    auto value = text::QueryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path: "+" stays a plus.
bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow the '%': "a%2" has size 3, and at i=1 the check 3 >= 3 fails the
    // decode.
    if (i + 2 >= in.size()) return false;
    int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2*16+15 = 47, a '/', so an escaped slash becomes a real slash in the decoded
    // path.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// Keys are compared exactly after decoding, and the first match wins.
std::string Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : QueryPairs(raw_query)) {
    if (k == key) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : QueryPairs(raw_query)) {
    if (k == key) return true;
  }
  return false;
}

bool Request::IsWebSocketUpgrade() const {
  // One Upgrade field can list several comma-separated tokens, each trimmed and compared without
  // case, so "h2c, WebSocket" matches.
  for (const std::string& v : header.Values("Upgrade")) {
    for (const std::string& token : text::Split(v, ",")) {
      if (text::EqualFold(text::TrimSpace(token), "websocket")) return true;
    }
  }
  return false;
}

bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query,
                 std::string& authority) {
  authority.clear();
  raw_query.clear();
  // The outputs are cleared first, but on a false return path may still hold part of a result.
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  // Any target not starting with '/' is taken as absolute form. An empty target skips this block
  // and decodes to an empty path, with true returned.
  if (!rest.empty() && rest[0] != '/') {
    // Absolute form: "http://host:port/path?query".
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string scheme = text::ToLower(rest.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    rest.remove_prefix(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!rest.empty() && rest[0] == '?') {
      raw_query = std::string(rest.substr(1));
      path = "/";
      return true;
    }
  }
  // The query is split off before decoding, so an escaped "%3F" stays inside the path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return UnescapePath(rest, path);
}

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  Result<std::string> Read(size_t cap) override {
    // A body of exactly `cap` bytes is accepted.
    if (body_.size() > cap) return Fail(ErrBodyTooLarge);
    return body_;
  }

 private:
  std::string body_;
};

}  // namespace

Request MakeRequest(std::string method, std::string target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string authority;
  // A target that does not parse becomes the path unchanged, so the request still reaches routing.
  if (!ParseTarget(r.target, r.path, r.raw_query, authority)) r.path = r.target;
  r.host = authority.empty() ? "127.0.0.1" : authority;
  for (auto& [k, v] : headers) {
    // A Host header replaces the authority in `host` and is not added to the header list, so
    // header.Get("Host") gives "".
    if (text::EqualFold(k, "Host")) {
      r.host = v;
    } else {
      r.header.Add(std::move(k), std::move(v));
    }
  }
  r.remote_addr = "127.0.0.1:40000";
  r.body_source = std::make_shared<StringBody>(std::move(body));
  return r;
}

void WriteRawJSON(Response& w, int status, std::string_view encoded) {
  w.header.Set("Content-Type", "application/json");
  w.status = status;
  w.static_body.reset();
  w.body.assign(encoded);
  w.body += '\n';
}

void WriteJSON(Response& w, int status, const json::Json& value) {
  WriteRawJSON(w, status, json::Dump(value));
}

void WriteJSON(Response& w, int status, const json::OrderedJson& value) {
  WriteRawJSON(w, status, json::Dump(value));
}

void WriteErr(Response& w, int status, std::string_view message) {
  json::OrderedJson j;
  j["error"] = std::string(message);
  WriteJSON(w, status, j);
}

void WritePlain(Response& w, int status, std::string_view message) {
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.static_body.reset();
  w.body.assign(message);
  w.body += '\n';
}

}  // namespace qm::server
