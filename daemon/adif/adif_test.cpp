/*
 * Tests for the ADIF reader, the ADIF writer and the duplicate keys. Table-driven cases run text
 * through Parse and compare the results with contacts built by Contact and UTC, whole or field by
 * field. Fixture files are read from the test-data directory. Record output is compared byte for
 * byte and is also read back through Parse. Bucket arithmetic is checked at bucket edges and
 * before 1970, and a seeded random pass checks the reader's invariants on generated and damaged
 * text. The helpers keep no state, so each test stands on its own.
 */
#include "adif/adif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"

namespace qm::adif {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A UTC instant from calendar fields, cast to the clock's Duration so it compares exactly with
// what ParseDateTime returns; months and days are unsigned as std::chrono wants them.
Time UTC(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  const std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(mo) /
                                  std::chrono::day(d)};
  return std::chrono::time_point_cast<Duration>(day + hours(h) + minutes(mi) + seconds(s));
}

// Binary mode keeps CRLF line ends and non-ASCII bytes exactly as the fixture holds them. A
// missing file fails the test through EXPECT_TRUE but still returns an empty string, so the
// comparison that follows fails as well instead of crashing.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/adif/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The contact Parse should build: only the fields a case names differ from empty.
store::QSO Contact(std::string call, uint64_t hz, std::string mode, Time at) {
  store::QSO q;
  q.Call = std::move(call);
  q.FreqHz = hz;
  q.Mode = std::move(mode);
  q.StartedAt = at;
  return q;
}

TEST(Parse, EdgeCases) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<store::QSO> want;
  };
  // The bare contact most cases expect: no frequency, no mode and the zero time, because none of
  // those texts carry freq, band, mode or date fields.
  store::QSO w1aw = Contact("W1AW", 0, "", Time{});
  store::QSO named = w1aw;
  named.Name = "Bob";
  const std::vector<Case> cases = {
      {"no header: read from the first byte", "<call:4>W1AW<eor>", {w1aw}},
      {"header fields stay in the header",
       "<programid:4>TEST <call:4>HDRX <EOH><eor><call:4>W1AW<eor>",
       {w1aw}},
      {"header end in capitals", "export <EOH> <call:4>W1AW <eor>", {w1aw}},
      {"header end in mixed case", "x<EoH><call:4>W1AW<eor>", {w1aw}},
      {"a second <eoh> is a bare tag", "<eoh><call:4>W1AW<eoh><eor>", {w1aw}},
      {"capitals with a lower-case call and a type indicator", "<CALL:4:S>w1aw <EOR>", {w1aw}},
      {"value trimmed", "<call:5> W1AW<eor>", {w1aw}},
      {"length beyond the text ignores the field", "<call:4>W1AW<name:50>Bob<eor>", {w1aw}},
      {"length one past the end of text", "<call:4>W1AW<eor><call:10>K1AB<eor>", {w1aw}},
      {"length reaching exactly the end of text",
       "<name:3>Bob<call:4>W1AW<eor><call:4>K1AB",
       {named}},
      {"negative length ignored, value scanned for tags", "<name:-1><call:4>W1AW<eor>", {w1aw}},
      {"non-numeric length ignored", "<name:x><call:4>W1AW<eor>", {w1aw}},
      {"empty length ignored", "<name:><call:4>W1AW<eor>", {w1aw}},
      {"'<' inside a value is harmless", "<name:5>a<b>c<call:4>W1AW<eor>", {[] {
         // Length 5 takes "a<b>c" whole, so the '<' and '>' inside it are never scanned as a tag.
         store::QSO q = Contact("W1AW", 0, "", Time{});
         q.Name = "a<b>c";
         return q;
       }()}},
      {"later field replaces the earlier", "<call:4>K1AB<call:4>W1AW<eor>", {w1aw}},
      {"fields after the last record end give nothing", "<call:4>W1AW<eor><call:4>K1AB", {w1aw}},
      {"empty call drops the record and leaves nothing behind",
       "<call:0><name:3>Bob<eor><call:4>W1AW<eor>",
       {w1aw}},
      {"blank call drops the record", "<call:2>  <eor>", {}},
      {"record end with a length", "<call:4>W1AW<eor:0>", {w1aw}},
      {"tag without '>' stops reading", "<call:4>W1AW<eor><call:4>K1AB<eor", {w1aw}},
      {"no records at all", "just some text", {}},
      {"empty text", "", {}},
  };
  // Each case compares the complete vector, so an extra, missing or reordered contact fails, not
  // only a wrong field.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.name;
}

