#include "state/audio.h"

#include <chrono>
#include <optional>
#include <string>

#include "cw/decoder.h"

namespace qm::state {

using namespace std::chrono_literals;

namespace {

constexpr int kDefaultAudioRate = 48000;

}  // namespace

void ReceiveAudio::RecordAudio(RecordingTap tap) {
  auto p = tap ? std::make_shared<const RecordingTap>(std::move(tap)) : nullptr;
  auto w = station_.Write();
  recorder_tap_ = std::move(p);
}

void ReceiveAudio::RecordEnvelope(AudioTap tap) {
  auto p = tap ? std::make_shared<const AudioTap>(std::move(tap)) : nullptr;
  auto w = station_.Write();
  envelope_tap_ = std::move(p);
}

void ReceiveAudio::EndConnectionLocked(Station::Writing& w) {
  w.Snap().Audio.Streaming = false;
  last_seq_ = 0;
}

void ReceiveAudio::Run(std::stop_token stop, std::shared_ptr<transport::Transport> t) {
  auto* src = t ? transport::As<transport::AudioSource>(t) : nullptr;
  std::shared_ptr<AudioQueue> q = src ? src->AudioFrames() : nullptr;
  if (q == nullptr) {
    station_.Write().Snap().Audio = Audio{};
    return;
  }
  const int rate = src->AudioRate();
  {
    auto w = station_.Write();
    Audio& a = w.Snap().Audio;
    a.Available = true;
    a.TX = w.Settings().TXAudio;
    a.Rate = rate;
  }
  publisher_.PublishState();

  SteadyTime windowStart = clock_.SteadyNow();
  int64_t count = 0;
  std::optional<cw::Decoder> decoder;
  for (;;) {
    std::optional<AudioFrame> in = q->Recv(stop);
    if (!in) return;
    auto frame = std::make_shared<const AudioFrame>(std::move(*in));

    std::shared_ptr<const RecordingTap> tap;
    std::shared_ptr<const AudioTap> envelope;
    std::string mode;
    std::shared_ptr<FT8Watch> watch;
    {
      auto r = station_.Read();
      tap = recorder_tap_;
      envelope = envelope_tap_;
      mode = r.Snap().Mode;
      watch = digital_.WatchLocked(r);
    }
    // A block that names its rate is taken at its word; otherwise the link's rate holds.
    if (tap) (*tap)(frame->rate > 0 ? frame->rate : rate, frame->samples);
    if (envelope) (*envelope)(frame->samples);

    if (watch && watch->In && (mode == "USB" || mode == "USB-D") && !watch->Muted.load()) {
      // The block's own rate: the receiver follows the radio when it changes.
      watch->In->TrySend(FT8Block{frame->rate > 0 ? frame->rate : rate, frame->samples});
    }

    if (mode == "CW" || mode == "CW-R") {
      if (!decoder) decoder.emplace(rate > 0 ? rate : kDefaultAudioRate);
      cw_.Decode(*decoder, frame->samples);
    } else {
      // Each return to CW starts afresh.
      decoder.reset();
    }

    {
      auto w = station_.Write();
      Audio& a = w.Snap().Audio;
      a.Streaming = true;
      if (last_seq_ != 0) {
        uint32_t gap = (frame->seq - last_seq_) % 65536u;
        // A huge gap is a restarted counter, not lost audio.
        if (gap >= 2 && gap <= 999) a.Dropped += gap - 1;
      }
      last_seq_ = frame->seq;
      ++count;
      SteadyTime now = clock_.SteadyNow();
      if (now - windowStart >= 1s) {
        a.FramesPerSec =
            static_cast<double>(count) / std::chrono::duration<double>(now - windowStart).count();
        windowStart = now;
        count = 0;
      }
    }

    Event e;
    e.Kind = EventKind::Audio;
    e.Audio = std::move(frame);
    publisher_.Publish(e);
  }
}

}  // namespace qm::state
