/*
 * Checks EncodeMessage and AppendText byte by byte against expected messages built by hand. Text
 * and Cat assemble byte vectors. kReceiverSet is the receiver data set shared by every
 * EncodeMessage case, and all of those cases use receiver W1AW in FN43 with an empty antenna. The
 * tests cover the fixed template bytes, a templates-only message, one sender record with a clamped
 * SNR, the SNR and grid edge bytes, and the 254-byte text cap together with the length fields that
 * follow from it.
 */
#include "pskreporter/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::pskreporter {
namespace {

using Bytes = std::vector<uint8_t>;

// Used both as the export time and as the report time, so the same four bytes appear in the header
// and in the sender records.
const Time kAt = Time{} + std::chrono::seconds(1704067200);  // 0x65920080

// Gives the raw bytes of s with no length prefix; the expected text fields add their length byte
// separately.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The receiver data set of W1AW in FN43: 4 + (1+4) + (1+4) + (1+9) + 1 = 25 bytes, padded with
// three zero bytes to 28.
const Bytes kReceiverSet = Cat({{0x99, 0x92, 0x00, 0x1C},
                                {0x04},
                                Text("W1AW"),
                                {0x04},
                                Text("FN43"),
                                {0x09},
                                Text("Quillmoor"),
                                {0x00},
                                {0x00, 0x00, 0x00}});

// Compares against a separate literal, so any edit to the encoder's template bytes makes this test
// fail.
TEST(DatagramTest, TemplateSetsAreThePublishedBytes) {
  const Bytes rx = {0x00, 0x03, 0x00, 0x2C, 0x99, 0x92, 0x00, 0x04, 0x00, 0x01, 0x80,
                    0x02, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x04, 0xFF, 0xFF,
                    0x00, 0x00, 0x76, 0x8F, 0x80, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x76,
                    0x8F, 0x80, 0x09, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x00, 0x00};
  const Bytes tx = {0x00, 0x02, 0x00, 0x44, 0x99, 0x93, 0x00, 0x08, 0x80, 0x01, 0xFF, 0xFF,
                    0x00, 0x00, 0x76, 0x8F, 0x80, 0x05, 0x00, 0x04, 0x00, 0x00, 0x76, 0x8F,
                    0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x07, 0x00, 0x01,
                    0x00, 0x00, 0x76, 0x8F, 0x80, 0x0A, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F,
                    0x80, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x03, 0xFF, 0xFF,
                    0x00, 0x00, 0x76, 0x8F, 0x00, 0x96, 0x00, 0x04};
  EXPECT_EQ(ReceiverTemplateSet(), rx);
  EXPECT_EQ(SenderTemplateSet(), tx);
}

TEST(DatagramTest, TemplatesOnlyMessage) {
  // With no reports and templates on, the message holds the header, both template sets and the
  // receiver set, but no sender set.
  const Bytes got = EncodeMessage({"W1AW", "FN43", ""}, {}, true, 7, 0xA1B2C3D4, kAt);
  // 16 + 44 + 68 + 28.
  const Bytes want = Cat({{0x00, 0x0A, 0x00, 0x9C},
                          {0x65, 0x92, 0x00, 0x80},
                          {0x00, 0x00, 0x00, 0x07},
                          {0xA1, 0xB2, 0xC3, 0xD4},
                          ReceiverTemplateSet(),
                          SenderTemplateSet(),
                          kReceiverSet});
  EXPECT_EQ(got, want);
}

TEST(DatagramTest, SenderRecordWithClampedSNR) {
  // An SNR of -150 lies outside int8, so this case also checks the clamp.
  Report r{"K1ABC", 14074000, -150, "FT8", "FN42", kAt};
  const Bytes got = EncodeMessage({"W1AW", "FN43", ""}, {r}, false, 1, 2, kAt);
  // 6 + 4 + 1 + 1 + 4 + 1 + 5 + 4 = 26 bytes of record after a 4-byte header: padded to 32.
  const Bytes senderSet = Cat({{0x99, 0x93, 0x00, 0x20},
                               {0x05},
                               Text("K1ABC"),
                               {0x00, 0xD6, 0xC0, 0x90},
                               {0x80},  // -150 dB sent as -128
                               {0x00},
                               {0x03},
                               Text("FT8"),
                               {0x01},
                               {0x04},
                               Text("FN42"),
                               {0x65, 0x92, 0x00, 0x80},
                               {0x00, 0x00}});
  // The message is 16 + 28 + 32 = 76 = 0x4C bytes, with no template sets because templates is
  // false.
  const Bytes want = Cat({{0x00, 0x0A, 0x00, 0x4C},
                          {0x65, 0x92, 0x00, 0x80},
                          {0x00, 0x00, 0x00, 0x01},
                          {0x00, 0x00, 0x00, 0x02},
                          kReceiverSet,
                          senderSet});
  EXPECT_EQ(got, want);
}

TEST(DatagramTest, SNRAndGridEdges) {
  struct Case {
    int snr;
    uint8_t want;
  } cases[] = {{-150, 0x80}, {-128, 0x80}, {-24, 0xE8}, {0, 0x00}, {127, 0x7F}, {200, 0x7F}};
  for (const Case& c : cases) {
    Report r{"K1ABC", 7074000, c.snr, "FT4", "", kAt};
    const Bytes got = EncodeMessage({"W1AW", "FN43", ""}, {r}, false, 1, 2, kAt);
    // Header, receiver set, sender set header, call field, frequency: then the SNR byte.
    const size_t at = 16 + 28 + 4 + 6 + 4;
    // Guards the indexing below: the record must go on for more than 12 bytes past the SNR byte.
    ASSERT_GT(got.size(), at + 12) << c.snr;
    EXPECT_EQ(got[at], c.want) << c.snr;
    // An unknown grid is a single zero length byte, right after mode and information source.
    EXPECT_EQ(got[at + 2 + 4 + 1], 0x00) << c.snr;
  }
}

TEST(DatagramTest, LongTextIsCutTo254Bytes) {
  // 300 bytes is past the cap, so AppendText must cut the text to 254.
  const std::string call(300, 'X');
  Bytes out;
  AppendText(out, call);
  ASSERT_EQ(out.size(), 255u);
  EXPECT_EQ(out[0], 254);
  // Exactly 254 bytes is kept whole. Its length byte lands at index 255, right after the first
  // field.
  AppendText(out, std::string(254, 'Y'));
  EXPECT_EQ(out[255], 254);
  // An empty text becomes a lone zero length byte.
  AppendText(out, "");
  EXPECT_EQ(out.back(), 0);

  Report r{call, 14074000, 0, "FT8", "", kAt};
  // The 254-byte call gives a 275-byte sender set. It is padded to 276, so the message is 16 + 28
  // + 276 = 320 bytes.
  const Bytes msg = EncodeMessage({"W1AW", "FN43", ""}, {r}, false, 1, 2, kAt);
  // The length field of the message and of each set matches what was written.
  EXPECT_EQ((msg[2] << 8) | msg[3], static_cast<int>(msg.size()));
  const size_t sender = 16 + 28;
  // Because the sender set comes last, its length runs from its own header to the end of the
  // message.
  EXPECT_EQ((msg[sender + 2] << 8) | msg[sender + 3], static_cast<int>(msg.size() - sender));
  // The first byte after the 4-byte set header is the call's length byte, which shows the call was
  // cut.
  EXPECT_EQ(msg[sender + 4], 254);
  EXPECT_EQ(msg.size() % 4, 0u);
}

}  // namespace
}  // namespace qm::pskreporter