// Lower-case call, grid, state and operator come back upper-cased, while name and QTH keep their
// case. station_callsign and my_gridsquare are read but map to no contact field, so `want` leaves
// them out.
TEST(Parse, FieldMapping) {
  const auto got = Parse(
      "<call:5>dl1ab <gridsquare:6>jo62qm <mode:2>CW <rst_sent:3>599 <rst_rcvd:3>579 "
      "<name:4>Hans <qth:6>Berlin <comment:5>hello <state:2>be <stx_string:3>001 "
      "<srx_string:3>042 <operator:5>k9xyz <freq:6>7.0255 <qso_date:8>20240116 <time_on:6>080512 "
      "<station_callsign:5>K9XYZ <my_gridsquare:4>EN52 <eor>");
  ASSERT_EQ(got.size(), 1u);
  store::QSO want;
  want.Call = "DL1AB";
  want.Grid = "JO62QM";
  want.Mode = "CW";
  want.RSTSent = "599";
  want.RSTRcvd = "579";
  want.Name = "Hans";
  want.QTH = "Berlin";
  want.Notes = "hello";
  want.State = "BE";
  want.Stx = "001";
  want.Srx = "042";
  want.Operator = "K9XYZ";
  // 7.0255 MHz times 1e6 plus 0.5 truncates to 7025500 Hz.
  want.FreqHz = 7025500;
  want.StartedAt = UTC(2024, 1, 16, 8, 5, 12);
  EXPECT_EQ(got[0], want);
}

// A non-empty submode replaces mode, and an empty submode falls back to mode. qslrdate wins over
// any received flag, and only a flag equal to "Y" in any case gives "Y"; "YES", "N" and "R" leave
// it empty.
TEST(Parse, ModeAndConfirmation) {
  struct Case {
    std::string fields;
    std::string mode;
    std::string lotw_qsl;
  };
  const std::vector<Case> cases = {
      {"<mode:4>MFSK<submode:3>FT4", "FT4", ""},
      {"<mode:3>SSB<submode:3>USB", "USB", ""},
      {"<mode:3>SSB<submode:0>", "SSB", ""},
      {"<submode:3>FT4", "FT4", ""},
      {"<qslrdate:8>20240120<qsl_rcvd:1>Y", "", "20240120"},
      {"<qsl_rcvd:1>y", "", "Y"},
      {"<lotw_qsl_rcvd:1>Y", "", "Y"},
      {"<qsl_rcvd:1>N<lotw_qsl_rcvd:1>R", "", ""},
      {"<qsl_rcvd:3>YES", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = Parse("<call:4>W1AW" + c.fields + "<eor>");
    ASSERT_EQ(got.size(), 1u) << c.fields;
    EXPECT_EQ(got[0].Mode, c.mode) << c.fields;
    EXPECT_EQ(got[0].LotwQSL, c.lotw_qsl) << c.fields;
  }
}

// A freq that parses, is finite and positive, and whose hertz fit in 64 bits is used as is.
// Anything else falls back to the band's low edge, or leaves 0 when the band is unknown or
// missing.
TEST(Parse, FrequencyAndBandFallback) {
  struct Case {
    std::string fields;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"<freq:6>7.0745", 7074500},
      {"<freq:9>14.074000<band:3>40m", 14074000},  // the frequency wins over the band
      {"<freq:8>0.000001", 1},
      {"<freq:9>0.0000004", 0},  // reads and is positive: rounds to 0 Hz, no band fallback
      {"<freq:4>+3.5", 3500000},
      {"<freq:6>1.8e+0", 1800000},
      {"<freq:1>0<band:3>40M", 7000000},
      {"<freq:3>abc<band:3>40m", 7000000},
      {"<band:4>70CM", 420000000},
      {"<band:3>11m", 0},
      {"<band:5> 40m ", 7000000},  // values are trimmed before the band is looked up
      {"", 0},
      // A value that cannot be a frequency falls back to the band rather than wrapping
      // around in the conversion to hertz.
      {"<freq:3>NaN<band:3>20m", 14000000},
      {"<freq:3>inf<band:3>20m", 14000000},
      {"<freq:4>+Inf<band:3>20m", 14000000},
      {"<freq:4>-inf<band:3>20m", 14000000},
      {"<freq:7>-14.074<band:3>20m", 14000000},
      {"<freq:5>1e300<band:3>20m", 14000000},
      {"<freq:6>1e1000<band:3>20m", 14000000},
      {"<freq:21>18446744073709.551616<band:3>20m", 14000000},  // 2^64 Hz
      {"<freq:5>1e300", 0},
      {"<freq:17>18446744073709.25", 18446744073709250560u},  // the nearest double, in range
  };
  // Each case adds only its own fields to a one-call record, so FreqHz is the only thing that
  // differs between cases.
  for (const auto& c : cases) {
    const auto got = Parse("<call:4>W1AW" + c.fields + "<eor>");
    ASSERT_EQ(got.size(), 1u) << c.fields;
    EXPECT_EQ(got[0].FreqHz, c.want) << c.fields;
  }
}

