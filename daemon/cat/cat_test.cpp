#include "cat/cat.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qm::cat {
namespace {

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::vector<civ::Update> FeedText(Codec& c, std::string_view s) {
  return c.Feed(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(DialectTest, Names) {
  EXPECT_EQ(Kenwood.String(), "kenwood");
  EXPECT_EQ(Yaesu.String(), "yaesu");
  EXPECT_EQ(Dialect{7}.String(), "kenwood");
}

TEST(BuilderTest, Commands) {
  Codec k = New(Kenwood);
  Codec y = New(Yaesu);
  struct Case {
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {k.ReadFreq(), "FA;"},
      {y.ReadFreq(), "FA;"},
      {k.SetFreq(14074000), "FA00014074000;"},
      {y.SetFreq(14074000), "FA014074000;"},
      {y.SetFreq(1234567890), "FA1234567890;"},  // wider than nine digits: written in full
      {k.SetFreq(0), "FA00000000000;"},
      {k.ReadMode(), "MD;"},
      {y.ReadMode(), "MD0;"},
      {k.SetPTT(true), "TX;"},
      {k.SetPTT(false), "RX;"},
      {y.SetPTT(true), "TX1;"},
      {y.SetPTT(false), "TX0;"},
      {k.ReadPTT(), "IF;"},
      {y.ReadPTT(), "TX;"},
      {k.ReadSMeter(), "SM0;"},
      {y.ReadSMeter(), "SM0;"},
      {k.ReadID(), "ID;"},
      {y.ReadID(), "ID;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.got), c.want);
}

TEST(BuilderTest, SetMode) {
  struct Case {
    Dialect d;
    const char* name;
    const char* want;  // nullptr: an error
  } cases[] = {
      {Kenwood, "USB", "MD2;"},   {Kenwood, "FSK", "MD6;"},   {Kenwood, "FSK-R", "MD9;"},
      {Kenwood, "CW-R", "MD7;"},  {Kenwood, "RTTY", nullptr}, {Kenwood, "USB-D", nullptr},
      {Kenwood, "usb", nullptr},  {Yaesu, "USB", "MD02;"},    {Yaesu, "RTTY", "MD06;"},
      {Yaesu, "DATA-U", "MD0C;"}, {Yaesu, "USB-D", "MD0C;"},  {Yaesu, "AM-N", "MD0D;"},
      {Yaesu, "FSK", nullptr},    {Yaesu, "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = New(c.d).SetMode(c.name);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(Str(*r), c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(),
                std::string("cat: no ") + c.name + " mode on a " + c.d.String() + " radio");
    }
  }
}

// A Kenwood IF answer: 37 characters before ";".
std::string IfAnswer(const std::string& freq11, char tx, char mode) {
  std::string s = "IF" + freq11 + "     " + "+0000" + "000" + "00" + tx + mode + "000000" + "0";
  EXPECT_EQ(s.size(), 37u);
  return s;
}

struct ParseCase {
  const char* name;
  Dialect d;
  std::string msg;       // one complete reply, ";" included
  civ::UpdateKind kind;  // None: no update
  uint64_t hz = 0;
  const char* modeName = "";
  uint16_t value = 0;
  bool on = false;
  const char* ident = "";
};

TEST(ParseTest, Table) {
  using K = civ::UpdateKind;
  ParseCase cases[] = {
      {"k freq", Kenwood, "FA00014074000;", K::Freq, 14074000},
      {"y freq", Yaesu, "FA014074000;", K::Freq, 14074000},
      {"freq with junk", Kenwood, "FA0001407400x;", K::None},
      {"freq with sign", Kenwood, "FA-1;", K::None},
      {"freq read echo", Kenwood, "FA;", K::None},
      {"freq overflow", Kenwood, "FA99999999999999999999;", K::None},
      {"k mode", Kenwood, "MD2;", K::Mode, 0, "USB"},
      {"k mode fsk", Kenwood, "MD6;", K::Mode, 0, "FSK"},
      {"k mode unknown", Kenwood, "MD8;", K::Mode, 0, "unknown"},
      {"k mode zero", Kenwood, "MD0;", K::Mode, 0, "unknown"},
      {"y mode with main", Yaesu, "MD02;", K::Mode, 0, "USB"},
      {"y mode without main", Yaesu, "MD2;", K::Mode, 0, "USB"},
      {"y data-u", Yaesu, "MD0C;", K::Mode, 0, "DATA-U"},
      {"y unknown", Yaesu, "MD0Z;", K::Mode, 0, "unknown"},
      {"y read echo", Yaesu, "MD0;", K::None},
      {"mode too long", Kenwood, "MD23;", K::None},
      {"k smeter", Kenwood, "SM00015;", K::Meter, 0, "", 120},
      {"k smeter clamp", Kenwood, "SM00035;", K::Meter, 0, "", 240},
      {"k smeter negative", Kenwood, "SM-5;", K::Meter, 0, "", 0},
      {"y smeter", Yaesu, "SM0128;", K::Meter, 0, "", 128},
      {"y smeter clamp", Yaesu, "SM0300;", K::Meter, 0, "", 255},
      {"smeter junk", Yaesu, "SM0x;", K::None},
      {"smeter read echo", Kenwood, "SM;", K::None},
      {"y tx on", Yaesu, "TX1;", K::TX, 0, "", 0, true},
      {"y tx off", Yaesu, "TX0;", K::TX, 0, "", 0, false},
      {"y tx two", Yaesu, "TX2;", K::TX, 0, "", 0, true},
      {"y tx bare", Yaesu, "TX;", K::TX, 0, "", 0, false},
      {"k tx ignored", Kenwood, "TX1;", K::None},
      {"k if rx", Kenwood, IfAnswer("00014074000", '0', '2') + ";", K::Status, 14074000, "USB"},
      {"k if tx", Kenwood, IfAnswer("00014074000", '1', '3') + ";", K::Status, 14074000, "CW", 0,
       true},
      {"k if blanks", Kenwood, IfAnswer("   14074000", '0', '2') + ";", K::Status, 14074000, "USB"},
      {"k if bad freq", Kenwood, IfAnswer("0001407x000", '0', '2') + ";", K::None},
      {"k if short", Kenwood, IfAnswer("00014074000", '0', '2').substr(0, 30) + ";", K::None},
      {"k if 31", Kenwood, IfAnswer("00014074000", '0', '2').substr(0, 31) + ";", K::Status,
       14074000, "USB"},
      {"y if ignored", Yaesu, IfAnswer("00014074000", '0', '2') + ";", K::None},
      {"ident", Kenwood, "ID019;", K::Ident, 0, "", 0, false, "019"},
      {"ident empty", Yaesu, "ID;", K::Ident, 0, "", 0, false, ""},
      {"leading newline", Kenwood, "\nFA00014074000;", K::None},
      {"error reply", Kenwood, "?;", K::None},
      {"empty", Kenwood, ";", K::None},
  };
  for (const auto& c : cases) {
    Codec codec = New(c.d);
    auto ups = FeedText(codec, c.msg);
    if (c.kind == K::None) {
      EXPECT_TRUE(ups.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(ups.size(), 1u) << c.name;
    const civ::Update& u = ups[0];
    EXPECT_EQ(u.Kind, c.kind) << c.name;
    EXPECT_EQ(u.Hz, c.hz) << c.name;
    EXPECT_EQ(u.ModeName, c.modeName) << c.name;
    EXPECT_EQ(u.Value, c.value) << c.name;
    EXPECT_EQ(u.On, c.on) << c.name;
    EXPECT_EQ(u.Ident, c.ident) << c.name;
    EXPECT_EQ(u.Name, c.kind == K::Meter ? "s" : "") << c.name;
    EXPECT_EQ(codec.Buffered(), 0u) << c.name;
  }
}

TEST(FeedTest, SplitAtEveryByte) {
  const std::string stream = "FA00014074000;MD2;";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    Codec c = New(Kenwood);
    auto first = FeedText(c, std::string_view(stream).substr(0, cut));
    auto second = FeedText(c, std::string_view(stream).substr(cut));
    // The frequency arrives with the part that holds the first ";".
    size_t wantFirst = cut >= 14 ? (cut >= 18 ? 2 : 1) : 0;
    ASSERT_EQ(first.size(), wantFirst) << cut;
    std::vector<civ::Update> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(all.size(), 2u) << cut;
    EXPECT_EQ(all[0].Kind, civ::UpdateKind::Freq);
    EXPECT_EQ(all[0].Hz, 14074000u);
    EXPECT_EQ(all[1].Kind, civ::UpdateKind::Mode);
    EXPECT_EQ(all[1].ModeName, "USB");
  }
}

TEST(FeedTest, ByteByByte) {
  const std::string stream = "ID0570;FA007074000;MD0C;SM0100;TX1;";
  Codec c = New(Yaesu);
  std::vector<civ::Update> all;
  for (char ch : stream) {
    auto ups = FeedText(c, std::string_view(&ch, 1));
    all.insert(all.end(), ups.begin(), ups.end());
  }
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Ident, "0570");
  EXPECT_EQ(all[1].Hz, 7074000u);
  EXPECT_EQ(all[2].ModeName, "DATA-U");
  EXPECT_EQ(all[3].Value, 100);
  EXPECT_TRUE(all[4].On);
}

TEST(FeedTest, OverlongTailIsDiscarded) {
  Codec c = New(Kenwood);
  EXPECT_TRUE(FeedText(c, std::string(256, 'x')).empty());
  EXPECT_EQ(c.Buffered(), 256u);  // up to 256 bytes wait for their ";"
  EXPECT_TRUE(FeedText(c, std::string(44, 'x')).empty());
  EXPECT_EQ(c.Buffered(), 0u);
  auto ups = FeedText(c, "FA00014074000;");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].Hz, 14074000u);
}

TEST(FeedTest, CompleteRepliesBeforeAnOverlongTailStillCount) {
  Codec c = New(Kenwood);
  auto ups = FeedText(c, "MD1;" + std::string(300, 'x'));
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].ModeName, "LSB");
  EXPECT_EQ(c.Buffered(), 0u);
}

