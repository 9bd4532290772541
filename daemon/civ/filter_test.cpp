/*
 * Checks filter-width scales, sideband passband edges and twin-PBT shifts against hand-worked
 * frequencies, including clipping at 0 Hz and the refusals for unsupported modes and out-of-range
 * inputs.
 */
#include "civ/filter.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::civ {
namespace {

TEST(FilterTest, WidthScales) {
  struct Case {
    Mode mode;
    int index;
    // nullopt marks an index past the scale or a mode with no scale. For example, USB index 31
    // gives 100*31-400 = 2700 Hz, and AM index 49 gives 200*49+200 = 10000 Hz.
    std::optional<int> want;
  } cases[] = {
      {ModeUSB, 0, 50},    {ModeUSB, 9, 500},    {ModeUSB, 10, 600},  {ModeUSB, 31, 2700},
      {ModeUSB, 40, 3600}, {ModeUSB, 41, {}},    {ModeLSB, 28, 2400}, {ModeCW, 9, 500},
      {ModeCWR, 40, 3600}, {ModeRTTY, 31, 2700}, {ModeRTTY, 32, {}},  {ModeRTTYR, 0, 50},
      {ModeAM, 0, 200},    {ModeAM, 49, 10000},  {ModeAM, 50, {}},    {ModeFM, 0, {}},
      {Mode{0x06}, 5, {}}, {ModeUSB, -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterWidthHz(c.mode, c.index), c.want) << c.mode.String() << " " << c.index;
  }
}

TEST(FilterTest, PassbandEdges) {
  struct Case {
    Mode mode;
    uint64_t carrier;
    int64_t width;
    // CW and AM split the width around the carrier with integer halving, so CWR 501 Hz gives 250
    // each way. AM at 100 Hz, 6000 wide, clips its low edge to 0 and ends at 3100. Carriers or
    // widths above 2^60 Hz give nullopt.
    std::optional<Passband> want;
  } cases[] = {
      {ModeUSB, 14200000, 2400, Passband{14200000, 14202400}},
      {ModeRTTYR, 14080000, 500, Passband{14080000, 14080500}},
      {ModeLSB, 7100000, 2400, Passband{7097600, 7100000}},
      {ModeRTTY, 1000, 2400, Passband{0, 1000}},
      {ModeCW, 7030000, 500, Passband{7029750, 7030250}},
      {ModeCWR, 7030000, 501, Passband{7029750, 7030250}},
      {ModeAM, 100, 6000, Passband{0, 3100}},
      {ModeFM, 145000000, 15000, std::nullopt},
      {ModeUSB, 14200000, 0, std::nullopt},
      {ModeUSB, 14200000, -100, std::nullopt},
      {ModeUSB, std::numeric_limits<uint64_t>::max(), 2400, std::nullopt},
      {ModeUSB, 14200000, std::numeric_limits<int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PassbandEdges(c.mode, c.carrier, c.width), c.want)
        << c.mode.String() << " " << c.carrier << " " << c.width;
  }
}

TEST(FilterTest, TwinPBT) {
  struct Case {
    Mode mode;
    uint64_t carrier;
    int64_t width;
    int inner, outer;
    // USB, 2400 wide, inner 255, outer 0: half is 1200. The low edge rises trunc(127/128*1200) =
    // 1190 to 14201190, and the high edge falls 1200 to 14201200. LSB at 500 Hz with outer 0
    // drives high to -700, below the clipped low of 0. After the swap and clip nothing is left.
    std::optional<Passband> want;
  } cases[] = {
      {ModeUSB, 14200000, 2400, 128, 128, Passband{14200000, 14202400}},
      {ModeUSB, 14200000, 2400, 0, 128, Passband{14198800, 14202400}},
      {ModeUSB, 14200000, 2400, 255, 0, Passband{14201190, 14201200}},
      {ModeUSB, 14200000, 2400, 128, 0, Passband{14200000, 14201200}},
      {ModeFM, 14200000, 2400, 0, 0, std::nullopt},
      // Near 0 Hz the edges go below zero: the arithmetic is signed, so the low edge is
      // clipped to 0 instead of wrapping round to a huge frequency.
      {ModeLSB, 500, 2400, 0, 128, Passband{0, 500}},
      {ModeCW, 100, 2400, 0, 0, Passband{0, 100}},
      // Both edges pushed below 0 Hz: swapped, clipped, and nothing is left.
      {ModeLSB, 500, 2400, 128, 0, std::nullopt},
      {ModeUSB, 0, 2400, 128, 0, Passband{0, 1200}},
      // Out-of-range levels act as the nearest end of the scale.
      {ModeUSB, 14200000, 2400, -1000, 1000, Passband{14198800, 14203590}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PassbandWithPBT(c.mode, c.carrier, c.width, c.inner, c.outer), c.want)
        << c.mode.String() << " " << c.carrier << " " << c.inner << "/" << c.outer;
  }
}

}  // namespace
}  // namespace qm::civ
