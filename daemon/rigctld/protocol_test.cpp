// The protocol's texts: mode names both ways, the frequency argument, the capabilities reply
// and the lines that belong to an HTTP request.
#include "rigctld/protocol.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"

namespace qm::rigctld {
namespace {

// Data mode renames only AM, FM, LSB and USB, so CW and RTTY with data on keep their names. CW-R
// becomes CWR whatever the flag, and unlisted names such as DATA-U and unknown pass through as
// they are.
TEST(ModeNames, ReadingGivesTheProtocolsNames) {
  struct Case {
    const char* mode;
    bool data;
    const char* want;
  };
  const Case cases[] = {
      {"USB", false, "USB"},      {"USB", true, "PKTUSB"},     {"LSB", true, "PKTLSB"},
      {"AM", true, "PKTAM"},      {"FM", true, "PKTFM"},       {"CW-R", false, "CWR"},
      {"RTTY-R", false, "RTTYR"}, {"CW", true, "CW"},          {"RTTY", true, "RTTY"},
      {"CW-R", true, "CWR"},      {"DATA-U", false, "DATA-U"}, {"unknown", false, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HamlibMode(c.mode, c.data), c.want) << c.mode << " data=" << c.data;
  }
}

TEST(ModeNames, SettingTakesOnlyTheKnownNames) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: refused
    bool data;
  };
  // Only the twelve table names resolve, by exact match. Lower case, the session's own spelling
  // CW-R, PKTCW, an empty name and DATA-U give none, even though HamlibMode writes DATA-U out
  // unchanged.
  const Case cases[] = {
      {"USB", "USB", false},     {"LSB", "LSB", false},      {"AM", "AM", false},
      {"FM", "FM", false},       {"CW", "CW", false},        {"RTTY", "RTTY", false},
      {"CWR", "CW-R", false},    {"RTTYR", "RTTY-R", false}, {"PKTUSB", "USB", true},
      {"PKTLSB", "LSB", true},   {"PKTAM", "AM", true},      {"PKTFM", "FM", true},
      {"WFM", nullptr, false},   {"usb", nullptr, false},    {"CW-R", nullptr, false},
      {"PKTCW", nullptr, false}, {"", nullptr, false},       {"DATA-U", nullptr, false},
  };
  for (const Case& c : cases) {
    std::optional<ModeSetting> got = RadioMode(c.name);
    if (c.mode == nullptr) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // ASSERT ends the test here, so got-> is never read on an empty optional.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Mode, c.mode) << c.name;
    EXPECT_EQ(got->DataMode, c.data) << c.name;
  }
}

TEST(FrequencyArgument, WholeHertzOrARefusal) {
  struct Case {
    const char* arg;
    uint64_t hz;
    int refusal;
  };
  // The cast truncates, so .5 and .999 both drop. 0.5 passes as 0 Hz because only values at or
  // below zero are refused. 1e400 gets InvalidParam, so its parse yields nothing rather than
  // infinity, while inf and Infinity parse and meet the 2^64 bound. -0 and -inf fail the sign
  // test.
  const Case cases[] = {
      {"7150000", 7150000, 0},
      {"7150000.5", 7150000, 0},  // the fraction is dropped, not rounded
      {"7150000.999", 7150000, 0},
      {"14074000.000000", 14074000, 0},  // as Hamlib's clients write it
      {"1.4074e7", 14074000, 0},
      {"+7074000", 7074000, 0},
      {"0.5", 0, 0},                                       // above zero: the session judges it
      {"18446744073709549568", 18446744073709549568u, 0},  // the largest double below 2^64
      {"", 0, kRprtInvalidParam},
      {"0", 0, kRprtInvalidParam},
      {"-0", 0, kRprtInvalidParam},
      {"-1", 0, kRprtInvalidParam},
      {"abc", 0, kRprtInvalidParam},
      {"7150000Hz", 0, kRprtInvalidParam},
      {"1e400", 0, kRprtInvalidParam},  // not a number a double can hold
      {"nan", 0, kRprtInvalidParam},
      {"NaN", 0, kRprtInvalidParam},
      {"-nan", 0, kRprtInvalidParam},
      {"-inf", 0, kRprtInvalidParam},
      {"inf", 0, kRprtRejected},
      {"Infinity", 0, kRprtRejected},
      {"18446744073709551616", 0, kRprtRejected},  // 2^64
      {"1e30", 0, kRprtRejected},
  };
  for (const Case& c : cases) {
    FreqArg got = ParseFreq(c.arg);
    EXPECT_EQ(got.Refusal, c.refusal) << '"' << c.arg << '"';
    EXPECT_EQ(got.Hz, c.hz) << '"' << c.arg << '"';
  }
}

TEST(CapabilitiesReply, TwentyFiveLinesForTheIC7300) {
  std::string_view d = DumpState();
  ASSERT_TRUE(d.ends_with("\n"));
  // The last line feed is cut before splitting, so no empty trailing field is counted among the 25
  // lines.
  std::vector<std::string> lines = text::Split(d.substr(0, d.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 25u) << d;
  EXPECT_EQ(lines[0], "0");
  EXPECT_EQ(lines[1], "3073");
  EXPECT_EQ(lines[3], "100000.000000 60000000.000000 0x1ff -1 -1 0x3 0xf");
  EXPECT_EQ(lines[5], "1800000.000000 60000000.000000 0x1ff 5000 100000 0x3 0xf");
  EXPECT_EQ(lines[17], "12 20 0");
  EXPECT_EQ(lines[18], "6 12 18 0");
  EXPECT_EQ(lines[24], "0");
}

TEST(HTTPLines, RequestsAndHeadersAreRecognised) {
  // A bare PUT matches by its first field alone. Both Host lines match as headers because a token
  // directly followed by a colon is enough, whatever follows the colon.
  const char* http[] = {
      "POST / HTTP/1.1",     "GET /index.html HTTP/1.0",
      "OPTIONS * HTTP/1.1",  "PUT",
      "HTTP/1.1 200 OK",     "Host: 127.0.0.1:4532",
      "Host:127.0.0.1",      "Content-Type: text/plain",
      "content-length: 4",   "Origin: http://evil.example",
      "X-Requested-With: x",
  };
  for (const char* l : http) EXPECT_TRUE(LooksLikeHTTP(l)) << l;

  // None of these match. T HTTP has no digit after HTTP/. Lower-case get is no method. In F 1:2
  // the token stops at the space before the colon. A leading semicolon or backslash is no token
  // character.
  const char* protocol[] = {
      "T 1",
      "F 7150000.000000",
      "M PKTUSB 3000",
      "\\dump_state",
      "+f",
      "q",
      "S 1 VFOB",
      "\\set_freq 7074000",
      "get",
      "T HTTP",
      "X",
      ";\\get_freq",
      "",
      "F 1:2",
  };
  for (const char* l : protocol) EXPECT_FALSE(LooksLikeHTTP(l)) << l;
}

}  // namespace
}  // namespace qm::rigctld
