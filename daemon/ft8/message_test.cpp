#include "ft8/message.h"

#include <gtest/gtest.h>

#include <thread>

#include "ft8/coding.h"

namespace qm::ft8 {
namespace {

TEST(Message, RoundTripsThroughEveryForm) {
  struct Case {
    const char* in;
    const char* out;
    int type;
  } cases[] = {
      {"cq dx w1aw fn43", "CQ DX W1AW FN43", 1},
      {"  CQ   W1AW  ", "CQ W1AW", 1},
      {"CQ 123 W1AW FN43", "CQ 123 W1AW FN43", 1},
      {"CQ 007 W1AW", "CQ 007 W1AW", 1},
      {"CQ POTA W1AW FN31", "CQ POTA W1AW FN31", 1},
      {"W1AW K1ABC R-07", "W1AW K1ABC R-07", 1},
      {"W1AW K1ABC +5", "W1AW K1ABC +05", 1},
      {"W1AW K1ABC -15dB", "W1AW K1ABC -15", 1},
      {"W1AW K1ABC -30", "W1AW K1ABC -30", 1},
      {"W1AW K1ABC +99", "W1AW K1ABC +99", 1},
      {"W1AW K1ABC RR73", "W1AW K1ABC RR73", 1},
      {"W1AW K1ABC RRR", "W1AW K1ABC RRR", 1},
      {"W1AW K1ABC 73", "W1AW K1ABC 73", 1},
      {"W1AW K1ABC R FN42", "W1AW K1ABC R FN42", 1},
      {"W1AW K1ABC AA00", "W1AW K1ABC AA00", 1},
      {"W1AW K1ABC RR99", "W1AW K1ABC RR99", 1},
      {"W1AW/P K1ABC JO22", "W1AW/P K1ABC JO22", 2},
      {"W1AW K1ABC/R EN37", "W1AW K1ABC/R EN37", 1},
      // Call-area digit too far in for a base call: hashed.
      {"3DA0XYZ W1AW", "<3DA0XYZ> W1AW", 1},
      {"3DA0A W1AW", "<3DA0A> W1AW", 1},
      {"3XA1BC W1AW", "<3XA1BC> W1AW", 1},
      {"CQ 3DA0XYZ FN42", "CQ 3DA0XYZ", 4},
      // A CQ, QRZ or DE never hashes the call it makes known.
      {"CQ GB70ABC IO91", "CQ GB70ABC", 4},
      {"QRZ GB70ABC", "QRZ GB70ABC", 0},
      {"DE YW18FIFA", "DE YW18FIFA", 0},
      {"CQ DX GB70ABC", "CQ DX GB70ABC", 0},
      {"<GB70ABC> W1AW -10", "<GB70ABC> W1AW -10", 1},
      {"DE W1AW", "DE W1AW", 1},
      {"QRZ W1AW", "QRZ W1AW", 1},
      {"CQ PJ4/W1AW FN43", "CQ PJ4/W1AW", 4},
      {"PJ4/K1ABC <W9XYZ> RRR", "PJ4/K1ABC <W9XYZ> RRR", 4},
      {"K1ABC/P W9XYZ/R", "<K1ABC/P> W9XYZ/R", 4},
      {"TNX 73 GL", "TNX 73 GL", 0},
      {"hello world", "HELLO WORLD", 0},
      {"R U THERE?", "R U THERE?", 0},
      {"A+B-C./?", "A+B-C./?", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto table = NewHashTable();
    auto p = EncodeMessage(c.in, table.get());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(MessageType(*p), c.type);
    EXPECT_EQ(p->at(9) & 0x07, 0);
    auto t = DecodeMessage(*p, table.get());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(*t, c.out);
  }
}

TEST(Message, CQModifierFieldValue) {
  auto p = EncodeMessage("cq dx w1aw fn43", nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadBits(*p, 0, 28), 3u + 1000 + (4 * 27 + 24));
  EXPECT_EQ(ParseCQModifier("CQ 123"), 123);
  EXPECT_EQ(ParseCQModifier("CQ 12"), std::nullopt);     // digits must be exactly three
  EXPECT_EQ(ParseCQModifier("CQ A1"), std::nullopt);     // no mix
  EXPECT_EQ(ParseCQModifier("CQ ABCDE"), std::nullopt);  // at most four
  EXPECT_EQ(ParseCQModifier("CQ "), std::nullopt);
}

TEST(Message, GridReportValues) {
  EXPECT_EQ(PackGrid(""), 32401);
  EXPECT_EQ(PackGrid("RR73"), 32373);  // the grid square, as other encoders send it
  EXPECT_EQ(UnpackGrid(0, 32403), "RR73");
  EXPECT_EQ(UnpackGrid(0, 32373), "RR73");
  EXPECT_EQ(PackGrid("RRR"), 32402);
  EXPECT_EQ(PackGrid("73"), 32404);
  EXPECT_EQ(PackGrid("AA00"), 0);
  EXPECT_EQ(PackGrid("RR99"), 32399);
  EXPECT_EQ(PackGrid("R-07"), 32768 + 32435 - 7);
  EXPECT_EQ(PackGrid("-31"), 32401);  // would collide with 73
  EXPECT_EQ(PackGrid("-99"), 32401);  // would land in the grid range
  EXPECT_EQ(PackGrid("5"), 32401);
  EXPECT_EQ(PackGrid("SS00"), 32401);
  EXPECT_EQ(ParseSignedDD("+05"), 5);
  EXPECT_EQ(ParseSignedDD("-7"), -7);
  EXPECT_EQ(ParseSignedDD("-15dB"), -15);
  EXPECT_EQ(ParseSignedDD("5"), std::nullopt);
  EXPECT_EQ(ParseSignedDD("-"), std::nullopt);
  EXPECT_EQ(ParseSignedDD("-123"), std::nullopt);
  EXPECT_EQ(UnpackGrid(0, 32435 + 5), "+05");
  EXPECT_EQ(UnpackGrid(1, 32435 - 7), "R-07");
  EXPECT_EQ(UnpackGrid(1, 0), "R AA00");
}

// The fallback ladder: standard, then nonstandard, then free text; only the free-text step's
// error reaches the caller.
TEST(Message, FallbackLadder) {
  auto table = NewHashTable();
  // One /P and one /R: not standard; nonstandard with the first call hashed, no third field.
  auto p = EncodeMessage("K1ABC/P W9XYZ/R RR73", table.get());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(MessageType(*p), 4);
  EXPECT_EQ(DecodeMessage(*p, table.get()).value(), "<K1ABC/P> W9XYZ/R RR73");

  // A compound call with a report: standard, the compound call as a 22-bit hash.
  p = EncodeMessage("W1AW PJ4/K1ABC -05", table.get());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(MessageType(*p), 1);
  EXPECT_EQ(DecodeMessage(*p, table.get()).value(), "W1AW <PJ4/K1ABC> -05");
  EXPECT_EQ(DecodeMessage(*p, nullptr).value(), "W1AW <...> -05");
  auto fresh = NewHashTable();
  EXPECT_EQ(DecodeMessage(*p, fresh.get()).value(), "W1AW <...> -05");

  // Four fields go to free text, and fail there when too long.
  auto long4 = EncodeMessage("W1AW K1ABC FN42 EXTRA", table.get());
  ASSERT_FALSE(long4.has_value());
  EXPECT_EQ(long4.error().message(), "ft8: free text is limited to 13 characters");
  auto bad = EncodeMessage("HI @ YOU", table.get());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "ft8: \"@\" cannot be sent in free text");
  auto utf = EncodeMessage("HÉ", table.get());
  ASSERT_FALSE(utf.has_value());
  EXPECT_EQ(utf.error().message(), "ft8: \"É\" cannot be sent in free text");
  EXPECT_FALSE(EncodeMessage("   ", table.get()).has_value());
  // A third field that is neither grid nor report is not sent in the nonstandard form.
  auto odd = EncodeMessage("W1AW K1ABC -123456", table.get());
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(MessageType(*odd), 4);
  EXPECT_EQ(DecodeMessage(*odd, table.get()).value(), "<W1AW> K1ABC");
}

TEST(Message, DecodeRefusals) {
  Payload p{};
  WriteBits(p, 74, 3, 6);
  EXPECT_EQ(DecodeMessage(p, nullptr).error().message(), "ft8: message type 6 not supported");
  p = {};
  WriteBits(p, 71, 3, 2);
  EXPECT_EQ(DecodeMessage(p, nullptr).error().message(), "ft8: message type 0.2 not supported");
  p = {};
  WriteBits(p, 0, 28, 600000);
  WriteBits(p, 29, 28, 6257896 + 1000);
  WriteBits(p, 74, 3, 1);
  EXPECT_EQ(DecodeMessage(p, nullptr).error().message(), "ft8: bad first callsign");
  WriteBits(p, 0, 28, 2);
  WriteBits(p, 29, 28, 2000000);
  EXPECT_EQ(DecodeMessage(p, nullptr).error().message(), "ft8: bad second callsign");
  std::array<uint8_t, 9> shortPayload{};
  EXPECT_FALSE(DecodeMessage(shortPayload, nullptr).has_value());
}

TEST(Message, HashTableStoresAndLooksUp) {
  auto table = NewHashTable();
  auto h = table->Save("PJ4/K1ABC");
  ASSERT_TRUE(h.has_value());
  EXPECT_LT(*h, 1u << 22);
  EXPECT_EQ(table->Lookup(22, *h), "<PJ4/K1ABC>");
  EXPECT_EQ(table->Lookup(12, *h >> 10), "<PJ4/K1ABC>");
  EXPECT_EQ(table->Lookup(10, *h >> 12), "<PJ4/K1ABC>");
  EXPECT_EQ(table->Lookup(16, *h), "<...>");
  EXPECT_EQ(table->Lookup(22, (*h + 1) % (1u << 22)), "<...>");
  EXPECT_FALSE(table->Save("K1@BC").has_value());
  // Characters past the eleventh do not count.
  EXPECT_EQ(HashCall("ABCDEFGHIJKX"), HashCall("ABCDEFGHIJK"));
  // A decode of a full call fills the table for later hashes.
  auto sender = NewHashTable();
  auto p = EncodeMessage("CQ PJ4/K1ABC", sender.get());
  ASSERT_TRUE(p.has_value());
  auto receiver = NewHashTable();
  EXPECT_EQ(DecodeMessage(*p, receiver.get()).value(), "CQ PJ4/K1ABC");
  auto reply = EncodeMessage("W9XYZ <PJ4/K1ABC> -10", nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(DecodeMessage(*reply, receiver.get()).value(), "W9XYZ <PJ4/K1ABC> -10");
}

TEST(Message, HashTableIsSafeAcrossTasks) {
  auto table = NewHashTable();
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string call = fmt::format("K{}A{:03d}", t, i);
        auto h = table->Save(call);
        ASSERT_TRUE(h.has_value());
        EXPECT_NE(table->Lookup(22, *h), "<...>");
      }
    });
  }
}

