// Access control for the web interface: one optional password and the login sessions it
// opens.
//
// With no password set every request is let through. With one set, a browser logs in and gets
// a random token in the session cookie; each protected request presents it to Valid, which
// slides the session's 30-day expiry forward. Logins wait a fixed delay every time and are
// refused for a while after ten wrong passwords in five minutes.
//
// Tokens never rest anywhere in clear: the session list (in memory and in the store) is keyed
// by the token's SHA-256, so a copy of the settings database opens no browser session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::auth {

inline constexpr Duration kSessionTTL = std::chrono::hours(720);  // 30 days, renewed by use
inline constexpr size_t kTokenBytes = 32;
inline constexpr size_t kMinPassword = 6;  // bytes of UTF-8
inline constexpr Duration kLockWindow = std::chrono::minutes(5);
inline constexpr size_t kLockAfter = 10;
inline constexpr Duration kAttemptDelay = std::chrono::milliseconds(200);
inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; longer passwords are refused rather than cut short.
inline constexpr size_t kMaxPassword = 72;

// The session cookie's name.
inline constexpr std::string_view kCookieName = "quillmoor_session";

inline constexpr ErrorId ErrLockedOut{"too many attempts; wait a few minutes"};
inline constexpr ErrorId ErrBadPassword{"wrong password"};
inline constexpr ErrorId ErrNotEnabled{"authentication is not enabled"};
// The random source failed: no token or salt could be made. A server fault, not the user's.
inline constexpr ErrorId ErrRandom{"auth: random source failed"};

// Persistence of the password hash and the session list (settings "auth.hash" and
// "auth.sessions"). Empty text means nothing stored.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::string> PasswordHash() = 0;
  virtual Result<std::string> Sessions() = 0;
  virtual Status SetPasswordHash(const std::string& hash) = 0;
  virtual Status SetSessions(const std::string& sessions) = 0;
};

// Presents any object with the four operations above (the station store) as an auth::Store.
// `s` must outlive the adapter.
template <typename S>
class StoreAdapter final : public Store {
 public:
  explicit StoreAdapter(S& s) : store_(s) {}
  Result<std::string> PasswordHash() override { return store_.PasswordHash(); }
  Result<std::string> Sessions() override { return store_.Sessions(); }
  Status SetPasswordHash(const std::string& hash) override { return store_.SetPasswordHash(hash); }
  Status SetSessions(const std::string& sessions) override { return store_.SetSessions(sessions); }

 private:
  S& store_;
};

// Fills its buffer with cryptographically random bytes, or fails.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
// The process's cryptographic random source (OpenSSL).
Status SystemRandom(std::span<uint8_t> out);

struct Options {
  Clock* clock = nullptr;          // nullptr: the system clock
  Duration delay = kAttemptDelay;  // pause before every login attempt
  RandomSource random = nullptr;   // nullptr: SystemRandom
};

class Auth;

// Reads the password hash (an error here is returned) and the unexpired stored sessions (a
// missing or unreadable list means none). `store` must outlive the Auth.
Result<std::shared_ptr<Auth>> New(Store& store, Options opts = {});

class Auth {
 public:
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Whether a password is set (access control on).
  bool Enabled() const;

  // Checks the password after the attempt delay and opens a session, giving its token (the
  // cookie value). Errors: ErrLockedOut, ErrNotEnabled, ErrBadPassword, ErrRandom.
  Result<std::string> Login(std::string_view password);

  // Whether the token belongs to a live session; a live one is extended to now + 30 days.
  bool Valid(std::string_view token);

  // Ends the session of this token, if any.
  void Logout(std::string_view token);

  // Sets, changes or (with an empty `next`) clears the password. Every success ends every
  // session.
  Status SetPassword(std::string_view current, std::string_view next);

 private:
  friend Result<std::shared_ptr<Auth>> New(Store& store, Options opts);
  Auth(Store& store, std::string hash, Options opts);

  void WriteSessionsLocked();
  void PruneFailuresLocked(Time now);

  Store& store_;
  Clock& clock_;
  RandomSource random_;

  mutable std::mutex mu_;
  std::string hash_;
  std::map<std::string, Time> sessions_;  // SHA-256 of the token (hex) -> expiry
  std::vector<Time> fails_;
  Duration delay_;
};

// The session-list key of a token: its SHA-256 as lower-case hex.
std::string TokenDigest(std::string_view token);

// A bcrypt hash (cost 10, "$2b$") of `password`, with a salt from `random`.
Result<std::string> HashPassword(std::string_view password, const RandomSource& random);
// Whether `password` matches the bcrypt `hash`. A malformed hash matches nothing.
bool CheckPassword(std::string_view hash, std::string_view password);

// Set-Cookie values. The session cookie carries the token for the browser session only (no
// expiry of its own); Secure exactly when the request came over TLS.
std::string SessionCookie(std::string_view token, bool tls);
// Clears the session cookie in the browser.
std::string ExpiredSessionCookie(bool tls);
// The session token from a Cookie request header, or "" when it carries none.
std::string TokenFromCookieHeader(std::string_view cookie_header);

}  // namespace qm::auth
