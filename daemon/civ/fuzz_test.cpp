// Random bytes through the scanner and the decoder: nothing may crash, read out of bounds or
// grow without limit. Seeded, so a failure reproduces; run under the sanitizers in CI.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "civ/commands.h"
#include "civ/frame.h"

namespace qm::civ {
namespace {

TEST(FuzzTest, ScannerAndDecoderSurviveRandomInput) {
  std::mt19937 rng(20240501);
  // Bytes drawn mostly from the framing alphabet so that frames actually form.
  const uint8_t alphabet[] = {0xFE, 0xFE, 0xFD, 0xE0, 0x94, 0x00, 0x01, 0x02, 0x03,
                              0x04, 0x0F, 0x11, 0x14, 0x15, 0x16, 0x1A, 0x1C, 0x21,
                              0x25, 0x26, 0x27, 0xFB, 0xFA, 0x99, 0x11, 0x10, 0x06};
  std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 1);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> len(0, 64);
  std::uniform_int_distribution<int> coin(0, 3);

  int64_t frames = 0;
  int64_t updates = 0;
  for (int round = 0; round < 200; ++round) {
    Scanner s;
    Decoder d = NewDecoder(round % 2 ? 0x94 : 0);
    d.Asm.Bins = 1 + round % 7;  // tiny sweeps so that assembly completes often
    for (int chunk = 0; chunk < 100; ++chunk) {
      std::vector<uint8_t> bytes(static_cast<size_t>(len(rng)));
      for (auto& b : bytes) b = static_cast<uint8_t>(coin(rng) ? alphabet[pick(rng)] : any(rng));
      for (const Frame& f : s.Feed(bytes)) {
        ++frames;
        EXPECT_GE(f.Encode().size(), 6u);
        auto r = d.Decode(f);
        if (r && r->has_value()) {
          ++updates;
          if ((*r)->Kind == UpdateKind::Sweep) {
            ASSERT_NE((*r)->Sweep, nullptr);
            EXPECT_FALSE((*r)->Sweep->Bins.empty());
          }
        }
      }
      EXPECT_LE(s.Buffered(), kMaxFrame);
    }
  }
  // The alphabet is chosen so that the decoder sees real traffic, not only garbage.
  EXPECT_GT(frames, 1000);
  EXPECT_GT(updates, 100);
}

TEST(FuzzTest, RandomPayloadsForEveryCommand) {
  std::mt19937 rng(7300);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> len(0, 40);
  Decoder d = NewDecoder(0);
  d.Asm.Bins = 3;
  for (int cmd = 0; cmd < 256; ++cmd) {
    for (int i = 0; i < 200; ++i) {
      Frame f{.To = 0xE0, .From = 0x94, .Cmd = static_cast<uint8_t>(cmd), .Payload = {}};
      f.Payload.resize(static_cast<size_t>(len(rng)));
      for (auto& b : f.Payload)
        b = static_cast<uint8_t>(any(rng) % 3 == 0 ? any(rng) % 10 : any(rng));
      auto r = d.Decode(f);
      if (!r) {
        EXPECT_EQ(r.error().message().rfind("civ: ", 0), 0u) << r.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace qm::civ
