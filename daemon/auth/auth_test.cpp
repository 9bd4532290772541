#include "auth/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace qm::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The settings the store would keep, with switches to make each operation fail.
class FakeStore final : public Store {
 public:
  Result<std::string> PasswordHash() override {
    if (fail_read_hash) return Fail("store: get auth.hash: disk gone");
    return hash;
  }
  Result<std::string> Sessions() override {
    if (fail_read_sessions) return Fail("store: get auth.sessions: disk gone");
    return sessions;
  }
  Status SetPasswordHash(const std::string& h) override {
    if (fail_write_hash) return Fail("store: set auth.hash: disk full");
    hash = h;
    return Ok();
  }
  Status SetSessions(const std::string& s) override {
    ++session_writes;
    if (fail_write_sessions) return Fail("store: set auth.sessions: disk full");
    sessions = s;
    return Ok();
  }

  std::string hash;
  std::string sessions;
  int session_writes = 0;
  bool fail_read_hash = false;
  bool fail_read_sessions = false;
  bool fail_write_hash = false;
  bool fail_write_sessions = false;
};

std::map<std::string, Time> StoredSessions(const FakeStore& store) {
  std::map<std::string, Time> out;
  auto j = json::Parse(store.sessions);
  EXPECT_TRUE(j) << store.sessions;
  if (j) {
    EXPECT_TRUE(json::Read(*j, out, "sessions"));
  }
  return out;
}

class AuthTest : public ::testing::Test {
 protected:
  std::shared_ptr<Auth> Make(Duration delay = Duration::zero()) {
    auto a = New(store_, Options{.clock = &clock_, .delay = delay});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : nullptr;
  }
  // An Auth with `password` set.
  std::shared_ptr<Auth> WithPassword(std::string_view password) {
    auto a = Make();
    EXPECT_TRUE(a->SetPassword("", password));
    return a;
  }

  FakeClock clock_;
  FakeStore store_;
};

TEST_F(AuthTest, NoPasswordMeansAccessControlOff) {
  auto a = Make();
  EXPECT_FALSE(a->Enabled());
  auto r = a->Login("anything");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotEnabled));
  EXPECT_EQ(r.error().message(), "authentication is not enabled");
  EXPECT_FALSE(a->Valid("anything"));
}

TEST_F(AuthTest, LoginWithRightPasswordOpensSession) {
  auto a = WithPassword("hunter22");
  EXPECT_TRUE(a->Enabled());
  EXPECT_THAT(store_.hash, StartsWith("$2b$10$"));

  auto bad = a->Login("hunter23");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrBadPassword));
  EXPECT_EQ(bad.error().message(), "wrong password");

  auto token = a->Login("hunter22");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(*token, MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_TRUE(a->Valid(*token));
  EXPECT_FALSE(a->Valid(""));
  EXPECT_FALSE(a->Valid(*token + "x"));

  auto second = a->Login("hunter22");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  EXPECT_TRUE(a->Valid(*token));
  EXPECT_TRUE(a->Valid(*second));
}

TEST_F(AuthTest, StoredSessionListHoldsTokenDigestsNotTokens) {
  auto a = WithPassword("hunter22");
  auto token = a->Login("hunter22");
  ASSERT_TRUE(token);

  EXPECT_EQ(store_.sessions.find(*token), std::string::npos) << store_.sessions;
  auto stored = StoredSessions(store_);
  ASSERT_EQ(stored.size(), 1u);
  const auto& [key, expiry] = *stored.begin();
  EXPECT_THAT(key, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(key, TokenDigest(*token));
  EXPECT_EQ(expiry, clock_.Now() + kSessionTTL);
  // The list's times are RFC 3339 text.
  EXPECT_THAT(store_.sessions, HasSubstr(text::FormatRFC3339Nano(clock_.Now() + kSessionTTL)));
}

TEST(TokenDigestTest, IsSha256Hex) {
  EXPECT_EQ(TokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AuthTest, RandomSourceFailureIsAServerErrorNotAWrongPassword) {
  std::atomic<bool> broken = false;
  auto random = [&](std::span<uint8_t> out) -> Status {
    if (broken) return Fail("entropy pool unavailable");
    return SystemRandom(out);
  };
  auto a = New(store_, Options{.clock = &clock_, .delay = Duration::zero(), .random = random});
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->SetPassword("", "hunter22"));
  int writes = store_.session_writes;
  std::string hash = store_.hash;

  broken = true;
  for (int i = 0; i < 12; ++i) {
    auto r = (*a)->Login("hunter22");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrRandom)) << r.error().message();
    EXPECT_FALSE(Is(r.error(), ErrBadPassword));
    EXPECT_THAT(r.error().message(), HasSubstr("entropy pool unavailable"));
  }
  EXPECT_EQ(store_.session_writes, writes);  // no session made

  auto change = (*a)->SetPassword("hunter22", "newpassword");
  ASSERT_FALSE(change);
  EXPECT_TRUE(Is(change.error(), ErrRandom));
  EXPECT_EQ(store_.hash, hash);

  // Those failures were not counted as wrong passwords.
  broken = false;
  EXPECT_TRUE((*a)->Login("hunter22"));
}

