// The FT8 receiver: gathering a slot's audio (decimation, boundaries, bounds, rate changes),
// the receive task's slot clock, decode records, and whole recordings played through it as a
// radio delivers them.
#include "state/ft8watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include "ft8/coding.h"
#include "ft8/deep.h"
#include "state/ft8slot.h"
#include "testing/wait.h"
#include "testing/wav.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using qm::testing::Eventually;

const Time kNoon = Time{} + 1704110400s;  // 2024-01-01T12:00:00Z, an even FT8 slot

TEST(SlotCollector, RatesAndDecimation) {
  struct {
    int source;
    int rate;
    int decimate;
    size_t capacity;
  } cases[] = {
      {48000, 12000, 4, 180000 + 12000}, {24000, 12000, 2, 180000 + 12000},
      {12000, 12000, 1, 180000 + 12000}, {16000, 16000, 1, 240000 + 16000},
      {44100, 44100, 1, 661500 + 44100}, {0, 12000, 1, 180000 + 12000},
  };
  for (const auto& c : cases) {
    SlotCollector s(15s, c.source, kNoon);
    EXPECT_EQ(s.Rate(), c.rate) << c.source;
    EXPECT_EQ(s.Decimate(), c.decimate) << c.source;
    EXPECT_EQ(s.Capacity(), c.capacity) << c.source;
  }
  SlotCollector ft4(7500ms, 12000, kNoon);
  EXPECT_EQ(ft4.Capacity(), 90000u + 12000u);
}

TEST(SlotCollector, AveragesGroupsOfFourAcrossBlocks) {
  SlotCollector s(15s, 48000, kNoon);
  // Six samples, then six more: three whole groups of four, the last two carried over.
  s.Append(std::vector<int16_t>{4, 8, 12, 16, 100, 100}, 48000);
  s.Append(std::vector<int16_t>{100, 100, -32768, -32768, -32768, -32768}, 48000);
  s.Append(std::vector<int16_t>{7, 7}, 48000);
  auto ended = s.Boundary(kNoon + 15s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->Samples.size(), 3u);
  EXPECT_DOUBLE_EQ(ended->Samples[0], 10.0 / 32768);
  EXPECT_DOUBLE_EQ(ended->Samples[1], 100.0 / 32768);
  EXPECT_DOUBLE_EQ(ended->Samples[2], -1.0);
  EXPECT_EQ(ended->Rate, 12000);
}

TEST(SlotCollector, ABlockAfterTheBoundaryStartsTheNewSlot) {
  SlotCollector s(15s, 12000, kNoon + 3s);
  EXPECT_EQ(s.SlotStart(), kNoon);
  EXPECT_FALSE(s.Boundary(kNoon + 14999ms));
  s.Append(std::vector<int16_t>{1, 2, 3}, 12000);
  auto ended = s.Boundary(kNoon + 15000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Start, kNoon);
  EXPECT_EQ(ended->Next, kNoon + 15s);
  EXPECT_EQ(ended->Samples.size(), 3u);
  s.Append(std::vector<int16_t>{9, 9}, 12000);
  auto next = s.Boundary(kNoon + 30s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Start, kNoon + 15s);
  ASSERT_EQ(next->Samples.size(), 2u);
  EXPECT_DOUBLE_EQ(next->Samples[0], 9.0 / 32768);
  // A slot with no audio at all still ends.
  auto empty = s.Boundary(kNoon + 47s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Samples.empty());
  EXPECT_EQ(empty->Next, kNoon + 45s);
}

TEST(SlotCollector, KeepsTheOldestSamplesWhenFull) {
  SlotCollector s(15s, 12000, kNoon);
  std::vector<int16_t> block(12000, 1);
  for (int i = 0; i < 17; ++i) {
    block.assign(12000, static_cast<int16_t>(i));
    s.Append(block, 12000);
  }
  auto ended = s.Boundary(kNoon + 15s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->Samples.size(), 192000u);
  EXPECT_DOUBLE_EQ(ended->Samples.front(), 0.0);
  EXPECT_DOUBLE_EQ(ended->Samples.back(), 15.0 / 32768);
}

