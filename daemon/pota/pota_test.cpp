/*
 * Tests the spot code against a local TestServer, and SpotCache against a FakeClock. KHzToHz is
 * checked by table. FetchSpots is checked for parsing, skipped entries and each failure, and
 * PostSpot for the request it sends and the text of a refusal. The SpotCache tests show a list
 * staying fresh for 60 seconds, a last good list outliving a failing service, and concurrent
 * callers sharing one fetch. A latch and an atomic flag hold a fetch open while other callers run.
 */
#include "pota/pota.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "base/http_test_server.h"
#include "base/json.h"
#include "pota/spotcache.h"
#include "testing/net.h"
#include "testing/wait.h"

namespace qm::pota {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

// Only the activator is set, which is enough to tell cached lists apart.
Spot Named(std::string activator) {
  Spot s;
  s.Activator = std::move(activator);
  return s;
}

// Worked cases: "1e4" kHz takes the floating path, 1e4·1000 = 10000000 Hz. "18446744073709551.615"
// is exactly 2^64 − 1 Hz by the digit path, while ".616" overflows. "14,074" is not a number at
// all.
TEST(KHzToHzTest, Conversions) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"14074", 14074000},
      {" 14074.5 ", 14074500},
      {"7074.1", 7074100},
      {"3573.123456", 3573123},
      {"0.001", 1},
      {"1e4", 10000000},
      {"+14074", 14074000},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"0.0", std::nullopt},
      {"-14074", std::nullopt},
      {"NaN", std::nullopt},
      {"Inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"1e300", std::nullopt},
      {"18446744073709551.616", std::nullopt},  // 2^64 Hz
      {"18446744073709551", 18446744073709551000u},
      {"18446744073709551.615", 18446744073709551615u},
      {"99999999999999999999", std::nullopt},
      {"0.0001", std::nullopt},  // below one hertz
      {"14,074", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KHzToHz(c.in), c.want) << "\"" << c.in << "\"";
}

// Only the first two entries have a usable frequency; the others are empty, a word, zero, negative
// or NaN and are skipped.
std::string Feed() {
  return R"([
    {"spotId": 1, "activator": "k1abc", "frequency": "14074", "mode": "FT8",
     "reference": "US-0001", "name": "Acadia National Park", "locationDesc": "US-ME",
     "comments": "", "spotTime": "2024-01-01T00:00:00"},
    {"activator": "W2X", "frequency": "7074.5", "mode": "CW", "reference": "US-0002",
     "name": "P", "locationDesc": "US-NY", "comments": "QRT soon", "spotTime": "T"},
    {"activator": "N0EMPTY", "frequency": "", "mode": "SSB"},
    {"activator": "N0WORD", "frequency": "fourteen", "mode": "SSB"},
    {"activator": "N0ZERO", "frequency": "0", "mode": "SSB"},
    {"activator": "N0NEG", "frequency": "-7074", "mode": "SSB"},
    {"activator": "N0NAN", "frequency": "NaN", "mode": "SSB"}
  ])";
}

TEST(FetchSpotsTest, ReadsTheFeed) {
  TestServer srv([](const ServedRequest&) { return Reply{200, {}, Feed()}; });
  auto got = FetchSpots(srv.URL(""));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The activator comes back upper-cased, and the empty comments stay empty.
  EXPECT_EQ((*got)[0], (Spot{"K1ABC", "US-0001", "Acadia National Park", "US-ME", "FT8", "",
                             14074000, "2024-01-01T00:00:00"}));
  EXPECT_EQ((*got)[1].FreqHz, 7074500u);
  EXPECT_EQ(srv.Requests().at(0).target, "/spot/activator");
  // Converting the first spot shows the fixed key order and the absent comments key.
  json::OrderedJson j = (*got)[0];
  EXPECT_EQ(json::Dump(j),
            R"({"activator":"K1ABC","reference":"US-0001","park":"Acadia National Park",)"
            R"("location":"US-ME","mode":"FT8","freqHz":14074000,"at":"2024-01-01T00:00:00"})");
  json::OrderedJson k = (*got)[1];
  EXPECT_EQ(k["comments"], "QRT soon");
}

