#include "civ/meters.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::civ {
namespace {

TEST(MetersTest, SMeter) {
  struct Case {
    int raw;
    SReading want;
  } cases[] = {{0, {0, 0}},    {13, {0, 0}},   {14, {1, 0}},   {60, {4, 0}},
               {119, {8, 0}},  {120, {9, 0}},  {180, {9, 29}}, {240, {9, 59}},
               {241, {9, 60}}, {255, {9, 60}}, {-3, {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(SMeter(c.raw), c.want) << c.raw;
}

TEST(MetersTest, Percentages) {
  struct Case {
    int raw, power, alc, comp;
  } cases[] = {
      {0, 0, 0, 0},
      {60, 20, 50, 46},
      {65, 22, 54, 50},
      {120, 41, 100, 92},
      {142, 49, 100, 100},
      {143, 50, 100, 100},
      {178, 75, 100, 100},
      {212, 99, 100, 100},
      {213, 100, 100, 100},
      {255, 100, 100, 100},
      // Outside the raw scale: held at its ends, never overflowing.
      {-7, 0, 0, 0},
      {std::numeric_limits<int>::max(), 100, 100, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Percent(c.raw), c.power) << c.raw;
    EXPECT_EQ(ALCPercent(c.raw), c.alc) << c.raw;
    EXPECT_EQ(CompPercent(c.raw), c.comp) << c.raw;
  }
}

TEST(MetersTest, SWR) {
  struct Case {
    uint16_t raw;
    double want;
  } cases[] = {{0, 1.0},   {24, 1.25}, {48, 1.5},  {64, 1.75}, {80, 2.0},  {100, 2.5},
               {120, 3.0}, {180, 4.5}, {240, 6.0}, {255, 6.0}, {1000, 6.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SWR(c.raw), c.want) << c.raw;
}

TEST(MetersTest, DrainCurrent) {
  struct Case {
    uint16_t raw;
    int want;
  } cases[] = {{0, 0},    {5, 1},    {97, 10},  {121, 12}, {146, 15},
               {193, 20}, {241, 25}, {255, 25}, {4, 0}};
  for (const auto& c : cases) EXPECT_EQ(IdAmps(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace qm::civ
