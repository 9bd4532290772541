// The update check: which published builds count as newer, and the manifest read from a local
// release service.
#include "update/update.h"

#include <gtest/gtest.h>

#include "base/http_test_server.h"

namespace qm::update {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

constexpr std::string_view kOwn = "quillmoor-1.0.0-2026-12-01-1a2b3c4";

TEST(Compare, WhatCountsAsNewer) {
  struct Case {
    std::string_view own;
    std::string_view stem;
    std::string_view date;
    std::string_view hash;
    bool newer;
  };
  const Case cases[] = {
      // Another day, another revision.
      {kOwn, "quillmoor-1.0.1-2026-12-05-9f9f9f9", "2026-12-05", "9f9f9f9", true},
      // The same day and another revision is newer.
      {kOwn, "quillmoor-1.0.0-2026-12-01-7777777", "2026-12-01", "7777777", true},
      // An older date never is, whatever the revision.
      {kOwn, "quillmoor-1.0.1-2026-11-30-9f9f9f9", "2026-11-30", "9f9f9f9", false},
      // The own stem, or the own revision.
      {kOwn, kOwn, "2026-12-09", "9f9f9f9", false},
      {kOwn, "quillmoor-1.0.1-2026-12-05-1a2b3c4", "2026-12-05", "1a2b3c4", false},
      // No stem in the manifest.
      {kOwn, "", "2026-12-05", "9f9f9f9", false},
      // An own stem of fewer than six pieces never sees a newer build.
      {"quillmoor-1.0.0-2026-12", "quillmoor-1.0.1-2026-12-05-9f9f9f9", "2026-12-05", "9f9f9f9",
       false},
      {"", "quillmoor-1.0.1-2026-12-05-9f9f9f9", "2026-12-05", "9f9f9f9", false},
  };
  for (const Case& c : cases) {
    auto got = Compare(c.own, c.stem, c.date, "1.0.1", c.hash, "https://example.org/r");
    EXPECT_EQ(got.has_value(), c.newer) << c.stem << " " << c.date;
    if (got) {
      EXPECT_EQ(*got, (Available{.Version = "1.0.1",
                                 .Date = std::string(c.date),
                                 .Hash = std::string(c.hash),
                                 .Page = "https://example.org/r"}));
    }
  }
}

TEST(Manifest, ReadsTheReleaseServicesDocument) {
  auto m = ParseManifest(R"({"version":"1.0.1","date":"2026-12-05","hash":"9f9f9f9",
      "stem":"quillmoor-1.0.1-2026-12-05-9f9f9f9","page":"https://example.org/r",
      "downloads":{"linux-amd64.tar.gz":"https://example.org/a.tgz"},
      "sha256":{"linux-amd64.tar.gz":"ab"},"extra":1})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Stem, "quillmoor-1.0.1-2026-12-05-9f9f9f9");
  EXPECT_EQ(m->Downloads.at("linux-amd64.tar.gz"), "https://example.org/a.tgz");
  EXPECT_EQ(m->SHA256.at("linux-amd64.tar.gz"), "ab");
  for (const char* bad :
       {"[]", "{\"version\":1}", "{\"downloads\":[]}", "{\"sha256\":{\"a\":1}}", "<html>", ""}) {
    EXPECT_FALSE(ParseManifest(bad).has_value()) << bad;
  }
}

TEST(Check, AsksTheManifestAndJudgesIt) {
  std::string body = R"({"version":"1.0.1","date":"2026-12-05","hash":"9f9f9f9",
      "stem":"quillmoor-1.0.1-2026-12-05-9f9f9f9","page":"https://example.org/r"})";
  TestServer server([&](const ServedRequest& r) {
    if (r.target == "/old") return Reply{302, {{"Location", "/version.json"}}, ""};
    return Reply{200, {}, body};
  });
  auto found = Check(kOwn, server.URL("/old"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Version, "1.0.1");
  EXPECT_EQ(server.Requests().back().target, "/version.json");

  // The newest build already.
  body = R"({"stem":"quillmoor-1.0.0-2026-12-01-1a2b3c4","hash":"1a2b3c4","date":"2026-12-01"})";
  auto same = Check(kOwn, server.URL("/version.json"));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());

  // A development build, or any stem not of this product, asks nothing.
  size_t asked = server.Requests().size();
  for (std::string_view stem :
       {std::string_view(""), std::string_view("other-1.0.0-2026-12-05-1")}) {
    auto none = Check(stem, server.URL("/version.json"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(server.Requests().size(), asked);

  // Something that is not a manifest, and nothing at all, are errors.
  body = "<html>maintenance</html>";
  EXPECT_FALSE(Check(kOwn, server.URL("/version.json")).has_value());
  server.Stop();
  auto down = Check(kOwn, server.URL("/version.json"));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(Is(down.error(), http::ErrURL)) << down.error().message();
}

TEST(Check, AManifestPastTheCapIsCutAndRefused) {
  std::string big = R"({"stem":"quillmoor-1.0.1-2026-12-05-9f9f9f9","page":")" +
                    std::string(70 * 1024, 'x') + R"("})";
  TestServer server([&](const ServedRequest&) { return Reply{200, {}, big}; });
  EXPECT_FALSE(Fetch(server.URL("/version.json")).has_value());
}

}  // namespace
}  // namespace qm::update