// qso_date and time_on are joined into one string; a four-digit time gets "00" seconds appended.
// Any total other than 14 digits, an impossible calendar day, or an hour, minute or second out of
// range leaves the zero time.
TEST(Parse, DateAndTime) {
  struct Case {
    std::string fields;
    Time want;
  };
  const std::vector<Case> cases = {
      {"<qso_date:8>20240115<time_on:4>1234", UTC(2024, 1, 15, 12, 34)},
      {"<qso_date:8>20240115<time_on:6>123456", UTC(2024, 1, 15, 12, 34, 56)},
      {"<qso_date:8>20240229<time_on:4>2359", UTC(2024, 2, 29, 23, 59)},
      {"<qso_date:8>19650704<time_on:4>0100", UTC(1965, 7, 4, 1, 0)},
      {"<qso_date:8>20240115<time_on:2>12", Time{}},
      {"<qso_date:8>20240115<time_on:5>12345", Time{}},
      {"<qso_date:8>20240115", Time{}},
      {"<time_on:6>123456", Time{}},
      {"<qso_date:6>240115<time_on:6>123456", Time{}},
      {"<qso_date:8>20230229<time_on:4>1200", Time{}},
      {"<qso_date:8>20241301<time_on:4>1200", Time{}},
      {"<qso_date:8>20240100<time_on:4>1200", Time{}},
      {"<qso_date:8>20240115<time_on:4>2400", Time{}},
      {"<qso_date:8>20240115<time_on:4>1260", Time{}},
      {"<qso_date:8>20240115<time_on:6>123460", Time{}},
      {"<qso_date:8>2024-1-5<time_on:4>1200", Time{}},
      {"<qso_date:8>20240115<time_on:4>12:3", Time{}},
      // Dates the clock cannot represent stay unset instead of overflowing.
      {"<qso_date:8>99991231<time_on:4>2359", Time{}},
      {"<qso_date:8>00010101<time_on:4>0000", Time{}},
      {"<qso_date:8>16000101<time_on:4>0000", Time{}},
  };
  // Years 1 and 1600 fall before the clock's range and 9999 after it. Because of that, the
  // "00010101 0000" that Record writes for the zero time reads back as the zero time.
  for (const auto& c : cases) {
    const auto got = Parse("<call:4>W1AW" + c.fields + "<eor>");
    // A date that cannot be read must never cost the contact itself.
    ASSERT_EQ(got.size(), 1u) << c.fields << ": a bad date keeps the record";
    EXPECT_EQ(got[0].StartedAt, c.want) << c.fields;
  }
}