TEST_F(AuthTest, TenFailuresLockOutUntilWindowPasses) {
  auto a = WithPassword("hunter22");
  for (int i = 0; i < 10; ++i) {
    auto r = a->Login("wrong");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadPassword)) << i;
  }
  // Locked out: even the right password is refused, and the refusals do not extend it.
  for (int i = 0; i < 3; ++i) {
    auto r = a->Login("hunter22");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrLockedOut));
    EXPECT_EQ(r.error().message(), "too many attempts; wait a few minutes");
  }
  clock_.Advance(kLockWindow - std::chrono::nanoseconds(1));
  EXPECT_TRUE(Is(a->Login("hunter22").error(), ErrLockedOut));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(a->Login("hunter22"));
}

TEST_F(AuthTest, OnlyFailuresInsideTheWindowCountAndSuccessClearsThem) {
  auto a = WithPassword("hunter22");
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->Login("wrong"));
  clock_.Advance(std::chrono::minutes(1));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->Login("wrong"));
  EXPECT_TRUE(Is(a->Login("hunter22").error(), ErrLockedOut));

  // The first five age out; five remain, so the right password is let in again ...
  clock_.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(a->Login("hunter22"));
  // ... and the success forgot the other five: five more failures do not lock.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(a->Login("wrong"));
  EXPECT_TRUE(a->Login("hunter22"));
}

TEST_F(AuthTest, EveryAttemptWaitsTheDelayOutsideTheLock) {
  auto a = Make(kAttemptDelay);
  ASSERT_TRUE(a->SetPassword("", "hunter22"));
  std::atomic<int> done = 0;
  std::vector<Result<std::string>> results(2, Fail("not run"));
  std::jthread t1([&] {
    results[0] = a->Login("wrong");
    ++done;
  });
  std::jthread t2([&] {
    results[1] = a->Login("hunter22");
    ++done;
  });
  clock_.BlockUntilWaiters(2);  // both wait at once: neither holds the lock while waiting
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done, 0);
  clock_.Advance(kAttemptDelay - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  t1.join();
  t2.join();
  EXPECT_TRUE(Is(results[0].error(), ErrBadPassword));
  EXPECT_TRUE(results[1]);
}

TEST_F(AuthTest, LockedOutAndDisabledAttemptsWaitToo) {
  auto a = Make(kAttemptDelay);
  std::atomic<bool> done = false;
  std::jthread t([&] {
    EXPECT_TRUE(Is(a->Login("x").error(), ErrNotEnabled));
    done = true;
  });
  clock_.BlockUntilWaiters(1);
  EXPECT_FALSE(done);
  clock_.Advance(kAttemptDelay);
  t.join();
  EXPECT_TRUE(done);
}

TEST_F(AuthTest, SessionsSlideAndExpire) {
  auto a = WithPassword("hunter22");
  auto token = a->Login("hunter22");
  ASSERT_TRUE(token);
  std::string written = store_.sessions;

  // Used every day for three months: never expires.
  for (int day = 0; day < 90; ++day) {
    clock_.Advance(std::chrono::hours(24));
    ASSERT_TRUE(a->Valid(*token)) << day;
  }
  // Extensions stay in memory until the list is written for another reason.
  EXPECT_EQ(store_.sessions, written);

  // Exactly at its expiry a session still counts; a moment after, it is gone for good.
  clock_.Advance(kSessionTTL);
  EXPECT_TRUE(a->Valid(*token));
  clock_.Advance(kSessionTTL + std::chrono::nanoseconds(1));
  EXPECT_FALSE(a->Valid(*token));
  clock_.SetWallTime(clock_.Now() - std::chrono::hours(1));
  EXPECT_FALSE(a->Valid(*token));
}

TEST_F(AuthTest, LogoutEndsOnlyThatSessionAndIsWritten) {
  auto a = WithPassword("hunter22");
  auto t1 = a->Login("hunter22");
  auto t2 = a->Login("hunter22");
  ASSERT_TRUE(t1 && t2);
  a->Logout(*t1);
  EXPECT_FALSE(a->Valid(*t1));
  EXPECT_TRUE(a->Valid(*t2));
  auto stored = StoredSessions(store_);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains(TokenDigest(*t2)));

  int writes = store_.session_writes;
  a->Logout("never-issued");
  EXPECT_EQ(store_.session_writes, writes + 1);
  EXPECT_TRUE(a->Valid(*t2));
}