TEST(Message, BaseCallForms) {
  EXPECT_EQ(PackBasecall("K1ABC"), PackBasecall(" K1ABC"));
  EXPECT_LT(PackBasecall("AB"), 0);
  EXPECT_LT(PackBasecall("HELLO"), 0);
  EXPECT_GE(PackBasecall("3X1ABC"), 0);
  EXPECT_LT(PackBasecall("3DA0XY"), 0);
  EXPECT_LT(PackBasecall("3XA1AB"), 0);
  // Six characters that happen to start "3D0" or "Q" and a letter are shown as they are.
  EXPECT_EQ(Unpack28(6257896 + static_cast<uint32_t>(PackBasecall("3D0XY")), 0, 1, nullptr),
            "3D0XY");
  EXPECT_EQ(Unpack28(6257896 + static_cast<uint32_t>(PackBasecall("QA1AB")), 0, 1, nullptr),
            "QA1AB");
  EXPECT_EQ(Unpack28(6257896 + static_cast<uint32_t>(PackBasecall("K1ABC")), 1, 4, nullptr),
            std::nullopt);  // p1 outside types 1 and 2
  EXPECT_EQ(Unpack28(1003 + 4 * 27 + 24, 0, 1, nullptr), "CQ DX");
}

}  // namespace
}  // namespace qm::ft8