TEST(IdentifyTest, Models) {
  struct Case {
    Dialect d;
    const char* id;
    const char* want;
  } cases[] = {
      // Every entry of the table.
      {Kenwood, "017", "Kenwood TS-570D"},
      {Kenwood, "020", "Kenwood TS-480"},
      {Kenwood, "021", "Kenwood TS-590"},
      {Kenwood, "022", "Kenwood TS-990"},
      {Kenwood, "023", "Kenwood TS-590SG"},
      {Kenwood, "024", "Kenwood TS-890"},
      {Yaesu, "0570", "Yaesu FT-991"},
      {Yaesu, "0670", "Yaesu FT-991A"},
      {Yaesu, "0761", "Yaesu FTDX10"},
      {Yaesu, "0762", "Yaesu FTDX101"},
      {Yaesu, "0800", "Yaesu FT-710"},
      // Unknown identities, and known ones of the wrong length or dialect.
      {Kenwood, "019", "Kenwood (ID 019)"},
      {Kenwood, "025", "Kenwood (ID 025)"},
      {Kenwood, "0570", "Kenwood (ID 0570)"},
      {Kenwood, "17", "Kenwood (ID 17)"},
      {Yaesu, "021", "Yaesu (ID 021)"},
      {Yaesu, "", "Yaesu (ID )"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentifyModel(c.d, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace qm::cat

namespace qm::cat {
namespace {

// Random replies, mostly from the protocol's own alphabet so that real messages form: the
// parser must never crash or hold more than 256 bytes of an unterminated tail.
TEST(FeedTest, RandomInput) {
  std::mt19937 rng(590);
  const std::vector<std::string> tokens = {"FA",
                                           "MD",
                                           "SM",
                                           "TX",
                                           "IF",
                                           "ID",
                                           "0",
                                           "1",
                                           "2",
                                           "C",
                                           "Z",
                                           "-",
                                           "+",
                                           " ",
                                           "\r",
                                           "00014074000",
                                           "99999999999999999999",
                                           ";",
                                           ";",
                                           ";",
                                           "IF00014074000     +0000000000"};
  std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> count(0, 12);
  size_t updates = 0;
  for (Dialect d : {Kenwood, Yaesu}) {
    Codec c = New(d);
    for (int i = 0; i < 5000; ++i) {
      std::string chunk;
      for (int n = count(rng); n > 0; --n) {
        chunk += any(rng) % 10 ? tokens[pick(rng)] : std::string(1, static_cast<char>(any(rng)));
      }
      updates += FeedText(c, chunk).size();
      ASSERT_LE(c.Buffered(), 256u);
    }
  }
  // The tokens make real replies often enough that parsing, not only skipping, is exercised.
  EXPECT_GT(updates, 200u);
}

}  // namespace
}  // namespace qm::cat
