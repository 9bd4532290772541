/*
 * Checks the packed-decimal helpers against fixed byte patterns, encode-then-decode round trips,
 * the exact error text for bad nibbles, and the overflow guards of both decoders at their 64- and
 * 32-bit limits.
 */
#include "civ/bcd.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qm::civ {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BCDTest, EncodeFrequencyOrder) {
  EXPECT_EQ(EncodeFreqBCD(14074000, 5), (Bytes{0x00, 0x40, 0x07, 0x14, 0x00}));
  // Five bytes keep only the ten lowest digits: 1234567890123 keeps 4567890123, written low pair
  // first as 23 01 89 67 45.
  EXPECT_EQ(EncodeFreqBCD(1234567890123, 5), (Bytes{0x23, 0x01, 0x89, 0x67, 0x45}));  // truncated
  EXPECT_EQ(EncodeFreqBCD(150, 2), (Bytes{0x50, 0x01}));
  // A count of zero or below yields no bytes rather than failing.
  EXPECT_TRUE(EncodeFreqBCD(5, 0).empty());
  EXPECT_TRUE(EncodeFreqBCD(5, -1).empty());
}

TEST(BCDTest, EncodePlainOrder) {
  EXPECT_EQ(EncodeBCD(128, 2), (Bytes{0x01, 0x28}));
  EXPECT_EQ(EncodeBCD(255, 2), (Bytes{0x02, 0x55}));
  // Two bytes keep four digits: 12345 becomes 2345, written high pair first as 23 45.
  EXPECT_EQ(EncodeBCD(12345, 2), (Bytes{0x23, 0x45}));  // truncated
  EXPECT_EQ(EncodeBCD(25, 1), (Bytes{0x25}));
  EXPECT_TRUE(EncodeBCD(5, -3).empty());
}

TEST(BCDTest, DecodeRoundTrips) {
  for (uint64_t v : {0ull, 1ull, 99ull, 14074000ull, 146520000ull, 9999999999ull}) {
    auto d = DecodeFreqBCD(EncodeFreqBCD(v, 5));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, v);
  }
  for (uint32_t v : {0u, 50u, 128u, 255u, 9999u}) {
    auto d = DecodeBCD(EncodeBCD(v, 2));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, v);
  }
  // An empty span decodes to 0, not to an error.
  EXPECT_EQ(*DecodeFreqBCD(Bytes{}), 0u);
  EXPECT_EQ(*DecodeBCDByte(0x99), 99);
}

TEST(BCDTest, InvalidNibbles) {
  EXPECT_EQ(DecodeFreqBCD(Bytes{0x00, 0x1A}).error().message(), "civ: invalid BCD byte 0x1a");
  EXPECT_EQ(DecodeBCD(Bytes{0xA0}).error().message(), "civ: invalid BCD byte 0xa0");
  EXPECT_EQ(DecodeBCDByte(0xFF).error().message(), "civ: invalid BCD byte 0xff");
}

TEST(BCDTest, LongFrequencyNeverWraps) {
  // Ten bytes hold 20 digits; 18,446,744,073,709,551,615 is the largest 64-bit value.
  Bytes max = EncodeFreqBCD(std::numeric_limits<uint64_t>::max(), 10);
  ASSERT_TRUE(DecodeFreqBCD(max).has_value());
  EXPECT_EQ(*DecodeFreqBCD(max), std::numeric_limits<uint64_t>::max());

  // Twenty nines exceed the 20-digit maximum above, so the decoder must report overflow instead of
  // wrapping.
  Bytes over(10, 0x99);
  auto r = DecodeFreqBCD(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "civ: BCD number does not fit in 64 bits");

  // Longer than ten bytes: only high zero bytes are harmless.
  Bytes padded = EncodeFreqBCD(14074000, 5);
  // Sixteen bytes whose top eleven are zero still decode, because zero bytes add nothing to the
  // value.
  padded.resize(16, 0x00);
  EXPECT_EQ(*DecodeFreqBCD(padded), 14074000u);
  Bytes eleven(11, 0x00);
  // A single non-zero eleventh byte puts the value past 64 bits and must fail.
  eleven[10] = 0x01;  // 10^20
  EXPECT_FALSE(DecodeFreqBCD(eleven).has_value());
}

TEST(BCDTest, LongPlainNumberNeverWraps) {
  // 4294967295 is the largest 32-bit value; ending in 96 instead of 95 goes one past it and must
  // fail.
  EXPECT_EQ(*DecodeBCD(Bytes{0x42, 0x94, 0x96, 0x72, 0x95}), 4294967295u);
  EXPECT_FALSE(DecodeBCD(Bytes{0x42, 0x94, 0x96, 0x72, 0x96}).has_value());
  EXPECT_FALSE(DecodeBCD(Bytes(6, 0x99)).has_value());
}

TEST(BCDTest, RITOffset) {
  // The leading 00 is the sub-command and is skipped, 50 01 read low pair first give 150, and the
  // sign byte 01 makes it negative.
  EXPECT_EQ(*DecodeRITOffset(Bytes{0x00, 0x50, 0x01, 0x01}), -150);
  EXPECT_EQ(*DecodeRITOffset(Bytes{0x00, 0x99, 0x99, 0x00}), 9999);
  EXPECT_EQ(*DecodeRITOffset(Bytes{0x00, 0x50, 0x01, 0x02}), -150);  // any non-zero sign
  EXPECT_EQ(DecodeRITOffset(Bytes{0x00, 0x50, 0x01}).error().message(),
            "civ: short RIT payload (3 bytes)");
  EXPECT_EQ(DecodeRITOffset(Bytes{0x00, 0x5A, 0x01, 0x00}).error().message(),
            "civ: invalid BCD byte 0x5a");
}

}  // namespace
}  // namespace qm::civ
