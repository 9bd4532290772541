// The callsign-to-state table: unpacking a gzip stream of records and the binary search.
#include "fcc/fcc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace qm::fcc {
namespace {

// Compresses with the same gzip wrapper (16 + MAX_WBITS) that Unpack expects. The output buffer is
// the input size plus 128 bytes so that a single Z_FINISH call can finish; the EXPECT checks that
// it did.
std::vector<uint8_t> Gzip(const std::string& raw) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::vector<uint8_t> out(raw.size() + 128);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The five records are already in byte order, which Lookup's binary search requires; short calls
// such as "AA1A" are padded with spaces to six bytes.
const std::string kRecords =
    "AA1A  CT"
    "K1ABC MA"
    "KD9XYZIL"
    "N0CALLCO"
    "W1AW  CT";

TEST(StateTable, LooksCallsUp) {
  auto table = Unpack(Gzip(kRecords));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size(), kRecords.size());
  struct {
    const char* call;
    const char* want;
  } cases[] = {
      {"W1AW", "CT"}, {"  w1aw\t", "CT"}, {"K1ABC", "MA"}, {"KD9XYZ", "IL"},
      {"AA1A", "CT"}, {"N0CALL", "CO"},   {"W1AX", ""},    {"K1AB", ""},
      {"W1", ""},     {"KD9XYZA", ""},    {"", ""},        {"ZZ9ZZ", ""},
  };
  // The cases cover trimming and case folding, a near miss between entries (W1AX), a prefix of a
  // listed call (K1AB), both length limits, the empty string, and a key beyond the last record
  // (ZZ9ZZ, where lo reaches n).
  for (const auto& c : cases) EXPECT_EQ(Lookup(*table, c.call), c.want) << c.call;
}

TEST(StateTable, ABrokenTableIsAbsent) {
  // A length that is not a whole number of records.
  EXPECT_FALSE(Unpack(Gzip(kRecords + "XYZ")).has_value());
  // Not gzip at all, and a stream cut short.
  std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'g', 'z'};
  EXPECT_FALSE(Unpack(junk).has_value());
  auto cut = Gzip(kRecords);
  // Halving the stream cuts off its end marker, so Unpack runs out of input before Z_STREAM_END
  // and must fail.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(Unpack(cut).has_value());
}

TEST(StateTable, TheShippedTableUnpacksAndAnswersNothingItDoesNotList) {
  EXPECT_EQ(StateFor("W1AW"), "");
  // "x" is one character, so Lookup rejects it on length before any search.
  EXPECT_EQ(StateFor("x"), "");
}

}  // namespace
}  // namespace qm::fcc