// Whole-file cases compare every field, so anything a fixture sets beyond the fields named here
// makes the comparison fail.
TEST(Parse, FilesAsOtherLoggersWriteThem) {
  struct Case {
    std::string file;
    std::vector<store::QSO> want;
  };
  store::QSO w1aw = Contact("W1AW", 14074000, "FT8", UTC(2024, 1, 15, 12, 34, 56));
  w1aw.RSTSent = "-10";
  w1aw.RSTRcvd = "-07";
  w1aw.Grid = "FN31";
  w1aw.Operator = "K9XYZ";
  store::QSO dl1ab = Contact("DL1AB", 7074500, "CW", UTC(2024, 1, 16, 8, 5));
  dl1ab.RSTSent = "599";
  dl1ab.RSTRcvd = "579";
  dl1ab.Name = "Hans";
  dl1ab.QTH = "Berlin";
  dl1ab.Notes = "nice fist!";
  dl1ab.Stx = "001";
  dl1ab.Srx = "042";
  store::QSO ve3 = Contact("VE3XYZ", 21000000, "USB", UTC(2023, 12, 31, 23, 59));
  ve3.RSTSent = "59";
  ve3.RSTRcvd = "57";
  ve3.State = "ON";
  store::QSO ja1 = Contact("JA1XX", 50000000, "FT4", UTC(2024, 1, 1, 0, 0, 30));
  store::QSO k1jt = Contact("K1JT", 14074000, "FT8", UTC(2024, 2, 10, 18, 15));
  k1jt.Grid = "FN20QI";
  k1jt.LotwQSL = "Y";
  store::QSO confirmed = Contact("W1AW", 14074000, "FT8", UTC(2024, 1, 15, 12, 34));
  confirmed.LotwQSL = "20240120";
  store::QSO g4 = Contact("G4ABC", 18068000, "FT4", UTC(2024, 2, 2, 9, 0));
  g4.LotwQSL = "Y";

  const std::vector<Case> cases = {
      {"header_crlf.adi", {w1aw, dl1ab}},
      {"no_header_lf.adi", {ve3, ja1}},
      {"type_indicators.adi", {k1jt}},
      {"unterminated.adi",
       {Contact("N0CA", 3573000, "CW", UTC(2024, 3, 5, 12, 0)),
        Contact("N0CB", 3574000, "CW", UTC(2024, 3, 5, 12, 1))}},
      {"confirmations.adi", {confirmed, g4}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(ReadFixture(c.file)), c.want) << c.file;
}

// Lengths counted in characters instead of bytes cut values inside a character: the character
// is completed from the bytes that follow, and nothing stored is broken text.
TEST(Parse, ValuesCutInsideACharacter) {
  // The fixture counts lengths in characters, so each cut value is completed from the bytes that
  // follow it.
  store::QSO maria = Contact("EA4XY", 7000000, "CW", UTC(2024, 3, 1, 10, 15));
  maria.Name = "José Marí";  // ten bytes end inside the "í"; the lost "a" stays lost
  maria.QTH = "Málag";
  store::QSO jose = Contact("EA7AB", 7000000, "CW", UTC(2024, 3, 1, 10, 20));
  jose.Name = "José";  // four bytes end inside the "é"
  jose.QTH = "Sevilla";
  EXPECT_EQ(Parse(ReadFixture("char_lengths.adi")), (std::vector<store::QSO>{maria, jose}));

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the stored name
  };
  // In the stray-byte case the literal is split after "\x80" so that the following "b" is not read
  // as part of the hex escape.
  const std::vector<Case> cases = {
      {"cut after the first of two bytes", "<name:4>José<call:4>W1AW<eor>", "José"},
      {"cut inside a three-byte character", "<name:2>a\u20ACb<call:4>W1AW<eor>", "a\u20AC"},
      {"cut after two of three bytes", "<name:3>a\u20ACb<call:4>W1AW<eor>", "a\u20AC"},
      {"cut inside a four-byte character", "<name:3>a\U0001F600b<call:4>W1AW<eor>", "a\U0001F600"},
      {"whole characters are left alone", "<name:5>José<call:4>W1AW<eor>", "José"},
      {"a cut that cannot be completed is repaired", "<name:4>Jos\xC3 <call:4>W1AW<eor>",
       "Jos\uFFFD"},
      {"a tag right behind the cut", "<call:4>W1AW<name:4>Jos\xC3<eor>", "Jos\uFFFD"},
      {"a byte of another encoding is repaired", "<name:4>Jos\xE9<call:4>W1AW<eor>", "Jos\uFFFD"},
      {"a stray continuation byte is repaired",
       "<name:3>a\x80"
       "b<call:4>W1AW<eor>",
       "a\uFFFDb"},
  };
  // The call is checked too, because a value extended past its stated length would swallow the tag
  // that follows.
  for (const auto& c : cases) {
    const auto got = Parse(c.text);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Name, c.want) << c.name;
    EXPECT_EQ(got[0].Call, "W1AW") << c.name;
  }
}

