// The web server's view of one HTTP exchange: a request and the answer a handler builds.
//
// These two records are all the handlers see of HTTP. The listener (server/httpd.cpp) fills a
// Request from the wire and writes the Response back, so nothing outside that one file needs
// the HTTP library's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace qm::server {

// Header fields in arrival order; names are compared without regard to letter case.
class Header {
 public:
  // Appends a field.
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The request body could not be read: longer than the reader's limit, or the connection failed.
inline constexpr ErrorId ErrBodyTooLarge{"http: request body too large"};

// Where a request's body comes from. The listener reads it from the connection only when a
// handler asks, so a request refused before that never has its body buffered.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or ErrBodyTooLarge when it is longer than `cap` bytes.
  virtual Result<std::string> Read(size_t cap) = 0;
};

struct Request {
  std::string method;     // "GET"
  std::string target;     // the request target as sent: "/api/state?key=..."
  std::string path;       // the target's path, percent-decoded: "/api/state"
  std::string raw_query;  // the text after "?", still escaped
  std::string host;       // the Host header, or the authority of an absolute target
  Header header;
  std::string remote_addr;  // the peer as "host:port" ("[::1]:5555" for IPv6)
  bool tls = false;         // arrived over TLS

  // The body, at most `cap` bytes; a longer one is an error. Read once: later calls give the
  // first call's outcome.
  Result<std::string> ReadBody(size_t cap);

  // The first value of the query parameter, or "" (also for a parameter that does not decode).
  std::string QueryValue(std::string_view key) const;
  // Whether the parameter appears at all.
  bool HasQuery(std::string_view key) const;

  // A WebSocket opening handshake ("Upgrade: websocket").
  bool IsWebSocketUpgrade() const;

  // The body reader; set by the listener, or by MakeRequest for tests.
  std::shared_ptr<BodySource> body_source;

 private:
  std::optional<Result<std::string>> body_;
};

// A request built in memory, as a handler sees one from the wire: the target is split into
// path and query, and the Host defaults to "127.0.0.1".
Request MakeRequest(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

// Splits a request target ("/a%20b?x=1" or "http://host/a") into its parts. Gives false for a
// target that is neither origin-form, absolute-form nor "*", or whose path does not decode.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query,
                 std::string& authority);

struct WebSocketUpgrade;  // server/websocket.h

struct Response {
  int status = 200;
  Header header;
  // The body. When `static_body` is set it is sent instead, without copying: it must outlive
  // the response (the embedded web client's files do).
  std::string body;
  std::optional<std::string_view> static_body;
  // Set by a handler that switches the request to the WebSocket protocol: the listener
  // performs the handshake instead of sending this answer.
  std::shared_ptr<WebSocketUpgrade> upgrade;

  std::string_view Body() const { return static_body ? *static_body : std::string_view(body); }
};

using HandlerFunc = std::function<void(Request&, Response&)>;

// An API answer: Content-Type "application/json", the status, the value as compact JSON and a
// line end.
void WriteJSON(Response& w, int status, const json::Json& value);
void WriteJSON(Response& w, int status, const json::OrderedJson& value);
// The same with a body already encoded as JSON (a stored document passed on as it is).
void WriteRawJSON(Response& w, int status, std::string_view encoded);
// WriteJSON of {"error": message}.
void WriteErr(Response& w, int status, std::string_view message);
// A plain-text answer: the message and a line end, Content-Type "text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff".
void WritePlain(Response& w, int status, std::string_view message);

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown one.
using http::StatusText;

}  // namespace qm::server
