/*
 * Handles password login and browser sessions. Passwords are hashed with bcrypt through
 * libxcrypt's crypt_r, using a random 16-byte salt, and checked with a constant-time compare. A
 * session token is random bytes, Base64URL-encoded and given to the client; the server keeps only
 * the token's SHA-256 hex digest, mapped to an expiry time. Auth holds the hash, the sessions and
 * recent failure times under mu_. New loads the stored sessions, and Login, Logout and SetPassword
 * write them back through Store. Logins are refused once kLockAfter failures fall within
 * kLockWindow.
 */
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace qm::auth {
namespace {

// Number of random salt bytes handed to crypt_gensalt_rn.
constexpr size_t kSaltBytes = 16;

// 64 lowercase hex characters is the form TokenDigest produces, so a key like that is kept as it
// is, and any other key is hashed.
bool IsDigestKey(std::string_view key) {
  return key.size() == 2 * SHA256_DIGEST_LENGTH && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Keeps the ErrRandom code so callers can match on it, and appends the underlying message.
Error RandomError(const Error& cause) {
  return Error(ErrRandom, fmt::format("{}: {}", ErrRandom.text, cause.message()));
}

// bcrypt through libxcrypt. Its work area is large, so it lives on the heap.
Result<std::string> Crypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  // errno is cleared first, so a failure that sets no errno reports "invalid setting" and not a
  // stale error.
  errno = 0;
  const char* out = ::crypt_r(pw.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt reports failure with NULL or a string starting with '*'.
  if (out == nullptr || out[0] == '*') {
    int e = errno;
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return Fail(Errorf("auth: bcrypt failed: {}", e != 0 ? ErrnoText(e) : "invalid setting"));
  }
  // The result is copied before the work area is wiped, because out points into that area.
  std::string result(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

Status SystemRandom(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    // ERR_error_string_n fills buf only when OpenSSL queued a code; otherwise "unknown error"
    // stays.
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    // Clears the rest of the queue so later OpenSSL calls don't pick up these errors.
    ERR_clear_error();
    return Fail(Error(ErrRandom, fmt::format("{}: {}", ErrRandom.text, buf)));
  }
  return Ok();
}

// Each byte becomes two lowercase hex digits, so 0xA7 gives "a7" and the result is always 64
// characters long.
std::string TokenDigest(std::string_view token) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md.data());
  std::string hex;
  hex.reserve(md.size() * 2);
  for (uint8_t b : md) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

Result<std::string> HashPassword(std::string_view password, const RandomSource& random) {
  if (password.size() > kMaxPassword) return Fail("bcrypt: password length exceeds 72 bytes");
  // The hashing library reads C strings: a NUL would silently cut the password short.
  if (password.find('\0') != std::string_view::npos) {
    return Fail("password must not contain a NUL character");
  }
  std::array<uint8_t, kSaltBytes> salt_bytes{};
  // Uses the injected source when one is set, otherwise OpenSSL's generator.
  Status st = random ? random(salt_bytes) : SystemRandom(salt_bytes);
  if (!st) return Fail(RandomError(st.error()));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // Builds the "$2b$" setting string from kBcryptCost and the raw salt; Crypt then hashes the
  // password with it.
  if (::crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt_bytes.data()),
                         static_cast<int>(salt_bytes.size()), setting.data(),
                         static_cast<int>(setting.size())) == nullptr) {
    return Fail(Errorf("auth: bcrypt salt: {}", ErrnoText(errno)));
  }
  return Crypt(password, setting.data());
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  // Anything that isn't a bcrypt hash is rejected before crypt is called.
  if (hash.size() < 7 || hash.substr(0, 2) != "$2") return false;
  if (password.find('\0') != std::string_view::npos) return false;
  // Passing the stored hash as the setting reuses its cost and salt, so the right password
  // reproduces the hash exactly.
  auto got = Crypt(password, std::string(hash));
  if (!got || got->size() != hash.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}

// ---- Auth ----

Auth::Auth(Store& store, std::string hash, Options opts)
    : store_(store),
      clock_(opts.clock != nullptr ? *opts.clock : SystemClock()),
      random_(opts.random ? std::move(opts.random) : RandomSource(SystemRandom)),
      hash_(std::move(hash)),
      delay_(opts.delay) {}

Result<std::shared_ptr<Auth>> New(Store& store, Options opts) {
  // A failure to read the password hash fails New; a failure to read the sessions does not.
  QM_ASSIGN_OR_RETURN(std::string hash, store.PasswordHash());
  std::shared_ptr<Auth> a(new Auth(store, std::move(hash), std::move(opts)));

  // A session list that cannot be read only costs the browsers their logins.
  auto list = store.Sessions();
  if (list && !list->empty()) {
    auto parsed = json::Parse(*list);
    std::map<std::string, Time> stored;
    if (parsed && json::Read(*parsed, stored, "sessions")) {
      Time now = a->clock_.Now();
      for (auto& [key, expiry] : stored) {
        // Sessions that have already expired are dropped at load.
        if (expiry <= now) continue;
        // A list kept by an older release may hold the tokens themselves.
        a->sessions_[IsDigestKey(key) ? key : TokenDigest(key)] = expiry;
      }
    }
  }
  return a;
}

bool Auth::Enabled() const {
  std::lock_guard lock(mu_);
  return !hash_.empty();
}

void Auth::PruneFailuresLocked(Time now) {
  Time cutoff = now - kLockWindow;
  // Keeps only failures newer than now - kLockWindow.
  std::erase_if(fails_, [&](Time t) { return t <= cutoff; });
}

void Auth::WriteSessionsLocked() {
  json::Json obj = json::Json::object();
  // The list holds digests mapped to RFC3339 expiry times; tokens themselves are never stored.
  for (const auto& [key, expiry] : sessions_) obj[key] = text::FormatRFC3339Nano(expiry);
  // A lost write only means a restart forgets a session.
  store_.SetSessions(json::Dump(obj)).IgnoreError();
}

Result<std::string> Auth::Login(std::string_view password) {
  Duration delay;
  {
    std::lock_guard lock(mu_);
    delay = delay_;
  }
  // Every attempt waits, outside the lock, so parallel attempts wait side by side.
  if (delay > Duration::zero()) clock_.SleepFor(delay);

  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  PruneFailuresLocked(now);
  // The lockout is checked before the password, so even the right password is refused until old
  // failures age out.
  if (fails_.size() >= kLockAfter) return Fail(ErrLockedOut);
  if (hash_.empty()) return Fail(ErrNotEnabled);
  if (!CheckPassword(hash_, password)) {
    fails_.push_back(now);
    return Fail(ErrBadPassword);
  }
  std::array<uint8_t, kTokenBytes> raw{};
  if (Status st = random_(raw); !st) return Fail(RandomError(st.error()));
  std::string token = Base64URL(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  sessions_[TokenDigest(token)] = now + kSessionTTL;
  WriteSessionsLocked();
  // A successful login clears all counted failures.
  fails_.clear();
  return token;
}

bool Auth::Valid(std::string_view token) {
  if (token.empty()) return false;
  std::string key = TokenDigest(token);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  Time now = clock_.Now();
  // An expiry equal to now still counts as valid; an expired entry is removed.
  if (it->second < now) {
    sessions_.erase(it);
    return false;
  }
  // Each valid use pushes the expiry forward by kSessionTTL; only the in-memory map changes here.
  it->second = now + kSessionTTL;
  return true;
}

void Auth::Logout(std::string_view token) {
  std::string key = TokenDigest(token);
  std::lock_guard lock(mu_);
  sessions_.erase(key);
  WriteSessionsLocked();
}

Status Auth::SetPassword(std::string_view current, std::string_view next) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    hash = hash_;
  }
  // With no password set, `current` is not checked.
  if (!hash.empty() && !CheckPassword(hash, current)) return Fail("current password is wrong");

  if (next.empty()) {
    // The store is updated first, so a failed write leaves the password and sessions unchanged.
    QM_RETURN_IF_ERROR(store_.SetPasswordHash(""));
    std::lock_guard lock(mu_);
    hash_.clear();
    sessions_.clear();
    return Ok();
  }
  if (next.size() < kMinPassword) {
    return Fail(Errorf("password must be at least {} characters", kMinPassword));
  }
  // bcrypt is slow on purpose, so the hashing runs without holding mu_.
  QM_ASSIGN_OR_RETURN(std::string fresh, HashPassword(next, random_));
  QM_RETURN_IF_ERROR(store_.SetPasswordHash(fresh));

  std::lock_guard lock(mu_);
  hash_ = std::move(fresh);
  // A new password ends every existing session.
  sessions_.clear();
  WriteSessionsLocked();
  return Ok();
}

// ---- cookies ----

std::string SessionCookie(std::string_view token, bool tls) {
  // Secure is added only under TLS; without Max-Age the browser keeps the cookie only for its own
  // session.
  return fmt::format("{}={}; Path=/; HttpOnly{}; SameSite=Strict", kCookieName, token,
                     tls ? "; Secure" : "");
}

std::string ExpiredSessionCookie(bool tls) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly{}; SameSite=Strict", kCookieName,
                     tls ? "; Secure" : "");
}

// Returns the first cookie with the session name whose value is made only of allowed characters; a
// value that fails the check is skipped and the search goes on. The result is "" when no cookie
// matches.
std::string TokenFromCookieHeader(std::string_view header) {
  for (const std::string& part : text::Split(header, ";")) {
    std::string_view kv = text::TrimSpace(part);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::TrimSpace(kv.substr(0, eq)) != kCookieName) continue;
    std::string_view value = kv.substr(eq + 1);
    // A quoted value such as "abc" is taken without its quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool ok = std::all_of(value.begin(), value.end(), [](char c) {
      return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\' && c != ',';
    });
    if (ok) return std::string(value);
  }
  return "";
}

}  // namespace qm::auth
