// What the FT8 station's tests share: a radio link that takes transmit audio, gain and
// flushes, and a session on a fake clock set up to transmit FT8.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state/testutil.h"
#include "store/store.h"

namespace qm::state {

using namespace std::chrono_literals;

// 2024-01-01T12:00:00Z: the start of an even FT8 slot.
inline const Time kFT8Noon = Time{} + std::chrono::seconds(1704110400);

// A fake radio link with transmit audio: each piece of audio, each gain and each flush is
// recorded with the time it came.
class FT8Link : public FakeAudioTransport,
                public transport::AudioSink,
                public transport::TXGainControl,
                public transport::TXAudioFlusher {
 public:
  FT8Link(Clock& clock, int rate) : FakeAudioTransport(clock, rate), clock_(clock) {}

  struct Piece {
    std::vector<uint8_t> pcm;
    SteadyTime at;
  };

  Status SendAudio(std::span<const uint8_t> pcm) override {
    std::lock_guard lock(mu_);
    pieces_.push_back({std::vector<uint8_t>(pcm.begin(), pcm.end()), clock_.SteadyNow()});
    return Ok();
  }
  void SetTXGain(double g) override {
    std::lock_guard lock(mu_);
    gains_.push_back(g);
  }
  void FlushTXAudio() override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }

  std::vector<Piece> Pieces() const {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  size_t AudioBytes() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& p : pieces_) n += p.pcm.size();
    return n;
  }
  std::vector<int16_t> Samples() const {
    std::lock_guard lock(mu_);
    std::vector<int16_t> out;
    for (const auto& p : pieces_) {
      for (size_t i = 0; i + 1 < p.pcm.size(); i += 2) {
        out.push_back(static_cast<int16_t>(p.pcm[i] | (p.pcm[i + 1] << 8)));
      }
    }
    return out;
  }
  std::vector<double> Gains() const {
    std::lock_guard lock(mu_);
    return gains_;
  }
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;
  std::vector<double> gains_;
  int flushes_ = 0;
};

// A session on a fake clock, ready for FT8: transmit allowed with transmit audio, own call
// K1ABC in FN42, tuned to 14.074 MHz USB data, with an in-memory store.
struct FT8Rig {
  explicit FT8Rig(Time start = kFT8Noon + 100ms, int rate = 48000, bool withStore = true)
      : clock(start) {
    if (withStore) db = store::Open(":memory:").value();
    link = std::make_shared<FT8Link>(clock, rate);
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.AllowTX = true;
    c.TXAudio = true;
    c.MyCall = "K1ABC";
    c.MyGrid = "fn42ab";
    c.Store = db.get();
    s = NewSession(link, c);
    SessionTestPeer peer(*s);
    peer.Locked([&](State& st) {
      st.Audio.TX = true;
      st.Audio.Rate = rate;
      st.Mode = "USB";
      st.DataMode = true;
      st.FreqHz = 14074000;
    });
    // The power check would otherwise sleep beside every transmission of a test.
    FT8Timing t;
    t.PowerCheck = std::chrono::hours(1);
    peer.FT8().SetTiming(t);
  }
  ~FT8Rig() {
    // Tasks first, then the session, then the store they use.
    SessionTestPeer(*s).FT8().Shutdown();
    s.reset();
  }

  SessionTestPeer Peer() { return SessionTestPeer(*s); }
  State Snap() { return s->Snapshot(); }
  // The transmit on and off commands the link received, in order; a command repeated at
  // once (the unkey goes out twice) counts once.
  std::vector<std::string> PTT() const {
    std::vector<std::string> out;
    auto add = [&](const char* what) {
      if (out.empty() || out.back() != what) out.push_back(what);
    };
    for (const auto& w : link->Writes()) {
      const std::string hex = FakeTransport::Hex(w.bytes);
      if (hex.find(" 1c 00 01 fd") != std::string::npos) add("on");
      if (hex.find(" 1c 00 00 fd") != std::string::npos) add("off");
    }
    return out;
  }

  FakeClock clock;
  TestLog log;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FT8Link> link;
  std::unique_ptr<Session> s;
};

}  // namespace qm::state
