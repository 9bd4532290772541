// The access gate and the login endpoints. With a password set, every API path but a few
// public ones needs the session cookie; the spectator key opens the two read-only live paths.
//
// The session token leaves the server only in the Set-Cookie header of a successful login: it
// is never logged and never put in a body.
#include <string>

#include "base/text.h"
#include "server/server.h"

namespace qm::server {

namespace {

constexpr size_t kAuthBodyCap = 4096;

// The session token of the request's cookies, or "".
std::string SessionToken(const Request& r) {
  std::string joined;
  for (const std::string& v : r.header.Values("Cookie")) {
    if (!joined.empty()) joined += "; ";
    joined += v;
  }
  return auth::TokenFromCookieHeader(joined);
}

}  // namespace

bool IsPublicPath(std::string_view path) {
  if (path == "/api/login" || path == "/api/auth" || path == "/api/health" ||
      path == "/api/shutdown" || path == "/") {
    return true;
  }
  if (path.starts_with("/_next/")) return true;
  return !path.starts_with("/api/");
}

bool Server::authed(const Request& r) const {
  if (!auth_) return false;
  std::string token = SessionToken(r);
  return !token.empty() && auth_->Valid(token);
}

HandlerFunc Server::requireAuth(HandlerFunc next) const {
  auto self = shared_from_this();
  return [self, next = std::move(next)](Request& r, Response& w) {
    if (!self->auth_ || !self->auth_->Enabled() || IsPublicPath(r.path)) {
      next(r, w);
      return;
    }
    if ((r.path == "/api/ws" || r.path == "/api/state") && self->validSpectate(r)) {
      next(r, w);
      return;
    }
    if (self->authed(r)) {
      next(r, w);
      return;
    }
    WriteErr(w, 401, "authentication required");
  };
}

void Server::handleAuthStatus(Request& r, Response& w) const {
  json::OrderedJson j;
  if (!auth_) {
    j["required"] = false;
    j["authenticated"] = true;
  } else {
    bool required = auth_->Enabled();
    j["required"] = required;
    j["authenticated"] = !required || authed(r);
  }
  WriteJSON(w, 200, j);
}

namespace {

// Reads a small JSON object body; a body that is too long, does not parse or is not an object
// (null counts as an empty object) is an error.
Result<json::Json> ReadObject(Request& r, size_t cap) {
  QM_ASSIGN_OR_RETURN(std::string body, r.ReadBody(cap));
  QM_ASSIGN_OR_RETURN(json::Json j, json::Parse(body));
  if (j.is_null()) return json::Json::object();
  if (!j.is_object()) return Fail("want a JSON object");
  return j;
}

}  // namespace

void Server::handleLogin(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!auth_) return WriteErr(w, 503, "authentication is unavailable");
  std::string password;
  auto body = ReadObject(r, kAuthBodyCap);
  if (!body || !json::Get(*body, "password", password)) {
    return WriteErr(w, 400, "could not read the request");
  }
  auto token = auth_->Login(password);
  if (!token) {
    if (Is(token.error(), auth::ErrLockedOut)) {
      return WriteErr(w, 429, "too many attempts; wait a few minutes");
    }
    if (Is(token.error(), auth::ErrRandom)) {
      // The server could not make a token: not the operator's fault, and not a wrong password.
      log_.Error("could not start a login session", "err", token.error());
      return WriteErr(w, 500, "could not start a session; try again");
    }
    return WriteErr(w, 401, "wrong password");
  }
  w.header.Add("Set-Cookie", auth::SessionCookie(*token, r.tls));
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

void Server::handleLogout(Request& r, Response& w) const {
  std::string token = SessionToken(r);
  if (!token.empty() && auth_) auth_->Logout(token);
  w.header.Add("Set-Cookie", auth::ExpiredSessionCookie(r.tls));
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

void Server::handlePassword(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!auth_) return WriteErr(w, 503, "authentication is unavailable");
  std::string current, next;
  auto body = ReadObject(r, kAuthBodyCap);
  if (!body || !json::Get(*body, "current", current) || !json::Get(*body, "next", next)) {
    return WriteErr(w, 400, "could not read the request");
  }
  auto st = auth_->SetPassword(current, next);
  if (!st) {
    if (Is(st.error(), auth::ErrRandom)) {
      log_.Error("could not hash the new password", "err", st.error());
      return WriteErr(w, 500, "could not set the password; try again");
    }
    return WriteErr(w, 400, st.error().message());
  }
  w.header.Add("Set-Cookie", auth::ExpiredSessionCookie(r.tls));
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

}  // namespace qm::server