TEST(SlotCollector, FollowsTheRadioWhenItsRateChanges) {
  // Switched on before the radio reported its rate: the blocks say 48 kHz.
  SlotCollector s(15s, 0, kNoon);
  s.Append(std::vector<int16_t>(16, 100), 12000);
  s.Append(std::vector<int16_t>(8, 400), 48000);
  EXPECT_EQ(s.SourceRate(), 48000);
  EXPECT_EQ(s.Decimate(), 4);
  auto ended = s.Boundary(kNoon + 15s);
  ASSERT_TRUE(ended);
  // Only the 48 kHz audio, decimated; the 12 kHz samples never mix with it.
  ASSERT_EQ(ended->Samples.size(), 2u);
  EXPECT_DOUBLE_EQ(ended->Samples[0], 400.0 / 32768);
  // A block without a rate is taken at the rate in use.
  s.Append(std::vector<int16_t>(4, 8), 0);
  EXPECT_EQ(s.SourceRate(), 48000);
}

// One slot of audio at 12 kHz holding `text` at `hz`, starting 0.5 s in, in mild noise.
std::vector<int16_t> SlotWith(const std::vector<std::pair<std::string, double>>& msgs,
                              ft8::Protocol p = ft8::ProtocolFT8) {
  const size_t n = p == ft8::ProtocolFT4 ? 90000 : 180000;
  std::vector<double> mix(n, 0.0);
  uint64_t rng = 12345;
  for (auto& v : mix) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    v = (static_cast<double>(rng >> 40) / static_cast<double>(1 << 24) - 0.5) * 800;
  }
  for (const auto& [text, hz] : msgs) {
    auto payload = ft8::EncodeMessage(text, nullptr);
    EXPECT_TRUE(payload) << text;
    auto audio = p == ft8::ProtocolFT4 ? ft8::SynthFT4(*payload, hz, 12000, 0.3)
                                       : ft8::SynthFT8(*payload, hz, 12000, 0.3);
    EXPECT_TRUE(audio);
    for (size_t i = 0; i < audio->size() && 6000 + i < n; ++i) mix[6000 + i] += (*audio)[i];
  }
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::clamp(mix[i], -32767.0, 32767.0));
  return out;
}

TEST(FT8WatchDecode, RecordsOfADecodedSlot) {
  FakeClock clock(kNoon);
  FT8Watch watch(ft8::ProtocolFT8, 12000, clock);
  SlotCollector s(15s, 12000, kNoon + 15s);  // the odd slot of 12:00:15
  s.Append(SlotWith({{"CQ W1AW FN31", 1200}, {"K1ABC W9XYZ R-07", 600}}), 12000);
  auto ended = s.Boundary(kNoon + 30s);
  ASSERT_TRUE(ended);

  std::vector<FT8Decode> published, worked;
  Time next{};
  FT8WatchHooks hooks;
  hooks.Publish = [&](std::vector<FT8Decode>& r) {
    published.insert(published.end(), r.begin(), r.end());
  };
  hooks.SlotWork = [&](const std::vector<FT8Decode>& r, Time n) {
    worked = r;
    next = n;
  };
  watch.DecodeSlot(*ended, hooks);
  EXPECT_EQ(next, kNoon + 30s);
  ASSERT_EQ(worked.size(), 2u);
  EXPECT_EQ(published.size(), 2u);
  std::map<std::string, FT8Decode> byText;
  for (const auto& r : worked) byText[r.Text] = r;
  ASSERT_TRUE(byText.count("CQ W1AW FN31"));
  const FT8Decode& cq = byText["CQ W1AW FN31"];
  EXPECT_EQ(cq.Slot, "120015");
  EXPECT_EQ(cq.Parity, 1);
  EXPECT_FALSE(cq.TX);
  EXPECT_NEAR(cq.FreqHz, 1200, 3.2);
  EXPECT_NEAR(cq.DT, 0.5, 0.2);
  EXPECT_EQ(cq.Place, "");  // the shipped state table lists nobody
  EXPECT_TRUE(byText.count("K1ABC W9XYZ R-07")) << worked[0].Text << " / " << worked[1].Text;
}

TEST(FT8WatchDecode, FT4RecordsCarryTheMeasuredSNR) {
  FakeClock clock(kNoon);
  FT8Watch watch(ft8::ProtocolFT4, 12000, clock);
  SlotCollector s(7500ms, 12000, kNoon + 7500ms);
  s.Append(SlotWith({{"CQ W1AW FN31", 1000}}, ft8::ProtocolFT4), 12000);
  auto ended = s.Boundary(kNoon + 15s);
  ASSERT_TRUE(ended);
  std::vector<FT8Decode> worked;
  FT8WatchHooks hooks;
  hooks.SlotWork = [&](const std::vector<FT8Decode>& r, Time) { worked = r; };
  watch.DecodeSlot(*ended, hooks);
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0].Slot, "120007");
  EXPECT_EQ(worked[0].Parity, 1);
  // Amplitude 0.3 of full scale over uniform noise of +-400: 33 dB in 2500 Hz.
  EXPECT_NEAR(worked[0].SNR, 33, 3);
  // The modem's measurement, whatever the candidate's sync score.
  ft8::Decoded d;
  d.Score = 30;
  d.SNR = -17;
  EXPECT_EQ(watch.RecordOf(d, kNoon).SNR, -17);
}

