// The received-audio recorder: the WAV header's numbers, what a file left unclosed says, the
// rate the link really delivers, and the 4 GiB limit of the format; checked with sox's soxi
// and Python's wave module as outside readers.
#include "audiorecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/process.h"
#include "testing/wav.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string WavBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t LE32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 37) % 65536 - 32768);
  return s;
}

TEST(WAVRecorder, OneSecondAtSixteenKilohertz) {
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  std::vector<int16_t> samples = Ramp(16000);
  // In blocks, as the session hands them over.
  for (size_t at = 0; at < samples.size(); at += 320) {
    (*rec)->Write(16000, std::span(samples).subspan(at, 320));
  }
  ASSERT_TRUE((*rec)->Close());
  EXPECT_DOUBLE_EQ((*rec)->Seconds(), 1.0);

  std::string b = WavBytes(path);
  ASSERT_EQ(b.size(), 32044u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(LE32(b, 4), 32036u);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(LE32(b, 24), 16000u);
  EXPECT_EQ(LE32(b, 28), 32000u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(LE32(b, 40), 32000u);
  auto back = qm::testing::ReadWav(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->rate, 16000);
  EXPECT_EQ(back->samples, samples);

  // Outside readers agree.
  // soxi answers one question at a time: rate, channels, bits, samples.
  std::string soxi;
  for (const char* q : {"-r", "-c", "-b", "-s"}) {
    auto r = process::Run("soxi", {q, path}, {.timeout = 30s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    soxi += r->out;
  }
  EXPECT_EQ(soxi, "16000\n1\n16\n16000\n");
  auto py =
      process::Run("/usr/bin/python3",
                   {"-c",
                    "import sys, wave\n"
                    "w = wave.open(sys.argv[1])\n"
                    "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())",
                    path},
                   {.timeout = 30s});
  ASSERT_TRUE(py.has_value()) << py.error().message();
  EXPECT_EQ(py->out, "16000 1 2 16000\n") << py->err;
}

TEST(WAVRecorder, AFileNeverClosedSaysNoData) {
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_TRUE(rec.has_value());
  std::vector<int16_t> samples = Ramp(800);
  (*rec)->Write(16000, samples);
  // Read while still open, as after a crash.
  std::string b = WavBytes(path);
  ASSERT_EQ(b.size(), 44u + 1600u);
  EXPECT_EQ(LE32(b, 40), 0u);
  EXPECT_EQ(LE32(b, 4), 36u);
  ASSERT_TRUE((*rec)->Close());
  EXPECT_EQ(LE32(WavBytes(path), 40), 1600u);
}

TEST(WAVRecorder, TakesTheRateTheLinkDelivers) {
  // Configured for 16000 Hz, but a sound-card link delivers 48000 Hz: the file must say
  // 48000, or it plays at a third of the speed.
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_TRUE(rec.has_value());
  std::vector<int16_t> block = Ramp(960);
  for (int i = 0; i < 50; ++i) (*rec)->Write(48000, block);
  ASSERT_TRUE((*rec)->Close());
  EXPECT_EQ((*rec)->Rate(), 48000);
  EXPECT_DOUBLE_EQ((*rec)->Seconds(), 1.0);
  auto back = qm::testing::ReadWav(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rate, 48000);
  EXPECT_EQ(back->samples.size(), 48000u);
}

TEST(WAVRecorder, ABlockWithoutARateKeepsTheConfiguredOne) {
  TempDir dir;
  auto rec = WAVRecorder::Create(dir.File("rx.wav"), 12000);
  ASSERT_TRUE(rec.has_value());
  (*rec)->Write(0, Ramp(1200));
  ASSERT_TRUE((*rec)->Close());
  EXPECT_EQ((*rec)->Rate(), 12000);
  EXPECT_DOUBLE_EQ((*rec)->Seconds(), 0.1);
}

TEST(WAVRecorder, ARateChangeEndsTheRecordingWithAValidFile) {
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_TRUE(rec.has_value());
  (*rec)->Write(16000, Ramp(1600));
  (*rec)->Write(48000, Ramp(4800));
  (*rec)->Write(16000, Ramp(1600));  // nothing more after the change
  EXPECT_NE((*rec)->EndedEarly().find("16000 Hz to 48000 Hz"), std::string::npos)
      << (*rec)->EndedEarly();
  ASSERT_TRUE((*rec)->Close());
  auto back = qm::testing::ReadWav(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rate, 16000);
  EXPECT_EQ(back->samples.size(), 1600u);
}

TEST(WAVRecorder, StopsBeforeTheSizesWouldWrap) {
  // The largest file the header can describe, scaled down: a block that would pass the limit
  // is not written, and the file stays consistent with what was.
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 8000, /*max_data_bytes=*/1000);
  ASSERT_TRUE(rec.has_value());
  for (int i = 0; i < 5; ++i) (*rec)->Write(8000, Ramp(160));  // 320 bytes each
  EXPECT_NE((*rec)->EndedEarly().find("largest size"), std::string::npos);
  ASSERT_TRUE((*rec)->Close());
  std::string b = WavBytes(path);
  EXPECT_EQ(b.size(), 44u + 960u);
  EXPECT_EQ(LE32(b, 40), 960u);
  EXPECT_EQ(LE32(b, 4), 996u);
  // The real limit keeps the RIFF size within 32 bits.
  EXPECT_LE(kMaxWAVDataBytes + 36, 0xFFFFFFFFull);
}

TEST(WAVRecorder, CloseTwiceAndWritesAfterClose) {
  TempDir dir;
  std::string path = dir.File("rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_TRUE(rec.has_value());
  (*rec)->Write(16000, Ramp(100));
  ASSERT_TRUE((*rec)->Close());
  EXPECT_TRUE((*rec)->Close());
  (*rec)->Write(16000, Ramp(100));
  EXPECT_EQ(WavBytes(path).size(), 44u + 200u);
}

TEST(WAVRecorder, CreateFailsWithThePath) {
  TempDir dir;
  std::string path = dir.File("missing/rx.wav");
  auto rec = WAVRecorder::Create(path, 16000);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(rec.error().message().starts_with("could not create " + path + ": "))
      << rec.error().message();
}

TEST(WAVRecorder, ZeroRateGivesZeroSeconds) {
  TempDir dir;
  auto rec = WAVRecorder::Create(dir.File("rx.wav"), 0);
  ASSERT_TRUE(rec.has_value());
  (*rec)->Write(0, Ramp(100));
  EXPECT_EQ((*rec)->Seconds(), 0);
  ASSERT_TRUE((*rec)->Close());
}

}  // namespace
}  // namespace qm::daemon
