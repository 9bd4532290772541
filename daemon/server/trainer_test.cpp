/*
 * Drives the trainer progress endpoint through the test harness: no store, verbatim storage with
 * revision checks, rejected bodies and methods, deeply nested documents, a stored value that is no
 * object, and racing saves. Each test builds its own Harness, so the in-memory database starts
 * empty. Where the HTTP answer alone would not show what was kept, the test reads cw.progress
 * straight from h.db.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/testutil.h"

namespace qm::server {
namespace {

using testing::Harness;
using testing::HarnessOptions;

TEST(Trainer, WithoutStore) {
  Harness h({.with_store = false});
  // POST gets 501 too, not 405, because the handler checks for the store before it looks at the
  // method.
  for (const char* method : {"GET", "PUT", "POST"}) {
    Response w = h.Do(method, "/api/trainer", R"({"rev":1})");
    EXPECT_EQ(w.status, 501) << method;
    EXPECT_EQ(w.body, "{\"error\":\"no settings database\"}\n");
  }
}

TEST(Trainer, RevisionsAndVerbatimStorage) {
  Harness h;
  EXPECT_EQ(h.Do("GET", "/api/trainer").body, "{\"progress\":null}\n");

  // Stored and given back exactly as sent, spacing and key order included.
  const std::string doc = R"({ "rev": 3, "letters": {"k": 0.5, "m": 0.25}, "note": "é" })";
  Response put = h.Do("PUT", "/api/trainer", doc);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"ok\":true}\n");
  EXPECT_EQ(h.Do("GET", "/api/trainer").body, "{\"progress\":" + doc + "}\n");

  // Same or older revision: refused with what is stored.
  for (const char* stale :
       {R"({"rev":3})", R"({"rev":2.5})", R"({"letters":{}})", R"({"rev":"9"})"}) {
    Response w = h.Do("PUT", "/api/trainer", stale);
    EXPECT_EQ(w.status, 409) << stale;
    EXPECT_EQ(w.body, "{\"progress\":" + doc + "}\n") << stale;
  }
  EXPECT_EQ(*h.db->GetSetting("cw.progress", ""), doc);

  EXPECT_EQ(h.Do("PUT", "/api/trainer", R"({"rev":3.5})").status, 200);
  EXPECT_EQ(h.Do("GET", "/api/trainer").body, "{\"progress\":{\"rev\":3.5}}\n");
}

TEST(Trainer, BadDocuments) {
  Harness h;
  // The padding alone is as long as the 256 KiB cap, so ReadBody fails on this body; the other
  // entries are read but are no JSON object.
  std::string huge = R"({"rev":1,"pad":")" + std::string(262144, 'x') + R"("})";
  for (const std::string& bad :
       std::vector<std::string>{"[]", "5", "null", "\"text\"", "{", "", huge}) {
    Response w = h.Do("PUT", "/api/trainer", bad);
    EXPECT_EQ(w.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(w.body, "{\"error\":\"the progress must be one JSON object\"}\n");
  }
  EXPECT_EQ(h.Do("POST", "/api/trainer", R"({"rev":1})").status, 405);
  EXPECT_EQ(h.Do("DELETE", "/api/trainer").body, "{\"error\":\"method not allowed\"}\n");
}

// A document nested as deeply as the size cap allows is handled like any other, not by a
// recursion as deep as the nesting.
TEST(Trainer, DeeplyNestedDocuments) {
  Harness h;
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s = R"({"rev":1,"deep":)";
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s + "}";
  };
  // Each object level adds six characters, so 43000 levels make 258000 plus the wrapper. Each
  // array level adds two, so 130000 levels make 260000 plus the wrapper. Both stay under the
  // 262144 cap checked below.
  const std::string objects = nested(43000, R"({"a":)", "}");
  const std::string arrays = nested(130000, "[", "]");
  ASSERT_LE(objects.size(), 262144u);
  ASSERT_LE(arrays.size(), 262144u);
  EXPECT_EQ(h.Do("PUT", "/api/trainer", objects).status, 200);
  EXPECT_EQ(h.Do("GET", "/api/trainer").body, "{\"progress\":" + objects + "}\n");
  // A stored deep document is compared with the next one too.
  EXPECT_EQ(h.Do("PUT", "/api/trainer", R"({"rev":1})").status, 409);
  EXPECT_EQ(h.Do("PUT", "/api/trainer", R"({"rev":2})").status, 200);
  // This document carries rev 1 while rev 2 is stored, so it is parsed, compared and refused.
  EXPECT_EQ(h.Do("PUT", "/api/trainer", arrays).status, 409);
}

TEST(Trainer, StoredValueThatIsNoObjectIsReplaced) {
  Harness h;
  ASSERT_TRUE(h.db->SetSetting("cw.progress", "[1,2]"));
  // [1,2] parses but is no object, so the revision check is skipped and even rev 0 is taken.
  EXPECT_EQ(h.Do("PUT", "/api/trainer", R"({"rev":0})").status, 200);
  EXPECT_EQ(*h.db->GetSetting("cw.progress", ""), R"({"rev":0})");

  // Text that is no JSON at all (never written by the server) reads as no progress.
  ASSERT_TRUE(h.db->SetSetting("cw.progress", "{broken"));
  EXPECT_EQ(h.Do("GET", "/api/trainer").body, "{\"progress\":null}\n");
}

TEST(Trainer, RacingSavesOfOneRevisionStoreOnce) {
  Harness h;
  ASSERT_EQ(h.Do("PUT", "/api/trainer", R"({"rev":1})").status, 200);
  constexpr int kWriters = 24;
  std::atomic<int> ok{0}, conflict{0};
  // Every writer spins on this flag, so their PUTs start as close together as possible.
  std::atomic<bool> go{false};
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      Response w = h.Do("PUT", "/api/trainer", R"({"rev":2,"tab":)" + std::to_string(i) + "}");
      if (w.status == 200) ++ok;
      if (w.status == 409) ++conflict;
    });
  }
  go = true;
  // Destroying the jthreads joins them, so the counts below are final.
  writers.clear();
  // With rev 1 stored, the first writer through trainerMu stores rev 2; every later one finds rev
  // 2 stored and gets 409.
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), kWriters - 1);
}

}  // namespace
}  // namespace qm::server
