/*
 * Pins down placeholder expansion and the keyer's accept and refuse rules, including the exact
 * error text the operator sees.
 */
#include "civ/cw.h"

#include <gtest/gtest.h>

namespace qm::civ {
namespace {

TEST(CWTest, Expand) {
  EXPECT_EQ(ExpandCW("%C de %r", "w1aw", "k1abc"), "W1AW de K1ABC");
  EXPECT_EQ(ExpandCW("%c %R tu", "w1aw", "k1abc"), "W1AW K1ABC tu");
  // One pass: a call holding a placeholder is not expanded again.
  EXPECT_EQ(ExpandCW("%C", "%r", "x"), "%R");
  // Stray '%' signs, unknown placeholders and a final '%' are copied unchanged.
  EXPECT_EQ(ExpandCW("100% %x %", "a", "b"), "100% %x %");
  EXPECT_EQ(ExpandCW("%%C", "a", "b"), "%A");
}

TEST(CWTest, ValidateAccepts) {
  EXPECT_EQ(*ValidateCW("cq de "), "CQ DE");
  // Exactly MaxCWLength characters is the longest accepted message, and padding is trimmed before
  // it is counted.
  EXPECT_EQ(*ValidateCW(std::string(30, 'e')), std::string(30, 'E'));
  EXPECT_EQ(*ValidateCW("  " + std::string(30, 'e') + "  "), std::string(30, 'E'));
  const std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(*ValidateCW(all), all);
  EXPECT_EQ(*ValidateCW("0123456789 /?.,:'-()=+*@\""), "0123456789 /?.,:'-()=+*@\"");
}

TEST(CWTest, ValidateRefuses) {
  struct Case {
    std::string text;
    // The exact message expected. A tab and a lone 0xFF are quoted escaped, while the two bytes of
    // é are quoted together as one character.
    const char* want;
  } cases[] = {
      {"", "civ: nothing to send"},
      {"   ", "civ: nothing to send"},
      {std::string(31, 'e'), "civ: message is 31 characters, the radio accepts 30"},
      {"CQ #1", "civ: \"#\" cannot be sent as CW"},
      {"5NN!", "civ: \"!\" cannot be sent as CW"},
      {"a\tb", "civ: \"\\t\" cannot be sent as CW"},
      {"caf\xc3\xa9", "civ: \"\xc3\xa9\" cannot be sent as CW"},
      {"x\xff", "civ: \"\\xff\" cannot be sent as CW"},
  };
  for (const auto& c : cases) {
    auto r = ValidateCW(c.text);
    // The input is streamed on failure to name the failing case.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qm::civ
