#include "server/assets.h"

#include <gtest/gtest.h>

#include "server/testutil.h"

namespace qm::server {
namespace {

TEST(FileTree, EmbeddedBundleAndSubTree) {
  FileTree all(testing::TestBundle());
  ASSERT_TRUE(all.Stat("dist/index.html").has_value());
  EXPECT_TRUE(all.Stat("dist")->dir);

  FileTree dist = all.Sub("dist");
  EXPECT_EQ(dist.size(), all.size());
  auto index = dist.Stat("index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE(index->dir);
  EXPECT_EQ(index->data, "<!DOCTYPE html><html><body>control head</body></html>\n");
  EXPECT_TRUE(dist.Stat("_next")->dir);
  EXPECT_TRUE(dist.Stat("_next/static/chunks")->dir);
  EXPECT_TRUE(dist.Stat(".")->dir);
  EXPECT_FALSE(dist.Stat("dist/index.html").has_value());

  for (const char* bad : {"", "/index.html", "../index.html", "docs//index.html", "./index.html",
                          "docs/", "docs/."}) {
    EXPECT_FALSE(dist.Stat(bad).has_value()) << bad;
  }
  EXPECT_EQ(all.Sub("nothing-here").size(), 0u);
}

TEST(FileTree, EveryByteSurvivesEmbedding) {
  // The fixture holds every byte value up and down, with a trigraph-like "??=", a quote and a
  // backslash between.
  std::string want;
  for (int i = 0; i < 256; ++i) want += static_cast<char>(i);
  want += "?\?=\"\\";
  for (int i = 255; i >= 0; --i) want += static_cast<char>(i);
  auto f = FileTree(testing::TestBundle()).Stat("dist/_next/static/media/bytes.bin");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, want);
}

TEST(ContentTypes, ByExtensionAndSniffed) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/app.JS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.png", "image/png"},
      {"trainer.webmanifest", "application/manifest+json"},
      {"index.txt", "text/plain; charset=utf-8"},
      {"font.woff2", "font/woff2"},
      {"LICENSE", ""},
      {"dir.v2/file", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.want) << c.name;

  EXPECT_EQ(DetectContentType("  <!DOCTYPE HTML><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(DetectContentType("plain words\n"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string_view("\x00\x01\x02", 3)), "application/octet-stream");
}

class Ranges : public ::testing::Test {
 protected:
  Response Get(std::vector<std::pair<std::string, std::string>> headers,
               std::string method = "GET") {
    Request r = MakeRequest(method, "/f.txt", "", std::move(headers));
    Response w;
    ServeContent(r, w, "f.txt", data);
    return w;
  }
  const std::string_view data = "0123456789";  // 10 bytes
};

TEST_F(Ranges, WholeFile) {
  Response w = Get({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Body(), data);
  EXPECT_EQ(w.header.Get("Content-Length"), "10");
  EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes");
  // The answer points into the file's bytes instead of copying them.
  EXPECT_EQ(w.Body().data(), data.data());
}

TEST_F(Ranges, SingleRanges) {
  struct Case {
    const char* range;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=0-4", "01234", "bytes 0-4/10"},
      {"bytes=5-", "56789", "bytes 5-9/10"},
      {"bytes=-3", "789", "bytes 7-9/10"},
      {"bytes=-30", "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", "89", "bytes 8-9/10"},
      {"bytes= 2-3 ", "23", "bytes 2-3/10"},
      // A range past the end is dropped when another overlaps.
      {"bytes=20-30,1-1", "1", "bytes 1-1/10"},
  };
  for (const Case& c : cases) {
    Response w = Get({{"Range", c.range}});
    EXPECT_EQ(w.status, 206) << c.range;
    EXPECT_EQ(w.Body(), c.body) << c.range;
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(std::strlen(c.body))) << c.range;
  }
}

TEST_F(Ranges, MultipleRanges) {
  Response w = Get({{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(w.status, 206);
  std::string ctype = w.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n89\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(Ranges, BadAndUnsatisfiableRanges) {
  Response none = Get({{"Range", "bytes=10-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header.Get("Content-Range"), "bytes */10");
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");

  for (const char* bad : {"bytes=x-1", "bytes=5-2", "items=0-1", "bytes=--1", "bytes=1"}) {
    Response w = Get({{"Range", bad}});
    EXPECT_EQ(w.status, 416) << bad;
    EXPECT_EQ(w.body, "invalid range\n") << bad;
  }
  // Ranges that add up to more than the file: the whole file instead.
  Response big = Get({{"Range", "bytes=0-,0-"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.Body(), data);
}

TEST_F(Ranges, ConditionalHeaders) {
  // The embedded files carry no validators: If-Range never matches, so the whole file goes.
  Response if_range = Get({{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}});
  EXPECT_EQ(if_range.status, 200);
  EXPECT_EQ(if_range.Body(), data);

  EXPECT_EQ(Get({{"If-None-Match", "*"}}).status, 304);
  EXPECT_TRUE(Get({{"If-None-Match", "*"}}).Body().empty());
  EXPECT_EQ(Get({{"If-None-Match", "\"v1\""}}).status, 200);
  EXPECT_EQ(Get({{"If-Match", "\"v1\""}}).status, 412);
  EXPECT_EQ(Get({{"If-Match", "*"}}).status, 200);
}

}  // namespace
}  // namespace qm::server
