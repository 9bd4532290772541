/*
 * Tests the callbook client against a local HTTP server that plays the service: it answers a login
 * with a fresh key or a password error and hands every other request to the test's answer
 * function. The tests check the request targets, the cache and its least-recently-used eviction,
 * the single fresh login after a session error, how each kind of failure is reported, and that a
 * transport error never shows the request address.
 */
#include "qrz/qrz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/http_test_server.h"
#include "base/text.h"
#include "testing/net.h"

namespace qm::qrz {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

// Wraps parts in a root element with a default namespace, so ParseResponse must still find the
// unprefixed children under it.
std::string Doc(std::string inner) {
  return "<?xml version=\"1.0\"?>\n<QRZDatabase version=\"1.34\" "
         "xmlns=\"http://xmldata.qrz.com\">" +
         inner + "</QRZDatabase>";
}

std::string SessionKey(std::string key) {
  return Doc("<Session><Key>" + key + "</Key><Count>1</Count></Session>");
}

// The name parts carry stray spaces so a look-up shows the joined name being trimmed.
std::string Entry(std::string call, std::string key = "k1") {
  return Doc("<Callsign><call>" + call +
             "</call><fname> Hiram Percy</fname><name>Maxim </name><state>CT</state>"
             "<country>United States</country><grid>FN31pr</grid></Callsign>"
             "<Session><Key>" +
             key + "</Key></Session>");
}

std::string SessionError(std::string text) {
  return Doc("<Session><Error>" + text + "</Error></Session>");
}

// A callbook that hands out keys "k1", "k2", ... and answers look-ups with `answer`.
struct Callbook {
  // Counts successful logins; each one numbers the next key, k1 then k2.
  std::atomic<int> logins{0};
  std::function<std::string(const std::map<std::string, std::string>&)> answer;
  TestServer srv{[this](const ServedRequest& r) {
    std::map<std::string, std::string> q;
    // Splits the query by hand; a value that fails to unescape becomes ?, which matches no
    // expected value.
    const std::string query = r.target.substr(r.target.find('?') + 1);
    for (const auto& part : text::Split(query, "&")) {
      auto eq = part.find('=');
      q[part.substr(0, eq)] = text::QueryUnescape(part.substr(eq + 1)).value_or("?");
    }
    // A request with a username is a login; only the password secret earns a key.
    if (q.contains("username")) {
      if (q["password"] != "secret")
        return Reply{200, {}, SessionError("Username/password incorrect")};
      return Reply{200, {}, SessionKey("k" + std::to_string(++logins))};
    }
    return Reply{200, {}, answer(q)};
  }};
};

TEST(ParseResponseTest, AnyRootAndMissingParts) {
  auto r = ParseResponse("<Whatever><Callsign><call>W1AW</call></Callsign></Whatever>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Call, "W1AW");
  EXPECT_EQ(r->Key, "");
  auto bad = ParseResponse("not xml <");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("qrz: unreadable reply: "))
      << bad.error().message();
}

TEST(ClientTest, LooksUpTrimmedUpperCaseAndCaches) {
  Callbook cb;
  cb.answer = [](const auto& q) { return Entry(q.at("callsign")); };
  Client c("me", "secret", cb.srv.URL("/xml/current/"));
  auto got = c.Lookup("  w1aw \n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Info{"W1AW", "Hiram Percy Maxim", "CT", "United States", "FN31pr"}));
  auto reqs = cb.srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The form's keys come out in sorted order, so whole targets can be compared as strings.
  EXPECT_EQ(reqs[0].target, "/xml/current/?agent=quillmoor&password=secret&username=me");
  EXPECT_EQ(reqs[1].target, "/xml/current/?callsign=W1AW&s=k1");
  // Asked again in another form: from the cache, no request.
  auto again = c.Lookup("W1aw");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(cb.srv.Requests().size(), 2u);
  // The key is kept for the next callsign.
  ASSERT_TRUE(c.Lookup("K1ABC"));
  EXPECT_EQ(cb.srv.Requests().size(), 3u);
  EXPECT_EQ(cb.logins, 1);
}

// With k1 always timed out, the look-up takes login, look-up, login, look-up: four requests and
// two logins.
TEST(ClientTest, OneFreshLoginWhenTheSessionHasGone) {
  Callbook cb;
  cb.answer = [](const auto& q) {
    if (q.at("s") == "k1") return SessionError("Session Timeout");
    return Entry(q.at("callsign"));
  };
  Client c("me", "secret", cb.srv.URL("/"));
  auto got = c.Lookup("W1AW");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(cb.logins, 2);
  EXPECT_EQ(cb.srv.Requests().size(), 4u);

  // A session that fails twice: only one fresh login, then the service's words.
  Callbook dead;
  dead.answer = [](const auto&) { return SessionError("Invalid session key"); };
  Client d("me", "secret", dead.srv.URL("/"));
  auto failed = d.Lookup("W1AW");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "qrz: Invalid session key");
  EXPECT_FALSE(Is(failed.error(), ErrNotFound));
  EXPECT_EQ(dead.logins, 2);
}

// Each case gets a fresh server; the bad-login case fails at login, so its answer is never used.
TEST(ClientTest, Failures) {
  struct Case {
    const char* name;
    std::string pass;
    std::string answer;
    std::string want;
    bool notFound;
  } cases[] = {
      {"not found", "secret", SessionError("Not found: ZZ9ZZZ"),
       "qrz: ZZ9ZZZ is not in the callbook", true},
      {"other error", "secret", SessionError(" Subscription required "),
       "qrz: Subscription required", false},
      {"bad login", "wrong", "", "qrz: Username/password incorrect", false},
      {"garbage", "secret", "<<<", "qrz: unreadable reply: ", false},
      {"neither error nor record", "secret", SessionKey("k1"),
       "qrz: reply without a callsign record", false},
  };
  for (const Case& tc : cases) {
    Callbook cb;
    cb.answer = [&](const auto&) { return tc.answer; };
    Client c("me", tc.pass, cb.srv.URL("/"));
    auto got = c.Lookup("zz9zzz");
    ASSERT_FALSE(got) << tc.name;
    EXPECT_TRUE(got.error().message().starts_with(tc.want))
        << tc.name << ": " << got.error().message();
    EXPECT_EQ(Is(got.error(), ErrNotFound), tc.notFound) << tc.name;
    // Failures are not cached: the next look-up asks again.
    const size_t before = cb.srv.Requests().size();
    (void)c.Lookup("zz9zzz");
    EXPECT_GT(cb.srv.Requests().size(), before) << tc.name;
    EXPECT_EQ(c.Cached(), 0u) << tc.name;
  }
  // An empty call fails before any request, so the unreachable address is never dialled.
  EXPECT_EQ(Client("me", "secret", "http://127.0.0.1:1/").Lookup("  ").error().message(),
            "qrz: empty callsign");
}

// A free port with nothing listening makes the GET fail; the message may show neither the
// password, the path nor the query.
TEST(ClientTest, TransportFailureNeverShowsTheAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/xml/";
  Client c("me", "hunter2", base);
  auto got = c.Lookup("W1AW");
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("qrz: Get failed: ")) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("/xml"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("username"), std::string::npos) << msg;
}

// Room for two: W1AW and K1ABC are fetched, W1AW from the cache moves to the newest end, so K2DEF
// evicts K1ABC; after that W1AW needs no request while K1ABC needs one.
TEST(ClientTest, CacheKeepsTheMostRecentlyUsed) {
  Callbook cb;
  cb.answer = [](const auto& q) { return Entry(q.at("callsign")); };
  Client c("me", "secret", cb.srv.URL("/"), 2);
  ASSERT_TRUE(c.Lookup("W1AW"));
  ASSERT_TRUE(c.Lookup("K1ABC"));
  ASSERT_TRUE(c.Lookup("W1AW"));   // from the cache; now the most recently used
  ASSERT_TRUE(c.Lookup("K2DEF"));  // pushes out K1ABC
  EXPECT_EQ(c.Cached(), 2u);
  size_t n = cb.srv.Requests().size();
  ASSERT_TRUE(c.Lookup("W1AW"));
  EXPECT_EQ(cb.srv.Requests().size(), n) << "W1AW was dropped";
  ASSERT_TRUE(c.Lookup("K1ABC"));
  EXPECT_EQ(cb.srv.Requests().size(), n + 1) << "K1ABC was kept";
}

}  // namespace
}  // namespace qm::qrz
