/*
 * Checks the compiled LDPC and FT8/FT4 tables two ways. First, each constant is compared element
 * by element with testdata/ft8/tables.json through ExpectEqualRows. Second, the check-to-bit lists
 * of the parity-check matrix are walked and each link is confirmed from the bit-to-check side.
 */
#include "ft8/tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"

namespace qm::ft8 {
namespace {

// An unreadable or unparsable file fails the test and returns an empty Json instead of throwing.
json::Json LoadTables() {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/ft8/tables.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::Parse(ss.str());
  EXPECT_TRUE(j.has_value());
  return j.value_or(json::Json{});
}

template <typename Table>
void ExpectEqualRows(const json::Json& want, const Table& got, const char* name) {
  ASSERT_EQ(want.size(), got.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    // The element type picks the branch: flat tables compare values, nested ones compare each
    // row's length first and then its entries.
    if constexpr (std::is_integral_v<std::decay_t<decltype(got[i])>>) {
      EXPECT_EQ(want[i].template get<int>(), got[i]) << name << "[" << i << "]";
    } else {
      ASSERT_EQ(want[i].size(), got[i].size()) << name << "[" << i << "]";
      for (size_t k = 0; k < got[i].size(); ++k) {
        EXPECT_EQ(want[i][k].template get<int>(), got[i][k])
            << name << "[" << i << "][" << k << "]";
      }
    }
  }
}

TEST(Tables, CompiledConstantsEqualTheProtocolTables) {
  json::Json t = LoadTables();
  ExpectEqualRows(t["ft8Costas"], kFT8Costas, "ft8Costas");
  ExpectEqualRows(t["ft4Costas"], kFT4Costas, "ft4Costas");
  ExpectEqualRows(t["ft8GrayMap"], kFT8GrayMap, "ft8GrayMap");
  ExpectEqualRows(t["ft4GrayMap"], kFT4GrayMap, "ft4GrayMap");
  ExpectEqualRows(t["ft4XORSequence"], kFT4XORSequence, "ft4XORSequence");
  ExpectEqualRows(t["ldpcGenerator"], kLDPCGenerator, "ldpcGenerator");
  ExpectEqualRows(t["ldpcNm"], kLDPCNm, "ldpcNm");
  ExpectEqualRows(t["ldpcMn"], kLDPCMn, "ldpcMn");
  ExpectEqualRows(t["ldpcNumRows"], kLDPCNumRows, "ldpcNumRows");
}

// Every codeword bit sits in three checks and every check lists its bits; the two views of
// the parity-check matrix must agree or belief propagation passes messages to the wrong bits.
TEST(Tables, CheckListsAgreeWithEachOther) {
  int links = 0;
  for (int m = 0; m < kLDPCM; ++m) {
    // kLDPCNm rows are 7 wide; only the first 6 or 7 entries count.
    ASSERT_TRUE(kLDPCNumRows[m] == 6 || kLDPCNumRows[m] == 7);
    for (int s = 0; s < kLDPCNumRows[m]; ++s) {
      int n = kLDPCNm[m][s] - 1;
      ASSERT_GE(n, 0);
      ASSERT_LT(n, kLDPCN);
      bool found = false;
      // Both tables are one-based, so both sides drop 1 before comparing.
      for (int i = 0; i < 3; ++i) found |= kLDPCMn[n][i] - 1 == m;
      EXPECT_TRUE(found) << "check " << m << " bit " << n;
      ++links;
    }
  }
  // Each of the 174 bits sits in three checks, so 522 links. The check side must list exactly that
  // many, or some bit's checks are missing from it.
  EXPECT_EQ(links, kLDPCN * 3);
}

}  // namespace
}  // namespace qm::ft8
