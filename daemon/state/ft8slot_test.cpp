// The FT8/FT4 slot clock, the sender of a message and the word classes of the exchange.
#include "state/ft8slot.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// 2024-01-01T12:00:00Z plus `ms`.
Time At(int64_t ms) { return Time{} + 1704110400s + std::chrono::milliseconds(ms); }

TEST(SlotClock, SlotsAndParities) {
  struct {
    int64_t ms;
    Duration slot;
    int64_t startMs;
    int parity;
    const char* label;
  } cases[] = {
      {0, 15s, 0, 0, "120000"},
      {14999, 15s, 0, 0, "120000"},
      {15000, 15s, 15000, 1, "120015"},
      {29999, 15s, 15000, 1, "120015"},
      {30000, 15s, 30000, 0, "120030"},
      {45000, 15s, 45000, 1, "120045"},
      {7499, 7500ms, 0, 0, "120000"},
      {7500, 7500ms, 7500, 1, "120007"},
      {15000, 7500ms, 15000, 0, "120015"},
      {22600, 7500ms, 22500, 1, "120022"},
  };
  // Start, parity and label are checked together for each instant, so the three functions are held
  // to the same slot boundaries.
  for (const auto& c : cases) {
    Time start = SlotStartAt(At(c.ms), c.slot);
    EXPECT_EQ(start, At(c.startMs)) << c.ms;
    EXPECT_EQ(ParityAt(At(c.ms), c.slot), c.parity) << c.ms;
    EXPECT_EQ(SlotLabel(start), c.label) << c.ms;
  }
  EXPECT_EQ(SlotLength(ft8::ProtocolFT8), 15s);
  EXPECT_EQ(SlotLength(ft8::ProtocolFT4), 7500ms);
}

TEST(SlotClock, ParityHoldsFarFromTheEpoch) {
  // Milliseconds since the epoch pass 2^32 within weeks; the parity must not wrap with them.
  Time farOff = Time{} + std::chrono::hours(24 * 365 * 200) + 15s;
  // Neighbouring slots must alternate and slots two apart must match, whatever the absolute slot
  // number.
  EXPECT_EQ(ParityAt(farOff, 15s), 1 - ParityAt(farOff + 15s, 15s));
  EXPECT_EQ(ParityAt(farOff, 15s), ParityAt(farOff + 30s, 15s));
  // 4294967296 ms is 2^32, past any 32-bit count; the expected parity is worked out directly in
  // 64-bit arithmetic: 4294967296 / 15000 is 286331, which is odd.
  EXPECT_EQ(ParityAt(Time{} + 4294967296ms, 15s), static_cast<int>(4294967296LL / 15000 % 2));
}

// The cases sit on either side of the 16/100 limit: 2.4 s for a 15 s slot and 1.2 s for a 7.5 s
// slot. They also include a time in a slot of the wrong parity.
TEST(SlotClock, ATransmissionMayStartEarlyInASlotOfItsParity) {
  struct {
    int64_t ms;
    Duration slot;
    int parity;
    bool can;
  } cases[] = {
      {2300, 15s, 0, true},           {2400, 15s, 0, true},
      {2500, 15s, 0, false},          {16000, 15s, 0, false},
      {16000, 15s, 1, true},          {0, 15s, 1, false},
      {7500 + 1200, 7500ms, 1, true}, {7500 + 1300, 7500ms, 1, false},
  };
  for (const auto& c : cases) {
    auto got = FT8CanStartNow(At(c.ms), c.slot, c.parity);
    EXPECT_EQ(got.has_value(), c.can) << c.ms << " parity " << c.parity;
    if (got) {
      // When a start is allowed, the time returned is the start of the slot holding the instant,
      // not the instant itself.
      EXPECT_EQ(*got, SlotStartAt(At(c.ms), c.slot));
    }
  }
}

// The plain forms take the second word, and angle-bracket marks come off. Hashed calls that nobody
// resolved ("<...>") have no digit, so they name nobody.
TEST(MessageWords, SenderOfAMessage) {
  struct {
    const char* text;
    const char* sender;
  } cases[] = {
      {"CQ DX W1AW FN43", "W1AW"},
      {"CQ W1AW FN43", "W1AW"},
      {"CQ POTA W1AW", "W1AW"},
      {"CQ W1AW", "W1AW"},
      {"K1ABC <W1AW> -05", "W1AW"},
      {"<K1ABC> W1AW R-05", "W1AW"},
      {"K1ABC W1AW RR73", "W1AW"},
      {"K1ABC PJ4/W1AW 73", "PJ4/W1AW"},
      {"W1AW", ""},
      {"", ""},
      // Free text names nobody unless the word is shaped like a callsign.
      {"TNX BOB 73", ""},
      {"HELLO WORLD", ""},
      {"K1ABC <...> -05", ""},
      {"CQ FN43 RR73", ""},
      {"TNX 73 GL", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FT8SenderOf(c.text), c.sender) << c.text;
}

TEST(MessageWords, WordClasses) {
  EXPECT_TRUE(IsGridWord("FN42"));
  // Only RR73 is excluded by name, so RR99 still counts as a grid; SS42 fails because S lies
  // beyond R.
  EXPECT_TRUE(IsGridWord("RR99"));
  EXPECT_FALSE(IsGridWord("RR73"));
  EXPECT_FALSE(IsGridWord("SS42"));
  EXPECT_FALSE(IsGridWord("FN4"));
  EXPECT_TRUE(IsReportWord("-05"));
  EXPECT_TRUE(IsReportWord("+12"));
  EXPECT_FALSE(IsReportWord("-"));
  EXPECT_FALSE(IsReportWord("R-05"));
  EXPECT_FALSE(IsReportWord("-0A"));
  EXPECT_TRUE(IsRogerReportWord("R-05"));
  EXPECT_FALSE(IsRogerReportWord("R"));
  EXPECT_FALSE(IsRogerReportWord("RR73"));
  for (const char* w : {"RRR", "RR73", "73"}) EXPECT_TRUE(IsClosingWord(w)) << w;
  EXPECT_FALSE(IsClosingWord("R73"));
}

// The cases cover clamping at both ends, zero with a plus sign, and single digits padded to two.
TEST(MessageWords, ReportsAreLimitedAndSigned) {
  struct {
    int snr;
    const char* text;
  } cases[] = {{-35, "-30"}, {40, "+30"}, {0, "+00"}, {-7, "-07"}, {12, "+12"}, {-30, "-30"}};
  for (const auto& c : cases) EXPECT_EQ(ReportText(c.snr), c.text) << c.snr;
}

}  // namespace
}  // namespace qm::state
