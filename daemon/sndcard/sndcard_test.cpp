#include "sndcard/sndcard.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/json.h"
#include "sndcard/memory.h"

namespace qm::sndcard {
namespace {

// `n` bytes of a recognisable pattern starting at `start`.
std::vector<uint8_t> Pattern(size_t n, uint32_t start = 0) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((start + i) % 251 + 1);
  return out;
}

bool AllZero(const std::vector<uint8_t>& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

struct Opened {
  std::shared_ptr<MemoryBackend> backend = std::make_shared<MemoryBackend>();
  std::unique_ptr<Card> card;
  explicit Opened(bool with_output) {
    auto c = OpenWith(backend, with_output);
    if (!c) throw std::runtime_error(c.error().message());
    card = std::move(*c);
  }
};

TEST(SoundCardCaptureTest, BlocksBecomeFramesWithoutSequenceOrRate) {
  Opened o(false);
  EXPECT_EQ(o.card->AudioRate(), 48000);
  std::vector<uint8_t> pcm = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F};
  EXPECT_TRUE(o.backend->Capture(pcm));
  auto frame = o.card->AudioFrames()->TryRecv();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->seq, 0u);
  EXPECT_EQ(frame->rate, 0);
  EXPECT_EQ(frame->samples, (std::vector<int16_t>{1, -1, -32768, 32767}));
}

TEST(SoundCardCaptureTest, EmptyBufferGivesNoFrameAndCaptureGoesOn) {
  Opened o(false);
  EXPECT_TRUE(o.backend->Capture({}));
  EXPECT_EQ(o.card->AudioFrames()->size(), 0u);
}

TEST(SoundCardCaptureTest, FullQueueDropsTheNewestFrame) {
  Opened o(false);
  auto frames = o.card->AudioFrames();
  for (int i = 0; i < 65; ++i) {
    uint8_t pcm[2] = {static_cast<uint8_t>(i), 0};
    EXPECT_TRUE(o.backend->Capture(pcm)) << i;  // capture carries on either way
  }
  EXPECT_EQ(frames->size(), 64u);
  auto first = frames->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->samples[0], 0);
  uint8_t pcm[2] = {99, 0};
  EXPECT_TRUE(o.backend->Capture(pcm));
  auto all = frames->Drain();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all[62].samples[0], 63);  // 64 (the 65th) was lost
  EXPECT_EQ(all[63].samples[0], 99);
}

TEST(SoundCardPlaybackTest, CaptureOnlyCardHasNoSink) {
  Opened o(false);
  EXPECT_FALSE(static_cast<bool>(o.card->AudioSink()));
  EXPECT_FALSE(o.backend->Rendering());
  EXPECT_FALSE(o.backend->Render().has_value());
}

TEST(SoundCardPlaybackTest, WaitsFor300msThenPlaysInOrder) {
  Opened o(true);
  auto sink = o.card->AudioSink();
  ASSERT_TRUE(sink);
  auto audio = Pattern(kPrimeBytes);
  // 100 ms queued: still silent.
  ASSERT_TRUE(sink(std::span(audio).first(kBufferBytes)).has_value());
  auto b = o.backend->Render();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), kBufferBytes);
  EXPECT_TRUE(AllZero(*b));
  // 300 ms queued in all: playback starts with the oldest audio.
  ASSERT_TRUE(sink(std::span(audio).subspan(kBufferBytes)).has_value());
  for (size_t i = 0; i < 3; ++i) {
    b = o.backend->Render();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, std::vector<uint8_t>(audio.begin() + i * kBufferBytes,
                                       audio.begin() + (i + 1) * kBufferBytes))
        << "buffer " << i;
  }
}

TEST(SoundCardPlaybackTest, ShortEndIsPaddedWithSilenceThenPlaybackWaitsAgain) {
  Opened o(true);
  auto sink = o.card->AudioSink();
  auto audio = Pattern(kPrimeBytes + 4000);
  ASSERT_TRUE(sink(audio).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(o.backend->Render().has_value());
  // Primed with 4000 bytes left: 4000 bytes of audio, 5600 of silence.
  auto b = o.backend->Render();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->begin() + 4000),
            std::vector<uint8_t>(audio.end() - 4000, audio.end()));
  EXPECT_TRUE(AllZero(std::vector<uint8_t>(b->begin() + 4000, b->end())));
  // Empty now: silent, and the next 100 ms waits for 300 ms again.
  EXPECT_TRUE(AllZero(*o.backend->Render()));
  auto more = Pattern(kBufferBytes, 7);
  ASSERT_TRUE(sink(more).has_value());
  EXPECT_TRUE(AllZero(*o.backend->Render()));
}

