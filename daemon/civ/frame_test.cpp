/*
 * Checks frame encoding, the ACK/NAK rule and how the Scanner recovers from bad input. Table cases
 * feed chunks in order and compare the frames, Desyncs and leftover bytes. Separate tests drive
 * the kMaxFrame cap with runaway frames that never end.
 */
#include "civ/frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace qm::civ {
namespace {

using Bytes = std::vector<uint8_t>;

Frame F(uint8_t to, uint8_t from, uint8_t cmd, Bytes payload = {}) {
  return Frame{.To = to, .From = from, .Cmd = cmd, .Payload = std::move(payload)};
}

TEST(FrameTest, EncodeAndString) {
  Frame f = F(0x94, 0xE0, 0x05, {0x00, 0x40, 0x07, 0x14, 0x00});
  EXPECT_EQ(f.Encode(), (Bytes{0xFE, 0xFE, 0x94, 0xE0, 0x05, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD}));
  EXPECT_EQ(f.String(), "CI-V to=94 from=e0 cmd=05 payload=00 40 07 14 00");
  EXPECT_EQ(F(0xE0, 0x94, 0xFB).String(), "CI-V to=e0 from=94 cmd=fb payload=");
}

TEST(FrameTest, AckNakOnlyWithoutData) {
  EXPECT_TRUE(F(0xE0, 0x94, 0xFB).IsACK());
  EXPECT_FALSE(F(0xE0, 0x94, 0xFB).IsNAK());
  EXPECT_TRUE(F(0xE0, 0x94, 0xFA).IsNAK());
  EXPECT_FALSE(F(0xE0, 0x94, 0xFB, {0x00}).IsACK());
  EXPECT_FALSE(F(0xE0, 0x94, 0xFA, {0x00}).IsNAK());
}

// Garbage before a preamble costs one desync. Two or more garbage bytes with no preamble, or
// ending in a lone FE, are dropped without counting. A single trailing non-FE byte is kept and
// counts only when the next preamble arrives.
struct ScanCase {
  const char* name;
  std::vector<Bytes> chunks;  // fed one after the other
  std::vector<Frame> want;    // every frame over all chunks
  int64_t desyncs;
  size_t buffered;  // bytes left after the last chunk
};

// Named in test listings and failure messages by its case name alone, so the listing is the
// same from run to run.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// In cut_frame, the FE FE at byte 8 ends the first frame before any FD and costs one desync.
// short_body has one byte before FD, fewer than to, from and cmd, so it is counted and dropped.
// extra_preamble's four FE bytes act as one preamble.
class ScannerTable : public ::testing::TestWithParam<ScanCase> {};

// Frames are gathered over all chunks, because a frame split across chunks comes out of a later
// Feed.
TEST_P(ScannerTable, Scans) {
  const ScanCase& c = GetParam();
  Scanner s;
  std::vector<Frame> got;
  for (const auto& chunk : c.chunks) {
    auto frames = s.Feed(chunk);
    got.insert(got.end(), frames.begin(), frames.end());
  }
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(s.Desyncs, c.desyncs);
  EXPECT_EQ(s.Buffered(), c.buffered);
}

const Frame kAck = F(0xE0, 0x94, 0xFB);

// Each instance is named by its case name, so names must stay unique and use only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerTable,
    ::testing::Values(
        ScanCase{
            "own_command", {{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}}, {F(0x94, 0xE0, 0x03)}, 0, 0},
        ScanCase{
            "leading_garbage", {{0x12, 0x34, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}}, {kAck}, 1, 0},
        ScanCase{
            "cut_frame",
            {{0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x40, 0x07, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}},
            {kAck},
            1,
            0},
        ScanCase{
            "extra_preamble", {{0xFE, 0xFE, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}}, {kAck}, 0, 0},
        ScanCase{"split_in_preamble", {{0xFE}, {0xFE, 0xE0, 0x94, 0xFB, 0xFD}}, {kAck}, 0, 0},
        ScanCase{"split_after_first_preamble_byte_with_garbage",
                 {{0x01, 0x02, 0xFE}, {0xFE, 0xE0, 0x94, 0xFB, 0xFD}},
                 {kAck},
                 0,
                 0},
        ScanCase{"lone_trailing_byte_counts_next_time",
                 {{0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD, 0x42}, {0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}},
                 {kAck, kAck},
                 1,
                 0},
        ScanCase{"lone_trailing_byte_kept", {{0x42}}, {}, 0, 1},
        ScanCase{"short_body", {{0xFE, 0xFE, 0xE0, 0xFD}}, {}, 1, 0},
        ScanCase{"single_fe_in_body_is_data",
                 {{0xFE, 0xFE, 0xE0, 0x94, 0x14, 0xFE, 0x01, 0xFD}},
                 {F(0xE0, 0x94, 0x14, {0xFE, 0x01})},
                 0,
                 0},
        ScanCase{"frame_split_byte_by_byte",
                 {{0xFE}, {0xFE}, {0xE0}, {0x94}, {0x14}, {0xFE}, {0x01}, {0xFD}},
                 {F(0xE0, 0x94, 0x14, {0xFE, 0x01})},
                 0,
                 0},
        ScanCase{"unfinished_frame_waits", {{0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00}}, {}, 0, 6},
        ScanCase{"garbage_without_preamble_dropped", {{0x01, 0x02, 0x03}}, {}, 0, 0},
        ScanCase{"two_frames_one_chunk",
                 {{0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD, 0xFE, 0xFE, 0xE0, 0x94, 0xFA, 0xFD}},
                 {kAck, F(0xE0, 0x94, 0xFA)},
                 0,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// FE FE followed by filler that is neither FE nor FD, so the frame never ends and no second
// preamble appears.
Bytes Runaway(size_t n) {
  Bytes b(n, 0x11);
  b[0] = 0xFE;
  b[1] = 0xFE;
  return b;
}

// 9000 bytes exceed the cap at once. That is one desync; the scanner steps past the preamble,
// finds no other, and drops everything because the last byte is not FE.
TEST(ScannerTest, OversizeUnterminatedFrameIsDiscarded) {
  Scanner s;
  EXPECT_TRUE(s.Feed(Runaway(9000)).empty());
  EXPECT_EQ(s.Desyncs, 1);
  EXPECT_EQ(s.Buffered(), 0u);
  // The scanner recovers at once.
  auto frames = s.Feed(kAck.Encode());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], kAck);
}

// 8000 bytes fit under the cap and are kept. The last 1000 push the unfinished frame past 8192, so
// it is discarded.
TEST(ScannerTest, OversizeInTwoPartsIsKeptThenDiscarded) {
  Bytes all = Runaway(9000);
  Scanner s;
  EXPECT_TRUE(s.Feed(std::span(all).first(8000)).empty());
  EXPECT_EQ(s.Desyncs, 0);
  EXPECT_EQ(s.Buffered(), 8000u);
  EXPECT_TRUE(s.Feed(std::span(all).subspan(8000)).empty());
  EXPECT_EQ(s.Desyncs, 1);
  EXPECT_EQ(s.Buffered(), 0u);
}

// The cap is inclusive: exactly kMaxFrame bytes still wait, and one more is a desync.
TEST(ScannerTest, CapAtExactlyMaxFrameStillWaits) {
  Scanner s;
  EXPECT_TRUE(s.Feed(Runaway(kMaxFrame)).empty());
  EXPECT_EQ(s.Desyncs, 0);
  EXPECT_EQ(s.Buffered(), kMaxFrame);
  EXPECT_TRUE(s.Feed(Bytes{0x11}).empty());
  EXPECT_EQ(s.Desyncs, 1);
  EXPECT_LE(s.Buffered(), kMaxFrame);
}

// The later FE FE is found as a cut while searching for FD, before the oversize check runs, so the
// ACK after it is parsed.
TEST(ScannerTest, OversizeWithLaterPreambleKeepsTheLaterFrame) {
  Bytes b = Runaway(9000);
  Bytes ack = kAck.Encode();
  b.insert(b.end(), ack.begin(), ack.end());
  Scanner s;
  auto frames = s.Feed(b);
  // The runaway frame is cut short by the later preamble: one desync, the Ack survives.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], kAck);
  EXPECT_EQ(s.Desyncs, 1);
}

// Payload is copied out of the scanner's buffer, so erasing and refilling that buffer on the next
// Feed leaves an earlier frame intact.
TEST(ScannerTest, FramesDoNotShareTheBuffer) {
  Scanner s;
  Bytes wire{0xFE, 0xFE, 0xE0, 0x94, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD};
  auto frames = s.Feed(wire);
  ASSERT_EQ(frames.size(), 1u);
  Bytes copy = frames[0].Payload;
  s.Feed(Bytes{0xFE, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFD});
  EXPECT_EQ(frames[0].Payload, copy);
}

}  // namespace
}  // namespace qm::civ