TEST_F(AuthTest, RestartKeepsUnexpiredSessions) {
  std::string t1, t2;
  {
    auto a = WithPassword("hunter22");
    t1 = *a->Login("hunter22");
    clock_.Advance(std::chrono::hours(24 * 20));
    t2 = *a->Login("hunter22");
  }
  clock_.Advance(std::chrono::hours(24 * 15));  // t1 expired (35 days), t2 has 15 left
  auto b = Make();
  EXPECT_TRUE(b->Enabled());
  EXPECT_FALSE(b->Valid(t1));
  EXPECT_TRUE(b->Valid(t2));
  EXPECT_TRUE(b->Login("hunter22"));
}

TEST_F(AuthTest, StoredListWithClearTokensIsStillHonoured) {
  auto a = WithPassword("hunter22");
  const std::string token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  store_.sessions = fmt::format("{{\"{}\":\"{}\"}}", token,
                                text::FormatRFC3339Nano(clock_.Now() + std::chrono::hours(1)));
  auto b = Make();
  EXPECT_TRUE(b->Valid(token));
  b->Logout("unrelated");  // rewritten: digests only from now on
  EXPECT_EQ(store_.sessions.find(token), std::string::npos);
  EXPECT_TRUE(StoredSessions(store_).contains(TokenDigest(token)));
}

TEST_F(AuthTest, UnreadableSessionListMeansNoSessions) {
  auto a = WithPassword("hunter22");
  std::string token = *a->Login("hunter22");
  std::string good = store_.sessions;
  for (std::string bad : {"not json", "[1,2]", "{\"abc\": 5}", "{\"abc\": \"yesterday\"}"}) {
    store_.sessions = bad;
    auto b = Make();
    ASSERT_TRUE(b) << bad;
    EXPECT_FALSE(b->Valid(token)) << bad;
    EXPECT_TRUE(b->Enabled());
  }
  store_.sessions = good;
  store_.fail_read_sessions = true;
  auto c = Make();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Valid(token));
}

TEST_F(AuthTest, UnreadableHashFailsNew) {
  store_.fail_read_hash = true;
  auto a = New(store_, Options{.clock = &clock_});
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("store: get auth.hash"));
}

TEST_F(AuthTest, PasswordLengthRules) {
  auto a = Make();
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  };
  const std::string euro = "\xE2\x82\xAC";  // one character, three bytes
  for (const Case& c : std::vector<Case>{
           {"12345", "password must be at least 6 characters"},
           {"\xC3\xA9\xC3\xA9", "password must be at least 6 characters"},  // 2 chars, 4 bytes
           {euro + euro, ""},                                               // 2 chars, 6 bytes
           {"123456", ""},
           {std::string(72, 'p'), ""},
           {std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
           {std::string("abc\0defgh", 9), "password must not contain a NUL character"},
       }) {
    std::string before = store_.hash;
    Status st = a->SetPassword("", c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(a->Login(c.password)) << c.password;
      ASSERT_TRUE(a->SetPassword(c.password, ""));  // clear for the next case
    } else {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(store_.hash, before);
      EXPECT_FALSE(a->Enabled());
    }
  }
}

TEST_F(AuthTest, LoginWithNulCannotMatchAShorterPassword) {
  auto a = WithPassword("hunter22");
  auto r = a->Login(std::string("hunter22\0extra", 14));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrBadPassword));
}