TEST(FT8WatchDecode, AnEmptySlotStillRunsTheSlotWork) {
  FakeClock clock(kNoon);
  FT8Watch watch(ft8::ProtocolFT8, 12000, clock);
  SlotCollector s(15s, 12000, kNoon);
  auto ended = s.Boundary(kNoon + 15s);
  ASSERT_TRUE(ended);
  int published = 0, worked = 0, late = 0;
  FT8WatchHooks hooks;
  hooks.Publish = [&](std::vector<FT8Decode>&) { ++published; };
  hooks.SlotWork = [&](const std::vector<FT8Decode>& r, Time) {
    worked += 1 + static_cast<int>(r.size());
  };
  hooks.LateWork = [&](const std::vector<FT8Decode>&) { ++late; };
  watch.DecodeSlot(*ended, hooks);
  EXPECT_EQ(published, 0);
  EXPECT_EQ(worked, 1);
  EXPECT_EQ(late, 0);
}

// The receive task on a fake clock: blocks pushed as the radio sends them, ticks closing
// slots without audio, and the stop.
TEST(FT8WatchTask, SlotsEndOnTheClockAndTheTaskStops) {
  FakeClock clock(kNoon + 1s);
  auto watch = std::make_shared<FT8Watch>(ft8::ProtocolFT8, 48000, clock);
  std::mutex mu;
  std::vector<std::pair<Time, size_t>> slots;  // start, samples
  FT8WatchHooks hooks;
  hooks.Spawn = [&](std::function<void(std::stop_token)> fn) { fn({}); };
  hooks.SlotWork = [&](const std::vector<FT8Decode>&, Time next) {
    std::lock_guard l(mu);
    slots.emplace_back(next, 0);
  };
  std::jthread task([&](std::stop_token st) { watch->Run(st, hooks); });
  clock.BlockUntilWaiters(1);
  ASSERT_TRUE(watch->In->TrySend(FT8Block{48000, std::vector<int16_t>(960, 0)}));
  ASSERT_TRUE(Eventually([&] { return watch->In->size() == 0; }, 10s));
  // Two slot boundaries go by on the ticks alone.
  for (int i = 0; i < 21; ++i) {
    clock.BlockUntilWaiters(1);
    clock.Advance(1500ms);
  }
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard l(mu);
        return slots.size() >= 2;
      },
      10s));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(slots[0].first, kNoon + 15s);
    EXPECT_EQ(slots[1].first, kNoon + 30s);
  }
  watch->Stop.request_stop();
  task.join();
}

// The messages of a recording's two reference decodes.
std::set<std::string> ReferenceTexts(const std::string& name) {
  std::set<std::string> out;
  for (const std::string dir : {"/ft8/recordings/", "/ft8/jt9-deep/"}) {
    std::ifstream in(std::string(QM_TESTDATA_DIR) + dir + name + ".txt");
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find(" ~ ");
      if (at == std::string::npos) continue;
      std::string text = line.substr(at + 3);
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      out.insert(text);
    }
  }
  return out;
}

// A windowed-sinc interpolator from 12 kHz to 48 kHz, as a radio's codec would deliver the
// same air.
std::vector<int16_t> Upsample4(const std::vector<int16_t>& in) {
  constexpr int kTaps = 16;  // each side, in input samples
  std::vector<int16_t> out(in.size() * 4);
  for (size_t j = 0; j < out.size(); ++j) {
    const double t = static_cast<double>(j) / 4;
    const auto centre = static_cast<ptrdiff_t>(std::floor(t));
    double acc = 0;
    for (ptrdiff_t k = centre - kTaps + 1; k <= centre + kTaps; ++k) {
      if (k < 0 || k >= static_cast<ptrdiff_t>(in.size())) continue;
      const double x = t - static_cast<double>(k);
      const double sinc = x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kTaps);
      acc += in[static_cast<size_t>(k)] * sinc * w;
    }
    out[j] = static_cast<int16_t>(std::clamp(std::round(acc), -32768.0, 32767.0));
  }
  return out;
}