// time_on is written as hours and minutes only, so the 56 seconds are dropped. Empty fields are
// left out entirely, and the frequency always gets six decimals.
TEST(Record, WritesTheItemsInOrder) {
  store::QSO q = Contact("W1AW", 14074000, "FT8", UTC(2024, 1, 15, 12, 34, 56));
  q.RSTSent = "-10";
  EXPECT_EQ(Record(q, "", ""),
            "<call:4>W1AW <freq:9>14.074000 <band:3>20m <mode:3>FT8 <qso_date:8>20240115 "
            "<time_on:4>1234 <rst_sent:3>-10 <eor>");

  // The call is written as stored, even in lower case, and CW-R is folded to CW. Notes, operator,
  // state, serials and the confirmation fields are never written.
  store::QSO full = Contact("dl1ab", 7025500, "CW-R", UTC(2024, 1, 16, 8, 5, 12));
  full.RSTSent = "599";
  full.RSTRcvd = "579";
  full.Name = "Hans";
  full.QTH = "Berlin";
  full.Grid = "JO62QM";
  full.Notes = "not written";
  full.Operator = "K9XYZ";
  full.State = "BE";
  full.Stx = "1";
  full.Srx = "2";
  full.LotwQSL = "20240120";
  full.QRZLog = "skip";
  EXPECT_EQ(Record(full, "K9XYZ", "EN52"),
            "<call:5>dl1ab <freq:8>7.025500 <band:3>40m <mode:2>CW <qso_date:8>20240116 "
            "<time_on:4>0805 <rst_sent:3>599 <rst_rcvd:3>579 <name:4>Hans <qth:6>Berlin "
            "<gridsquare:6>JO62QM <station_callsign:5>K9XYZ <my_gridsquare:4>EN52 <eor>");
}

TEST(Record, EmptyAndUnusualValues) {
  // No frequency, no mode, the zero time: only call and the always-written date and time.
  EXPECT_EQ(Record(Contact("W1AW", 0, "", Time{}), "", ""),
            "<call:4>W1AW <qso_date:8>00010101 <time_on:4>0000 <eor>");
  // Out of every band: the frequency is written, the band is not.
  EXPECT_EQ(Record(Contact("W1AW", 11000000, "usb", UTC(2024, 1, 15)), "", ""),
            "<call:4>W1AW <freq:9>11.000000 <mode:3>usb <qso_date:8>20240115 "
            "<time_on:4>0000 <eor>");
  // Lengths count bytes, not characters.
  store::QSO q = Contact("W1AW", 0, "", UTC(2024, 1, 15));
  // "ü" takes two bytes, so six characters give length 7.
  q.Name = "Jürgen";
  EXPECT_EQ(Record(q, "", ""),
            "<call:4>W1AW <qso_date:8>20240115 <time_on:4>0000 <name:7>Jürgen <eor>");
}

// 14350000 Hz is the 20m upper edge and still in the band, while one hertz above it gets no band.
// The same empty band then shows up as "||" in the duplicate key.
TEST(Record, BandEdgesAreInclusive) {
  const Time t = UTC(2024, 1, 15, 12, 0);
  EXPECT_THAT(Record(Contact("W1AW", 14350000, "CW", t), "", ""),
              ::testing::HasSubstr("<freq:9>14.350000 <band:3>20m <mode:2>CW"));
  EXPECT_THAT(Record(Contact("W1AW", 14350001, "CW", t), "", ""),
              ::testing::HasSubstr("<freq:9>14.350001 <mode:2>CW"));
  EXPECT_THAT(Record(Contact("W1AW", 14000000, "CW", t), "", ""),
              ::testing::HasSubstr("<band:3>20m"));
  EXPECT_EQ(DedupeKey(Contact("W1AW", 14350000, "CW", t), 7), "W1AW|20m|CW|7");
  EXPECT_EQ(DedupeKey(Contact("W1AW", 14350001, "CW", t), 7), "W1AW||CW|7");
  EXPECT_EQ(BandName(13999999), "");
  EXPECT_EQ(BandName(450000000), "70cm");
}

