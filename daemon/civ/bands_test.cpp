#include "civ/bands.h"

#include <gtest/gtest.h>

#include "civ/commands.h"

namespace qm::civ {
namespace {

std::vector<std::string> Names(const std::vector<Band>& bands) {
  std::vector<std::string> out;
  for (const auto& b : bands) out.push_back(b.Name);
  return out;
}

TEST(BandsTest, Tables) {
  EXPECT_EQ(HFBands().size(), 11u);
  EXPECT_EQ(VHFBands().size(), 2u);
  EXPECT_EQ(Names(AllBands()),
            (std::vector<std::string>{"160m", "80m", "60m", "40m", "30m", "20m", "17m", "15m",
                                      "12m", "10m", "6m", "2m", "70cm"}));
  auto b = BandByName("30m");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (Band{"30m", 10100000, 10150000, 10130000, "CW"}));
  EXPECT_FALSE(BandByName("20M").has_value());
  json::OrderedJson j = AllBands().back();
  EXPECT_EQ(json::Dump(j),
            R"({"name":"70cm","lowHz":420000000,"highHz":450000000,"defaultHz":446000000,)"
            R"("defaultMode":"FM"})");
}

TEST(BandsTest, BandForIncludesEdges) {
  struct Case {
    uint64_t hz;
    const char* want;  // "" for no band
  } cases[] = {{1800000, "160m"},   {2000000, "160m"}, {2000001, ""},    {14074000, "20m"},
               {14350000, "20m"},   {14350001, ""},    {50313000, "6m"}, {144174000, "2m"},
               {450000000, "70cm"}, {5000000, ""},     {0, ""}};
  for (const auto& c : cases) {
    auto b = BandFor(c.hz);
    EXPECT_EQ(b ? b->Name : "", c.want) << c.hz;
  }
}

TEST(BandsTest, PerModel) {
  EXPECT_EQ(BandsForAddr(AddrIC706).size(), 12u);
  EXPECT_EQ(BandsForAddr(AddrIC706MKII).back().Name, "2m");
  EXPECT_EQ(BandsForAddr(AddrIC706MKIIG).size(), 13u);
  EXPECT_EQ(BandsForAddr(AddrIC705).size(), 13u);
  EXPECT_EQ(Names(BandsForAddr(AddrIC9700)), (std::vector<std::string>{"2m", "70cm"}));
  EXPECT_EQ(BandsForAddr(AddrIC7300), HFBands());
  EXPECT_EQ(BandsForAddr(0x42), HFBands());

  EXPECT_EQ(AttenuatorSteps(AddrIC7610),
            (std::vector<uint8_t>{0x03, 0x06, 0x09, 0x12, 0x15, 0x18, 0x21}));
  EXPECT_EQ(AttenuatorSteps(AddrIC7300), (std::vector<uint8_t>{0x20}));
  EXPECT_EQ(AttenuatorSteps(0x00), (std::vector<uint8_t>{0x20}));
}

TEST(BandsTest, PlanMode) {
  struct Case {
    uint64_t hz;
    const char* mode;
    const char* want;
  } cases[] = {
      {7100000, "FM", "LSB"},  {28500000, "FM", "USB"},  {29600000, "FM", "FM"},
      {5000000, "FM", "LSB"},  {14200000, "USB", "USB"}, {10120000, "fm", "CW"},
      {12000000, "FM", "USB"}, {145000000, "FM", "FM"},  {7100000, "AM", "AM"},
      {29000000, "FM", "FM"},  {28999999, "FM", "USB"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanMode(c.hz, c.mode), c.want) << c.hz << " " << c.mode;
}

}  // namespace
}  // namespace qm::civ