TEST(FT8WatchRecordings, AWholeSlotThroughTheReceiverDecodesWhatTheModemDoes) {
  for (const char* name : {"test_01", "test_13", "test_27"}) {
    SCOPED_TRACE(name);
    auto wav =
        qm::testing::ReadWav(std::string(QM_TESTDATA_DIR) + "/ft8/recordings/" + name + ".wav");
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    ASSERT_EQ(wav->rate, 12000);

    // The modem on the file itself.
    std::set<std::string> direct;
    {
      std::vector<double> audio;
      for (int16_t s : wav->samples) audio.push_back(s / 32768.0);
      auto table = ft8::NewHashTable();
      auto hyps = ft8::APHypotheses("", "", table.get());
      auto mon = ft8::NewMonitor({}).value();
      mon->Feed(audio);
      for (const auto& d : mon->DecodeAll(table.get(), hyps)) direct.insert(d.Text);
      for (const auto& d : ft8::DecodeDeep(audio, 12000, ft8::ProtocolFT8, table.get(), hyps)) {
        direct.insert(d.Text);
      }
    }
    ASSERT_GT(direct.size(), 10u);

    // The same air at 48 kHz, in 20 ms blocks, through the receive task.
    FakeClock clock(kNoon);
    auto watch = std::make_shared<FT8Watch>(ft8::ProtocolFT8, 48000, clock);
    watch->Apx = [w = watch.get()] { return ft8::APHypotheses("", "", w->Hash.get()); };
    std::mutex mu;
    std::set<std::string> heard;
    std::vector<FT8Decode> records;
    int slots = 0;
    FT8WatchHooks hooks;
    hooks.Spawn = [&](std::function<void(std::stop_token)> fn) { fn({}); };
    hooks.Publish = [&](std::vector<FT8Decode>& r) {
      std::lock_guard l(mu);
      for (const auto& d : r) {
        heard.insert(d.Text);
        records.push_back(d);
      }
    };
    hooks.SlotWork = [&](const std::vector<FT8Decode>&, Time) {
      std::lock_guard l(mu);
      ++slots;
    };
    std::jthread task([&](std::stop_token st) { watch->Run(st, hooks); });
    const std::vector<int16_t> air = Upsample4(wav->samples);
    constexpr size_t kBlock = 960;
    constexpr size_t kBatch = 100;  // 2 s of blocks, well within the queue
    size_t at = 0;
    while (at < air.size()) {
      size_t sent = 0;
      while (sent < kBatch && at < air.size()) {
        size_t n = std::min(kBlock, air.size() - at);
        ASSERT_TRUE(watch->In->TrySend(
            FT8Block{48000, std::vector<int16_t>(air.begin() + static_cast<ptrdiff_t>(at),
                                                 air.begin() + static_cast<ptrdiff_t>(at + n))}));
        at += n;
        ++sent;
      }
      ASSERT_TRUE(Eventually([&] { return watch->In->size() == 0; }, 30s));
      // Time moves on by what was sent, and stays within the slot until the last block.
      if (at < air.size()) {
        clock.BlockUntilWaiters(1);
        clock.Advance(std::chrono::milliseconds(20 * kBatch));
      }
    }
    // The next slot's first block ends this one.
    clock.BlockUntilWaiters(1);
    clock.SetWallTime(kNoon + 15s);
    ASSERT_TRUE(watch->In->TrySend(FT8Block{48000, std::vector<int16_t>(kBlock, 0)}));
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard l(mu);
          return slots == 1;
        },
        120s));
    watch->Stop.request_stop();
    task.join();

    std::lock_guard l(mu);
    // Every real message the modem finds in the file (one a reference decoder also found:
    // the modem's rare false decodes are noise, not messages) is heard through the station.
    const std::set<std::string> real = ReferenceTexts(name);
    int compared = 0;
    for (const auto& text : direct) {
      if (real.count(text) == 0) continue;
      ++compared;
      EXPECT_TRUE(heard.count(text)) << "lost: " << text;
    }
    EXPECT_GT(compared, 10);
    EXPECT_GE(heard.size(), direct.size() - 1);
    for (const auto& r : records) {
      EXPECT_EQ(r.Slot, "120000");
      EXPECT_EQ(r.Parity, 0);
    }
  }
}

}  // namespace
}  // namespace qm::state