// Text before <eoh> is skipped on reading. Parse takes the submode, so the MFSK/FT4 pair comes
// back as FT4.
TEST(Record, FT4RoundTrip) {
  store::QSO q = Contact("W1AW", 14080000, "FT4", UTC(2024, 1, 15, 12, 34, 56));
  q.RSTSent = "-05";
  q.RSTRcvd = "+02";
  q.Name = "Hiram";
  q.QTH = "Newington";
  q.Grid = "FN31PR";
  const std::string rec = Record(q, "K9XYZ", "EN52");
  EXPECT_THAT(rec, ::testing::HasSubstr("<mode:4>MFSK <submode:3>FT4 "));

  // Parse reads back every field Record writes except station_callsign and my_gridsquare, which is
  // why `want` can start as a copy of `q`.
  const auto back = Parse("Quillmoor\n<adif_ver:5>3.1.4\n<eoh>\n" + rec + "\n");
  ASSERT_EQ(back.size(), 1u);
  store::QSO want = q;
  want.StartedAt = UTC(2024, 1, 15, 12, 34);  // the record carries minutes only
  EXPECT_EQ(back[0], want);
}

// Each record ends in "<eor>" with no separator, so they run together on one line. Equality holds
// only because the calls are already upper case, the modes are not folded and the times have no
// seconds.
TEST(Record, RoundTripOfManyRecordsOnOneLine) {
  std::vector<store::QSO> qsos = {
      Contact("W1AW", 3573000, "CW", UTC(2024, 3, 5, 12, 0)),
      Contact("K1JT", 50313000, "FT8", UTC(2024, 3, 5, 12, 1)),
      Contact("G4ABC", 432100000, "SSB", UTC(2024, 3, 5, 12, 2)),
  };
  std::string text;
  // Every record carries station_callsign K9XYZ, which the reader drops without affecting
  // equality.
  for (const auto& q : qsos) text += Record(q, "K9XYZ", "");
  EXPECT_EQ(Parse(text), qsos);
}

// Folding matches exact spellings only, so lower-case and data variants such as "USB-D" pass
// through unchanged.
TEST(FoldMode, OnlyTheExactSpellings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LSB", "SSB"}, {"USB", "SSB"},     {"CW-R", "CW"}, {"RTTY-R", "RTTY"}, {"lsb", "lsb"},
      {"usb", "usb"}, {"USB-D", "USB-D"}, {"CW", "CW"},   {"FT8", "FT8"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldMode(in), want) << in;
}

// 14.20 and 14.25 MHz both lie in 20m, so upper and lower sideband give the same key. A lower-case
// "usb" is not folded and gives a different key.
TEST(DedupeKey, FoldsSidebandsButNotCase) {
  const Time t = UTC(2024, 1, 15, 12, 0);
  const int64_t b = BucketOf(t);
  EXPECT_EQ(DedupeKey(Contact("W1AW", 14200000, "USB", t), b),
            DedupeKey(Contact("W1AW", 14250000, "LSB", t), b));
  EXPECT_EQ(DedupeKey(Contact("W1AW", 14200000, "USB", t), b), fmt::format("W1AW|20m|SSB|{}", b));
  EXPECT_NE(DedupeKey(Contact("W1AW", 14200000, "usb", t), b),
            DedupeKey(Contact("W1AW", 14200000, "USB", t), b));
  // The call is taken as stored.
  EXPECT_EQ(DedupeKey(Contact("w1aw", 0, "CW", t), -3), "w1aw||CW|-3");
}