TEST_F(AuthTest, ChangeNeedsCurrentPassword) {
  auto a = WithPassword("hunter22");
  auto token = a->Login("hunter22");
  std::string hash = store_.hash;
  Status st = a->SetPassword("wrong", "another1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "current password is wrong");
  EXPECT_EQ(store_.hash, hash);
  EXPECT_TRUE(a->Valid(*token));
  // A wrong current password is not a login failure: it never locks anyone out.
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(a->SetPassword("wrong", "another1"));
  EXPECT_TRUE(a->Login("hunter22"));
}

TEST_F(AuthTest, PasswordChangeEndsEverySession) {
  auto a = WithPassword("hunter22");
  auto t1 = a->Login("hunter22");
  auto t2 = a->Login("hunter22");
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(a->SetPassword("hunter22", "correct horse"));
  EXPECT_FALSE(a->Valid(*t1));
  EXPECT_FALSE(a->Valid(*t2));
  EXPECT_EQ(store_.sessions, "{}");
  EXPECT_TRUE(Is(a->Login("hunter22").error(), ErrBadPassword));
  EXPECT_TRUE(a->Login("correct horse"));

  // A restart agrees.
  auto b = Make();
  EXPECT_FALSE(b->Valid(*t1));
  EXPECT_TRUE(b->Login("correct horse"));
}

TEST_F(AuthTest, ClearingTurnsAccessControlOff) {
  auto a = WithPassword("hunter22");
  auto token = a->Login("hunter22");
  ASSERT_TRUE(a->SetPassword("hunter22", ""));
  EXPECT_FALSE(a->Enabled());
  EXPECT_EQ(store_.hash, "");
  EXPECT_FALSE(a->Valid(*token));
  EXPECT_TRUE(Is(a->Login("hunter22").error(), ErrNotEnabled));
  EXPECT_FALSE(Make()->Enabled());
}

TEST_F(AuthTest, HashWriteFailureKeepsOldPassword) {
  auto a = WithPassword("hunter22");
  auto token = a->Login("hunter22");
  store_.fail_write_hash = true;
  for (std::string next : {"another1", ""}) {
    Status st = a->SetPassword("hunter22", next);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("disk full"));
    EXPECT_TRUE(a->Enabled());
    EXPECT_TRUE(a->Valid(*token));
  }
  EXPECT_TRUE(a->Login("hunter22"));
}

TEST_F(AuthTest, SessionWriteFailureDoesNotStopLogin) {
  auto a = WithPassword("hunter22");
  store_.fail_write_sessions = true;
  auto token = a->Login("hunter22");
  ASSERT_TRUE(token);
  EXPECT_TRUE(a->Valid(*token));
}

TEST(PasswordHashTest, MalformedHashesMatchNothing) {
  auto h = HashPassword("hunter22", SystemRandom);
  ASSERT_TRUE(h);
  EXPECT_TRUE(CheckPassword(*h, "hunter22"));
  EXPECT_FALSE(CheckPassword(*h, "hunter2"));
  for (const std::string& bad :
       std::vector<std::string>{"", "hunter22", "$2b$10$", "*0", "$1$abc$def", h->substr(0, 40)}) {
    EXPECT_FALSE(CheckPassword(bad, "hunter22")) << bad;
    EXPECT_FALSE(CheckPassword(bad, "")) << bad;
  }
}

TEST(PasswordHashTest, SaltsDiffer) {
  auto h1 = HashPassword("hunter22", SystemRandom);
  auto h2 = HashPassword("hunter22", SystemRandom);
  ASSERT_TRUE(h1 && h2);
  EXPECT_NE(*h1, *h2);
  EXPECT_TRUE(CheckPassword(*h2, "hunter22"));
}

TEST(CookieTest, SetCookieValues) {
  EXPECT_EQ(SessionCookie("tok", false),
            "quillmoor_session=tok; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("tok", true),
            "quillmoor_session=tok; Path=/; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(ExpiredSessionCookie(false),
            "quillmoor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(ExpiredSessionCookie(true),
            "quillmoor_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(CookieTest, TokenFromCookieHeader) {
  struct Case {
    std::string header;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"quillmoor_session=abc-_1", "abc-_1"},
           {"theme=dark; quillmoor_session=abc; other=1", "abc"},
           {"  quillmoor_session=\"abc\"  ", "abc"},
           {"quillmoor_session=bad\\value; quillmoor_session=good", "good"},
           {"quillmoor_session=first; quillmoor_session=second", "first"},
           {"quillmoor_sessionx=abc", ""},
           {"xquillmoor_session=abc", ""},
           {"quillmoor_session", ""},
           {"", ""},
       }) {
    EXPECT_EQ(TokenFromCookieHeader(c.header), c.want) << c.header;
  }
}

// The station store offers these operations under the same names.
struct PlainStore {
  Result<std::string> PasswordHash() { return std::string("h"); }
  Result<std::string> Sessions() { return std::string("s"); }
  Status SetPasswordHash(const std::string& v) {
    last = "hash:" + v;
    return Ok();
  }
  Status SetSessions(const std::string& v) {
    last = "sessions:" + v;
    return Ok();
  }
  std::string last;
};

TEST(StoreAdapterTest, ForwardsEachOperation) {
  PlainStore plain;
  StoreAdapter<PlainStore> s(plain);
  EXPECT_EQ(*s.PasswordHash(), "h");
  EXPECT_EQ(*s.Sessions(), "s");
  ASSERT_TRUE(s.SetPasswordHash("x"));
  EXPECT_EQ(plain.last, "hash:x");
  ASSERT_TRUE(s.SetSessions("{}"));
  EXPECT_EQ(plain.last, "sessions:{}");
}

}  // namespace
}  // namespace qm::auth
