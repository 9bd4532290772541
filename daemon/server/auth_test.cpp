/*
 * Exercises the access gate, the login, logout and password endpoints, and the spectator key by
 * sending whole requests through a test Harness that wraps the server's handler. Most tests set a
 * password with SetPassword, log in to get a session token, and send it as the session cookie
 * through DoAuthed or an explicit Cookie header. Time-dependent rules (lockout, session expiry)
 * move the harness clock with Advance instead of sleeping; only the login-delay test uses a real
 * clock. One test swaps in a random source that can be made to fail between steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "server/testutil.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

// Parses a response body as JSON; a parse failure is reported as a test failure and an empty Json
// is returned so the caller's lookups still run.
json::Json Body(const Response& w) {
  auto j = json::Parse(w.body);
  EXPECT_TRUE(j.has_value()) << w.body;
  return j ? *j : json::Json();
}

TEST(PublicPaths, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  // Public paths are matched exactly, so "/api/login/" is guarded; "/api/" is guarded by the
  // prefix rule, and paths outside /api/ such as "/spectate" are public by the final rule.
  const Case cases[] = {
      {"/api/login", true},
      {"/api/auth", true},
      {"/api/health", true},
      {"/api/shutdown", true},
      {"/", true},
      {"/_next/static/chunks/a.js", true},
      {"/_next/", true},
      {"/spectate", true},
      {"/trainer.webmanifest", true},
      {"/api/state", false},
      {"/api/ws", false},
      {"/api/", false},
      {"/api/logout", false},
      {"/api/password", false},
      {"/api/login/", false},
      {"/api/not-a-route", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPublicPath(c.path), c.want) << c.path;
}

TEST(AccessGate, WithoutDatabase) {
  // With no store the server has no auth_, so requireAuth lets every request through and
  // handleAuthStatus reports not required but authenticated, while login and password answer 503
  // because they check auth_ first.
  Harness h({.with_store = false});
  EXPECT_EQ(h.Do("GET", "/api/auth").body, "{\"required\":false,\"authenticated\":true}\n");
  EXPECT_EQ(h.Do("GET", "/api/version").status, 200);
  Response login = h.Do("POST", "/api/login", R"({"password":"x"})");
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(Body(login)["error"], "authentication is unavailable");
  EXPECT_EQ(h.Do("POST", "/api/password", R"({"next":"secret1"})").status, 503);
  // Logging out needs nothing and always clears the cookie.
  Response out = h.Do("POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header.Get("Set-Cookie"),
            "quillmoor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(AccessGate, NoPasswordMeansOpen) {
  // The default harness has auth but no password set, so the gate is open; a login then fails and
  // handleLogin maps that error to 401 "wrong password" without a cookie.
  Harness h;
  EXPECT_EQ(h.Do("GET", "/api/auth").body, "{\"required\":false,\"authenticated\":true}\n");
  EXPECT_EQ(h.Do("GET", "/api/version").status, 200);
  EXPECT_EQ(h.Do("GET", "/api/integrations").status, 200);
  Response login = h.Do("POST", "/api/login", R"({"password":"anything"})");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(Body(login)["error"], "wrong password");
  EXPECT_FALSE(login.header.Has("Set-Cookie"));
}

TEST(AccessGate, PasswordProtectsTheAPIButNotThePages) {
  Harness h;
  h.SetPassword("secret1");
  Response denied = h.Do("GET", "/api/version");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "{\"error\":\"authentication required\"}\n");
  // An unknown /api/ path gets 401, not a not-found answer: the gate judges only the path, before
  // any handler runs.
  EXPECT_EQ(h.Do("GET", "/api/not-a-route").status, 401);
  EXPECT_EQ(h.Do("GET", "/api/auth").body, "{\"required\":true,\"authenticated\":false}\n");

  for (const char* open : {"/", "/spectate", "/trainer", "/_next/static/chunks/app/page-3f2a1b.js",
                           "/api/health", "/api/auth"}) {
    EXPECT_EQ(h.Do("GET", open).status, 200) << open;
  }
  // The takeover path passes the gate; its own checks come with its handler.
  EXPECT_NE(h.Do("POST", "/api/shutdown").status, 401);

  std::string token = h.Login("secret1");
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(h.DoAuthed(token, "GET", "/api/version").status, 200);
  EXPECT_EQ(h.DoAuthed(token, "GET", "/api/auth").body,
            "{\"required\":true,\"authenticated\":true}\n");
  EXPECT_EQ(h.DoAuthed("not-a-live-token", "GET", "/api/version").status, 401);
}

TEST(Login, CookieFlagsAndTokenNeverLeaks) {
  Harness h;
  h.SetPassword("secret1");
  Response w = h.Do("POST", "/api/login", R"({"password":"secret1"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  std::string cookie = w.header.Get("Set-Cookie");
  // "quillmoor_session=" is 18 characters, so the token is everything from there up to the first
  // ';'.
  std::string token = cookie.substr(18, cookie.find(';') - 18);
  // Without Expires or Max-Age the browser treats it as a session cookie.
  EXPECT_EQ(cookie, "quillmoor_session=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookie.find("Expires"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);

  // Only the cookie carries it: not the body, not the log, not the settings database.
  EXPECT_EQ(w.body.find(token), std::string::npos);
  for (const std::string& line : h.logs->Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  // The sessions are stored under "auth.sessions", but in a form that does not contain the raw
  // token.
  auto stored = h.db->GetSetting("auth.sessions", "");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->empty());
  EXPECT_EQ(stored->find(token), std::string::npos);

  // Over TLS the cookie is Secure.
  Request tls = MakeRequest("POST", "/api/login", R"({"password":"secret1"})",
                            {{"Content-Type", "application/json"}});
  // Calls the handler directly so the request's tls flag reaches SessionCookie, which then adds
  // Secure.
  tls.tls = true;
  Response tw;
  h.handler(tls, tw);
  ASSERT_EQ(tw.status, 200);
  EXPECT_NE(tw.header.Get("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST(Login, BadRequests) {
  Harness h;
  h.SetPassword("secret1");
  EXPECT_EQ(Body(h.Do("GET", "/api/login"))["error"], "method not allowed");
  EXPECT_EQ(h.Do("GET", "/api/login").status, 405);
  // The 5000-character password pushes the body past the 4096-byte cap, so ReadBody fails; the
  // others fail as a non-string password, a non-object, a parse error and a bare string.
  std::string big = R"({"password":")" + std::string(5000, 'a') + R"("})";
  for (const std::string& bad :
       std::vector<std::string>{R"({"password":5})", "[]", "{", R"("secret1")", big}) {
    Response w = h.Do("POST", "/api/login", bad);
    EXPECT_EQ(w.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(Body(w)["error"], "could not read the request");
  }
}

TEST(Login, LockOutAfterTenFailures) {
  Harness h;
  h.SetPassword("secret1");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(h.Do("POST", "/api/login", R"({"password":"wrong"})").status, 401) << i;
  }
  // The eleventh attempt is refused even with the right password.
  Response locked = h.Do("POST", "/api/login", R"({"password":"secret1"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(Body(locked)["error"], "too many attempts; wait a few minutes");
  EXPECT_FALSE(locked.header.Has("Set-Cookie"));

  // Together the two advances show the lock still holds after four minutes and has lifted after
  // five minutes and one second.
  h.clock.Advance(4min);
  EXPECT_EQ(h.Do("POST", "/api/login", R"({"password":"secret1"})").status, 429);
  h.clock.Advance(1min + 1s);
  EXPECT_EQ(h.Do("POST", "/api/login", R"({"password":"secret1"})").status, 200);
  // The success emptied the failure list: one more wrong password is a plain 401.
  EXPECT_EQ(h.Do("POST", "/api/login", R"({"password":"wrong"})").status, 401);
}

TEST(Login, EveryAttemptWaits) {
  // With a real clock and a 200 ms login delay, both the wrong and the right attempt must wait, so
  // two attempts take at least 400 ms.
  Harness h({.login_delay = std::chrono::milliseconds(200), .real_clock = true});
  h.SetPassword("secret1");
  auto t0 = std::chrono::steady_clock::now();
  h.Do("POST", "/api/login", R"({"password":"wrong"})");
  h.Do("POST", "/api/login", R"({"password":"secret1"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST(Login, SessionExpiryAndSliding) {
  Harness h;
  h.SetPassword("secret1");
  std::string used = h.Login("secret1");
  std::string idle = h.Login("secret1");
  // Each 500-hour gap is shorter than 30 days (720 hours), and each use slides the expiry forward,
  // so the used token lives on while the idle one reaches 1500 hours.
  for (int i = 0; i < 3; ++i) {
    h.clock.Advance(500h);
    EXPECT_EQ(h.DoAuthed(used, "GET", "/api/version").status, 200) << i;
  }
  // 1500 hours unused is past the 30 days: refused, and refused for good.
  EXPECT_EQ(h.DoAuthed(idle, "GET", "/api/version").status, 401);
  h.clock.Advance(1h);
  EXPECT_EQ(h.DoAuthed(idle, "GET", "/api/version").status, 401);
}

TEST(Logout, EndsTheSession) {
  Harness h;
  h.SetPassword("secret1");
  std::string token = h.Login("secret1");
  // The session cookie comes after another cookie, so SessionToken must find it inside the joined
  // Cookie header.
  Response w = h.Do(
      "POST", "/api/logout", "",
      {{"Cookie", "theme=dark; quillmoor_session=" + token}, {"Content-Type", "application/json"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Set-Cookie"),
            "quillmoor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(h.DoAuthed(token, "GET", "/api/version").status, 401);
}

TEST(Password, LengthRules) {
  Harness h;
  // With no password set the request passes the gate without a cookie; "12345" is five bytes, one
  // short, so access stays disabled.
  Response short_pw = h.Do("POST", "/api/password", R"({"current":"","next":"12345"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(Body(short_pw)["error"], "password must be at least 6 characters");
  EXPECT_FALSE(h.access->Enabled());

  // Six bytes made of two three-byte characters is long enough.
  Response ok = h.Do("POST", "/api/password", R"({"current":"","next":"€€"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(h.access->Enabled());

  std::string token = h.Login("€€");
  // 73 bytes is past the 72-byte limit; handlePassword passes that error's message through in a
  // 400.
  Response too_long =
      h.Do("POST", "/api/password", R"({"current":"€€","next":")" + std::string(73, 'a') + R"("})",
           {{"Cookie", "quillmoor_session=" + token}, {"Content-Type", "application/json"}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(Body(too_long)["error"], "bcrypt: password length exceeds 72 bytes");
}

TEST(Password, ChangeEndsEverySession) {
  Harness h;
  h.SetPassword("secret1");
  std::string mine = h.Login("secret1");
  std::string other = h.Login("secret1");

  // A wrong current password is a 400 from handlePassword, not a gate 401, because the cookie is
  // valid.
  Response wrong =
      h.Do("POST", "/api/password", R"({"current":"nope","next":"secret2"})",
           {{"Cookie", "quillmoor_session=" + mine}, {"Content-Type", "application/json"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(Body(wrong)["error"], "current password is wrong");

  Response w =
      h.Do("POST", "/api/password", R"({"current":"secret1","next":"secret2"})",
           {{"Cookie", "quillmoor_session=" + mine}, {"Content-Type", "application/json"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Set-Cookie"),
            "quillmoor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(h.DoAuthed(mine, "GET", "/api/version").status, 401);
  EXPECT_EQ(h.DoAuthed(other, "GET", "/api/version").status, 401);
  EXPECT_EQ(h.Do("POST", "/api/login", R"({"password":"secret1"})").status, 401);
  EXPECT_FALSE(h.Login("secret2").empty());

  // Clearing the password opens everything again.
  std::string t = h.Login("secret2");
  EXPECT_EQ(h.Do("POST", "/api/password", R"({"current":"secret2","next":""})",
                 {{"Cookie", "quillmoor_session=" + t}, {"Content-Type", "application/json"}})
                .status,
            200);
  EXPECT_EQ(h.Do("GET", "/api/version").status, 200);
}

TEST(RandomSource, FailureIsAServerError) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  // While not failing, the source fills bytes with i*7+1 (1, 8, 15, ...); the shared atomic flag
  // switches it off and on between steps.
  Harness h({.random = [failing](std::span<uint8_t> out) -> Status {
    if (failing->load()) return Fail("entropy pool gone");
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return Ok();
  }});
  h.SetPassword("secret1");
  failing->store(true);

  // The right password with no way to make a token: a 500, never "wrong password".
  Response login = h.Do("POST", "/api/login", R"({"password":"secret1"})");
  EXPECT_EQ(login.status, 500);
  EXPECT_NE(Body(login)["error"], "wrong password");
  EXPECT_FALSE(login.header.Has("Set-Cookie"));

  Response change = h.Do("POST", "/api/password", R"({"current":"secret1","next":"secret2"})");
  // No cookie and a password set, so the gate answers 401 before handlePassword runs.
  EXPECT_EQ(change.status, 401);  // the gate: no session could be made
  failing->store(false);
  std::string token = h.Login("secret1");
  failing->store(true);
  Response w =
      h.Do("POST", "/api/password", R"({"current":"secret1","next":"secret2"})",
           {{"Cookie", "quillmoor_session=" + token}, {"Content-Type", "application/json"}});
  // SetPassword fails with ErrRandom, which handlePassword turns into a 500, and the stored
  // password is left unchanged.
  EXPECT_EQ(w.status, 500);
  // The old password still holds.
  failing->store(false);
  EXPECT_FALSE(h.Login("secret1").empty());
}

TEST(SpectatorKey, OpensOnlyTheLiveReadPaths) {
  Harness h;
  h.SetPassword("secret1");
  // A 40-character key stored with the enabled flag set to "1".
  const std::string key = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(h.db->SetSetting("spectate.token", key));
  ASSERT_TRUE(h.db->SetSetting("spectate.enabled", "1"));

  Response state = h.Do("GET", "/api/state?key=" + key);
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find("\"myCall\""), std::string::npos);
  EXPECT_NE(h.Do("GET", "/api/ws?key=" + key).status, 401);
  // The request still passes when the valid key comes first and another key value follows.
  EXPECT_NE(h.Do("GET", "/api/ws?other=1&key=" + key + "&key=zzz").status, 401);
  // A valid key opens only /api/ws and /api/state; any other guarded path still needs a session.
  EXPECT_EQ(h.Do("GET", "/api/config?key=" + key).status, 401);
  EXPECT_EQ(h.Do("GET", "/api/version?key=" + key).status, 401);
  // A key one character short, a wrong key of the same length and an empty key are all refused.
  EXPECT_EQ(h.Do("GET", "/api/state?key=" + key.substr(1)).status, 401);
  EXPECT_EQ(h.Do("GET", "/api/state?key=" + std::string(40, 'f')).status, 401);
  EXPECT_EQ(h.Do("GET", "/api/state?key=").status, 401);

  // Clearing the enabled flag turns the key off; an empty stored token with an empty key is
  // refused as well.
  ASSERT_TRUE(h.db->SetSetting("spectate.enabled", ""));
  EXPECT_EQ(h.Do("GET", "/api/state?key=" + key).status, 401);
  ASSERT_TRUE(h.db->SetSetting("spectate.enabled", "1"));
  ASSERT_TRUE(h.db->SetSetting("spectate.token", ""));
  EXPECT_EQ(h.Do("GET", "/api/state?key=").status, 401);
}

}  // namespace
}  // namespace qm::server