// A contact one second before a bucket boundary and one exactly at it share two of their three
// keys, so the pair is matched either way.
TEST(DedupeKeys, NeighbouringBuckets) {
  // 2024-01-15 12:00:00 UTC is 1705320000, a multiple of 1800: bucket 947400 begins there.
  const Time first = UTC(2024, 1, 15, 12, 0, 0);
  ASSERT_EQ(BucketOf(first), 947400);
  // Unix 1705319999 / 1800 = 947399, the bucket just before.
  const Time last_before = first - seconds(1);

  const auto a = DedupeKeys(Contact("W1AW", 7074000, "FT8", last_before));
  EXPECT_THAT(a, ::testing::ElementsAre("W1AW|40m|FT8|947398", "W1AW|40m|FT8|947399",
                                        "W1AW|40m|FT8|947400"));
  const auto b = DedupeKeys(Contact("W1AW", 7074000, "FT8", first));
  EXPECT_THAT(b, ::testing::ElementsAre("W1AW|40m|FT8|947399", "W1AW|40m|FT8|947400",
                                        "W1AW|40m|FT8|947401"));
  // The last second of the bucket, with a fraction of a second, is still in it.
  EXPECT_EQ(DedupeKeys(Contact("W1AW", 7074000, "FT8",
                               first + seconds(1799) + std::chrono::milliseconds(999)))[1],
            "W1AW|40m|FT8|947400");
  // Each contact's own key is among the other's keys: adjacent buckets match.
  EXPECT_THAT(b, ::testing::Contains(a[1]));
  // Checking both directions guards against an off-by-one in only one of the neighbour keys.
  EXPECT_THAT(a, ::testing::Contains(b[1]));
}

// The division truncates toward zero. Unix -1 through -1799 give bucket 0, -1800 gives -1, and
// -3601 gives -2 (-3601 / 1800 = -2.0006, cut to -2).
TEST(DedupeKeys, BucketsBefore1970TruncateTowardZero) {
  const Time epoch = UTC(1970, 1, 1);
  EXPECT_EQ(BucketOf(epoch - seconds(1)), 0);
  EXPECT_EQ(BucketOf(epoch - seconds(1799)), 0);
  EXPECT_EQ(BucketOf(epoch - seconds(1800)), -1);
  EXPECT_EQ(BucketOf(epoch - seconds(3601)), -2);
  // Half a second before 1970 is Unix second -1.
  EXPECT_EQ(BucketOf(epoch - std::chrono::milliseconds(500)), 0);
  // Bucket -1 gives the neighbours -2 and 0. A frequency of 0 finds no band, so the band part is
  // empty.
  EXPECT_THAT(DedupeKeys(Contact("W1AW", 0, "CW", epoch - seconds(1800))),
              ::testing::ElementsAre("W1AW||CW|-2", "W1AW||CW|-1", "W1AW||CW|0"));
}