TEST(FetchSpotsTest, EmptyListAndFailures) {
  {
    TestServer srv([](const ServedRequest&) { return Reply{200, {}, "[]"}; });
    auto got = FetchSpots(srv.URL(""));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  // Failure messages are matched by prefix, so the reason after "unreadable feed: " is not pinned.
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"status", Reply{503, {}, "[]"}, "pota: spot feed answered 503 Service Unavailable"},
      {"not JSON", Reply{200, {}, "<html>"}, "pota: unreadable feed: "},
      {"not a list", Reply{200, {}, "{}"}, "pota: unreadable feed: "},
  };
  for (const Case& c : cases) {
    TestServer srv([&](const ServedRequest&) { return c.reply; });
    auto got = FetchSpots(srv.URL(""));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  // A free port with nothing listening makes the connection fail, and FetchSpots passes that
  // failure on as a URL error.
  auto refused = FetchSpots("http://127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(http::FindURLError(refused.error()) != nullptr);
}

TEST(PostSpotTest, BodyAndOutcomes) {
  std::atomic<int> status{201};
  // The reply body has surrounding whitespace so the rejection test shows it trimmed; status is
  // atomic because the server thread reads it.
  TestServer srv([&](const ServedRequest&) { return Reply{status.load(), {}, "  bad park \n"}; });
  ASSERT_TRUE(PostSpot(srv.URL(""), "W1AW", "W1AW", "US-0001", 14074000, "FT8", "hi"));
  auto r = srv.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/spot");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The JSON keys appear in the order PostSpot inserts them.
  EXPECT_EQ(r.body, R"({"activator":"W1AW","comments":"hi","frequency":"14074.0","mode":"FT8",)"
                    R"("reference":"US-0001","spotter":"W1AW"})");
  ASSERT_TRUE(PostSpot(srv.URL(""), "W1AW", "W1AW", "US-0001", 7074500, "CW", ""));
  EXPECT_NE(srv.Requests().at(1).body.find(R"("frequency":"7074.5")"), std::string::npos);

  status = 400;
  auto bad = PostSpot(srv.URL(""), "W1AW", "W1AW", "XX-9999", 14074000, "FT8", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pota: spot rejected: 400 Bad Request bad park");
}

// A list is served from cache through exactly 60 seconds and fetched again one second later,
// making two fetches.
TEST(SpotCacheTest, FreshForAMinuteThenFetchedAgain) {
  FakeClock clock;
  int fetches = 0;
  SpotCache cache(
      [&]() -> Result<std::vector<Spot>> {
        ++fetches;
        return std::vector<Spot>{Named("K" + std::to_string(fetches))};
      },
      clock);
  ASSERT_TRUE(cache.Get());
  clock.Advance(60s);
  auto same = cache.Get();
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->at(0).Activator, "K1");
  clock.Advance(1s);
  auto next = cache.Get();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->at(0).Activator, "K2");
  EXPECT_EQ(fetches, 2);
}

// Counting fetches: the first fails and its error is returned, and the second succeeds. The third
// and fourth fail but still return K1. The fourth runs without the clock moving, so a failed
// refresh does not renew freshness.
TEST(SpotCacheTest, FailuresBeforeAndAfterTheFirstSuccess) {
  FakeClock clock;
  bool fail = true;
  int fetches = 0;
  SpotCache cache(
      [&]() -> Result<std::vector<Spot>> {
        ++fetches;
        if (fail) return Fail("pota: spot feed answered 500 Internal Server Error");
        return std::vector<Spot>{Named("K1")};
      },
      clock);
  auto first = cache.Get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "pota: spot feed answered 500 Internal Server Error");
  fail = false;
  ASSERT_TRUE(cache.Get());
  // After one success a failing service leaves the last list served, and every later
  // request tries again.
  fail = true;
  clock.Advance(61s);
  auto stale = cache.Get();
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)->at(0).Activator, "K1");
  ASSERT_TRUE(cache.Get());
  EXPECT_EQ(fetches, 4);
}

// After the list goes stale, one thread runs fetch 2 and is held open. Three other Gets meanwhile
// get K1 at once and start no fetch of their own. Once released, the new K2 list is served.
TEST(SpotCacheTest, OthersGetTheStaleListWhileOneRefreshes) {
  FakeClock clock;
  std::atomic<int> fetches{0};
  std::latch entered(1);
  std::atomic<bool> release{false};
  SpotCache cache(
      [&]() -> Result<std::vector<Spot>> {
        const int n = ++fetches;
        if (n == 2) {
          // The latch tells the test that the refresher is inside fetch 2 before the other Gets
          // run.
          entered.count_down();
          // Held until the test has seen the others answered.
          EXPECT_TRUE(testing::Eventually([&] { return release.load(); }, 30s));
        }
        return std::vector<Spot>{Named("K" + std::to_string(n))};
      },
      clock);
  ASSERT_TRUE(cache.Get());
  clock.Advance(61s);
  std::jthread refresher([&] {
    auto got = cache.Get();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->at(0).Activator, "K2");
  });
  entered.wait();
  for (int i = 0; i < 3; ++i) {
    auto got = cache.Get();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->at(0).Activator, "K1");
  }
  EXPECT_EQ(fetches, 2) << "a second refresh ran beside the first";
  release = true;
  refresher.join();
  auto after = cache.Get();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->at(0).Activator, "K2");
}

// With no list yet there is nothing stale to serve, so a second caller waits on the first fetch
// and receives its error. Waiting() confirms it has joined before the fetch is released, and only
// one fetch runs.
TEST(SpotCacheTest, BeforeAnyListRequestsShareTheFetchInFlight) {
  FakeClock clock;
  std::atomic<int> fetches{0};
  std::latch entered(1);
  std::atomic<bool> release{false};
  SpotCache cache(
      [&]() -> Result<std::vector<Spot>> {
        ++fetches;
        entered.count_down();
        EXPECT_TRUE(testing::Eventually([&] { return release.load(); }, 30s));
        return Fail("pota: down");
      },
      clock);
  std::jthread first([&] { EXPECT_FALSE(cache.Get()); });
  entered.wait();
  std::jthread second([&] {
    auto got = cache.Get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "pota: down");
  });
  // The second request waits for the first fetch rather than starting its own.
  EXPECT_TRUE(testing::Eventually([&] { return cache.Waiting() == 1; }, 30s));
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(fetches, 1);
}

}  // namespace
}  // namespace qm::pota