TEST(SoundCardPlaybackTest, KeepsOnlyTheNewestFourSeconds) {
  Opened o(true);
  auto sink = o.card->AudioSink();
  auto five_seconds = Pattern(480000);
  ASSERT_TRUE(sink(five_seconds).has_value());
  std::vector<uint8_t> played;
  for (size_t i = 0; i < kMaxPlaybackBytes / kBufferBytes; ++i) {
    auto b = o.backend->Render();
    ASSERT_TRUE(b.has_value());
    played.insert(played.end(), b->begin(), b->end());
  }
  EXPECT_EQ(played,
            std::vector<uint8_t>(five_seconds.end() - kMaxPlaybackBytes, five_seconds.end()));
  EXPECT_TRUE(AllZero(*o.backend->Render()));
}

TEST(SoundCardLifecycleTest, CloseStopsTheAudioThenEndsTheQueueOnce) {
  size_t before = OpenCards();
  Opened o(true);
  EXPECT_EQ(OpenCards(), before + 1);
  auto frames = o.card->AudioFrames();
  auto sink = o.card->AudioSink();
  uint8_t pcm[2] = {5, 0};
  ASSERT_TRUE(o.backend->Capture(pcm));

  EXPECT_TRUE(o.card->Close().has_value());
  EXPECT_TRUE(o.card->Close().has_value());
  EXPECT_FALSE(o.backend->Capturing());
  EXPECT_FALSE(o.backend->Rendering());
  EXPECT_EQ(OpenCards(), before);
  // Queued frames can still be taken, then the reader sees the end.
  EXPECT_TRUE(frames->TryRecv().has_value());
  EXPECT_TRUE(frames->closed());
  EXPECT_FALSE(frames->Recv().has_value());
  // A late sink call is harmless.
  EXPECT_TRUE(sink(pcm).has_value());
}

TEST(SoundCardLifecycleTest, LateCallbackForAClosedCardIsRefused) {
  Opened o(false);
  // Find this card's number by delivering through the back end, then close.
  ASSERT_TRUE(o.backend->Capture(std::vector<uint8_t>{1, 0}));
  ASSERT_TRUE(o.card->Close().has_value());
  EXPECT_FALSE(o.backend->Capture(std::vector<uint8_t>{1, 0}));
}

TEST(SoundCardLifecycleTest, FailedOpenLeavesNothingBehind) {
  size_t before = OpenCards();
  auto backend = std::make_shared<MemoryBackend>();
  backend->FailStartWith(Error("sndcard: start capture: device unavailable"));
  auto card = OpenWith(backend, true);
  ASSERT_FALSE(card.has_value());
  EXPECT_EQ(card.error().message(), "sndcard: start capture: device unavailable");
  EXPECT_EQ(OpenCards(), before);
  EXPECT_FALSE(backend->Capturing());
  EXPECT_FALSE(backend->Rendering());
}

TEST(SoundCardDevicesTest, DeviceJson) {
  json::Json j = Device{"System default input", true};
  EXPECT_EQ(j.dump(), R"({"input":true,"name":"System default input"})");
  // Where key order shows, the name comes first.
  json::OrderedJson ordered = Device{"System default output", false};
  EXPECT_EQ(ordered.dump(), R"({"name":"System default output","input":false})");
}

// The machines that run the tests have no sound hardware: the real back end must answer with
// an error (or, where a device exists, a working card), never crash or leave a card open.
TEST(SoundCardPortAudioTest, OpenWithoutHardwareFailsCleanly) {
  size_t before = OpenCards();
  auto card = Open("no such device", "System default output");
  if (card.has_value()) {
    EXPECT_EQ((*card)->AudioRate(), 48000);
    EXPECT_TRUE(static_cast<bool>((*card)->AudioSink()));
    EXPECT_TRUE((*card)->Close().has_value());
  } else {
    EXPECT_TRUE(card.error().message().starts_with("sndcard: ")) << card.error().message();
  }
  EXPECT_EQ(OpenCards(), before);

  auto devices = Devices();
  if (devices.has_value()) {
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].Name, "System default input");
    EXPECT_TRUE((*devices)[0].Input);
    EXPECT_EQ((*devices)[1].Name, "System default output");
    EXPECT_FALSE((*devices)[1].Input);
  } else {
    EXPECT_TRUE(devices.error().message().starts_with("sndcard: "));
  }
}

}  // namespace
}  // namespace qm::sndcard