// Random and damaged ADIF through the reader: nothing may crash or read past the end of the
// text (each text sits in a heap block of exactly its size, so the sanitizers see an overrun),
// and what comes out still obeys the reader's rules. Seeded, so a failure reproduces.
TEST(Parse, RandomAndDamagedInput) {
  // The fixed seed makes every round, and any failure, repeat the same way.
  std::mt19937_64 rng(20240115);
  // Pieces of tags and values, separated by "|".
  const std::vector<std::string> pieces = text::Split(
      "<|>|:|<eor>|<EOR>|<eoh>|<EoH>|<call:|<CALL:4>|<freq:|<band:3>|<mode:|<submode:|<qso_date:8>|"
      "<time_on:|<qslrdate:|<qsl_rcvd:1>|:S>|:N>|-1|+|0|4|9|99999999999999999999| "
      "|\r\n|\t|W1AW|dl1ab|14.074|7.0745|nan|1e999|40M|20240115|1234|123456|FT4|MFSK|Y|\xff\xfe"
      "|<name:3>|<qth:2>|Jos\xc3\xa9|\xc3|\xa9|\xe2\x82\xac|\xf0\x9f\x98\x80",
      "|");
  std::vector<std::string> seeds;
  for (const char* f : {"header_crlf.adi", "no_header_lf.adi", "type_indicators.adi",
                        "unterminated.adi", "confirmations.adi"}) {
    seeds.push_back(ReadFixture(f));
  }
  std::uniform_int_distribution<size_t> pick_piece(0, pieces.size() - 1);
  std::uniform_int_distribution<size_t> pick_seed(0, seeds.size() - 1);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> count(0, 80);
  std::uniform_int_distribution<int> coin(0, 3);

  size_t contacts = 0;
  // Even rounds are assembled from up to 80 pieces. Odd rounds truncate a fixture at a random
  // length and apply up to ten random edits.
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      // Built from pieces of tags and values, with a stray byte now and then.
      for (int i = count(rng); i > 0; --i) {
        if (coin(rng) == 0) {
          text.push_back(static_cast<char>(any_byte(rng)));
        } else {
          text += pieces[pick_piece(rng)];
        }
      }
    } else {
      // A real file cut short and with a few bytes changed, dropped or inserted.
      text = seeds[pick_seed(rng)];
      text.resize(std::uniform_int_distribution<size_t>(0, text.size())(rng));
      // count / 8 gives zero to ten edits. The loop also stops once the text is empty, because
      // picking a position needs at least one byte.
      for (int i = count(rng) / 8; i > 0 && !text.empty(); --i) {
        const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
        // coin gives 0 to 3, so overwriting a byte (cases 2 and 3) happens twice as often as
        // erasing or inserting.
        switch (coin(rng)) {
          case 0:
            text.erase(at, 1);
            break;
          case 1:
            text.insert(at, pieces[pick_piece(rng)]);
            break;
          default:
            text[at] = static_cast<char>(any_byte(rng));
        }
      }
    }
    const auto exact = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), exact.get());
    const std::vector<store::QSO> got = Parse(std::string_view(exact.get(), text.size()));

    // Every contact needs a record end of its own.
    size_t ends = 0;
    // Every occurrence of "eor" in any case is counted, even inside values, moving one byte past
    // each hit. That gives an upper bound, because each contact needs an <eor> tag of its own.
    for (size_t from = 0, at;
         (at = IndexFold(std::string_view(text).substr(from), "eor")) != std::string_view::npos;
         from += at + 1) {
      ++ends;
    }
    EXPECT_LE(got.size(), ends) << text;
    contacts += got.size();
    for (const store::QSO& q : got) {
      ASSERT_FALSE(q.Call.empty()) << text;
      // Call, grid, state and operator must already be upper case after reading.
      for (const std::string* upper : {&q.Call, &q.Grid, &q.State, &q.Operator}) {
        EXPECT_EQ(text::ToUpper(*upper), *upper) << text;
      }
      EXPECT_EQ(text::TrimSpace(q.Call), q.Call) << text;
      for (const std::string* field :
           {&q.Call, &q.Mode, &q.RSTSent, &q.RSTRcvd, &q.Name, &q.QTH, &q.Notes, &q.LotwQSL,
            &q.QRZLog, &q.EQSLLog, &q.Operator, &q.Grid, &q.LotwSent, &q.Stx, &q.Srx, &q.State}) {
        // Every text field must be valid UTF-8 whatever bytes went in, including fields Parse
        // never sets.
        EXPECT_TRUE(text::ValidUTF8(*field)) << text;
      }
      // The writer's record reads back as the same call, unless a value carries a header end,
      // which the reader looks for before anything else.
      const std::string rec = Record(q, "K9XYZ", "EN52");
      // A value containing "<eoh>" would make the reader skip everything up to it, so such records
      // are not read back.
      if (IndexFold(rec, "<eoh>") == std::string_view::npos) {
        const auto back = Parse(rec);
        ASSERT_EQ(back.size(), 1u) << rec;
        EXPECT_EQ(back[0].Call, q.Call) << rec;
      }
    }
  }
  // The pieces are chosen so that records actually form, not only garbage.
  EXPECT_GT(contacts, 500u);
}

// Matching ignores letter case on both sides. The first match wins, and a needle longer than the
// haystack gives npos.
TEST(IndexFold, IgnoresLetterCase) {
  EXPECT_EQ(IndexFold("abc<EoH>", "<eoh>"), 3u);
  EXPECT_EQ(IndexFold("<eoh>", "<eoh>"), 0u);
  EXPECT_EQ(IndexFold("<eo", "<eoh>"), std::string_view::npos);
  EXPECT_EQ(IndexFold("", "<eoh>"), std::string_view::npos);
  EXPECT_EQ(IndexFold("x<eoh><EOH>", "<EOH>"), 1u);
}

}  // namespace
}  // namespace qm::adif
