#include "base/json.h"

#include <gtest/gtest.h>

namespace qm::json {
namespace {

struct Inner {
  int n = 0;
};
Status FromJson(const Json& j, Inner& out) { return Get(j, "n", out.n); }

TEST(JsonTest, CheckedGettersRefuseWrongTypesAndNarrowing) {
  auto j = Parse(R"({"civAddr":300,"baud":-1,"name":"x","on":true,"f":1.5,"big":18446744073709551615,
                     "list":[1,2],"inner":{"n":4},"nil":null})")
               .value();
  uint8_t addr = 7;
  auto st = Get(j, "civAddr", addr);
  EXPECT_FALSE(st);
  EXPECT_EQ(addr, 7) << "a refused value leaves the field alone";
  int baud_unsigned_target = 0;
  EXPECT_TRUE(Get(j, "baud", baud_unsigned_target));
  unsigned baud = 0;
  EXPECT_FALSE(Get(j, "baud", baud));
  uint64_t big = 0;
  EXPECT_TRUE(Get(j, "big", big));
  EXPECT_EQ(big, UINT64_MAX);
  int64_t big_signed = 0;
  EXPECT_FALSE(Get(j, "big", big_signed));
  std::string name;
  EXPECT_FALSE(Get(j, "on", name));
  EXPECT_TRUE(Get(j, "name", name));
  EXPECT_EQ(name, "x");
  int from_float = 0;
  EXPECT_FALSE(Get(j, "f", from_float));
  double f = 0;
  EXPECT_TRUE(Get(j, "f", f));
  EXPECT_EQ(f, 1.5);
  std::vector<int> list;
  EXPECT_TRUE(Get(j, "list", list));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  Inner inner;
  EXPECT_TRUE(Get(j, "inner", inner));
  EXPECT_EQ(inner.n, 4);
  int untouched = 9;
  EXPECT_TRUE(Get(j, "nil", untouched));
  EXPECT_TRUE(Get(j, "missing", untouched));
  EXPECT_EQ(untouched, 9);
  EXPECT_EQ(Get(j, "civAddr", addr).error().message(), "json: \"civAddr\": 300 is out of range");
}

TEST(JsonTest, TimesReadAsRFC3339) {
  auto j = Parse(R"({"at":"2024-05-01T12:00:00Z","bad":"yesterday"})").value();
  Time t;
  ASSERT_TRUE(Get(j, "at", t));
  EXPECT_EQ(text::FormatRFC3339(t), "2024-05-01T12:00:00Z");
  EXPECT_FALSE(Get(j, "bad", t));
}

TEST(JsonTest, ParseAndDumpNeverThrow) {
  EXPECT_FALSE(Parse("{bad").has_value());
  Json j = {{"text", std::string("ok\xff")}};
  EXPECT_EQ(Dump(j), "{\"text\":\"ok\xef\xbf\xbd\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(Dump(o), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace qm::json
