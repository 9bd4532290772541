// Known answers from an independent encoder: message text, payload, CRC, codeword and tones
// for FT8 and FT4.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "ft8/coding.h"
#include "ft8/message.h"

namespace qm::ft8 {
namespace {

// Reads two hex digits per byte. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lowercase, two digits per byte, as in the vector file.
std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

template <size_t N>
std::string Digits(const std::array<uint8_t, N>& tones) {
  std::string out;
  for (uint8_t t : tones) out += static_cast<char>('0' + t);
  return out;
}

json::Json LoadVectors() {
  std::ifstream in(std::string(QM_TESTDATA_DIR) + "/ft8/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::Parse(ss.str());
  EXPECT_TRUE(j.has_value());
  // Only the "vectors" member is returned; an unparsable file gives an empty Json.
  return j.value_or(json::Json{})["vectors"];
}

TEST(Vectors, EveryKnownAnswerIsReproduced) {
  json::Json vectors = LoadVectors();
  ASSERT_GE(vectors.size(), 30u);
  for (const auto& v : vectors) {
    const std::string message = v["message"];
    SCOPED_TRACE(message);
    const std::string type = v["type"];
    // Telemetry vectors (type "0.5…") are not encoded from their text; only their payload's
    // decoding and the later stages are checked.
    const bool telemetry = type.starts_with("0.5");

    auto table = NewHashTable();
    Payload payload{};
    auto want = FromHex(v["payload"]);
    // Ten bytes carry the 77-bit payload.
    ASSERT_EQ(want.size(), 10u);
    std::copy(want.begin(), want.end(), payload.begin());
    if (!telemetry) {
      auto encoded = EncodeMessage(message, table.get());
      ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
      EXPECT_EQ(ToHex(*encoded), v["payload"].get<std::string>());
    }
    // Decoding uses the vector's payload, so it is checked even where encoding is skipped.
    auto decoded = DecodeMessage(payload, table.get());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, v["decoded"].get<std::string>());

    // The 91-bit block is the payload with its CRC added; the CRC must equal the vector's and pass
    // CRCMatches.
    A91 a91 = AddCRC(payload);
    EXPECT_EQ(ExtractCRC(a91), v["ft8Crc"].get<int>());
    EXPECT_TRUE(CRCMatches(a91));
    EXPECT_EQ(ToHex(Encode174(a91)), v["ft8Codeword"].get<std::string>());
    EXPECT_EQ(Digits(EncodeFT8(payload)), v["ft8Tones"].get<std::string>());

    Payload scrambled;
    // The FT4 payload is XORed byte by byte with kFT4XORSequence before the CRC. EncodeFT4 is
    // given the unscrambled payload and must still yield the FT4 tones.
    for (int i = 0; i < 10; ++i) scrambled[i] = payload[i] ^ kFT4XORSequence[i];
    EXPECT_EQ(ToHex(scrambled), v["ft4Payload"].get<std::string>());
    A91 a4 = AddCRC(scrambled);
    EXPECT_EQ(ExtractCRC(a4), v["ft4Crc"].get<int>());
    EXPECT_EQ(ToHex(Encode174(a4)), v["ft4Codeword"].get<std::string>());
    EXPECT_EQ(Digits(EncodeFT4(payload)), v["ft4Tones"].get<std::string>());
  }
}

}  // namespace
}  // namespace qm::ft8
