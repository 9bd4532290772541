// Helpers for the session's tests: a scripted transport, a reach into the session's parts,
// and waiting for conditions that other tasks bring about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "state/parts.h"
#include "state/session.h"
#include "testing/wait.h"
#include "transport/transport.h"

namespace qm::state {

using qm::testing::Eventually;

// A transport whose reads are scripted by the test and whose writes are recorded with the
// time they happened. Every write and the close go into one journal, in order.
class FakeTransport : public transport::Transport {
 public:
  explicit FakeTransport(Clock& clock, std::string name = "fake") : clock_(clock), name_(name) {}

  struct Written {
    Bytes bytes;
    SteadyTime at;
  };

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) journal_.push_back("close");
      closed_ = true;
    }
    closer_.request_stop();
    return Ok();
  }

  std::string Describe() const override { return name_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (leftover_.empty()) {
      auto item = in_.Recv(closer_.get_token(), std::chrono::milliseconds(20));
      if (!item) {
        if (closer_.stop_requested()) {
          std::lock_guard lock(mu_);
          if (closed_read_error_) return Fail(*closed_read_error_);
          return Fail(ErrEndOfStream);
        }
        return size_t{0};
      }
      if (item->then_fail_writes) FailWrites(*item->then_fail_writes);
      if (item->err) return Fail(*item->err);
      leftover_ = std::move(item->data);
    }
    size_t n = std::min(buf.size(), leftover_.size());
    std::copy_n(leftover_.begin(), n, buf.begin());
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrClosedPipe);
    if (write_error_) return Fail(*write_error_);
    writes_.push_back(Written{Bytes(data.begin(), data.end()), clock_.SteadyNow()});
    journal_.push_back("write " + Hex(data));
    return data.size();
  }

  // Test side.
  void Feed(Bytes data) { in_.TrySend(Item{std::move(data), std::nullopt, std::nullopt}); }
  void FeedText(std::string_view text) { Feed(Bytes(text.begin(), text.end())); }
  void FailRead(Error err) { in_.TrySend(Item{{}, std::move(err), std::nullopt}); }
  // A pulled cable: the next read fails, and from the moment it does every write fails too.
  // Arming both at the read keeps a write that happens to come first (a poll, a queued
  // command) from ending the connection with its own error instead.
  void FailReadThenWrites(Error read_err, Error write_err) {
    in_.TrySend(Item{{}, std::move(read_err), std::move(write_err)});
  }
  void FailWrites(Error err) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(err);
  }
  // What a read gives once the transport is closed (end of stream unless set).
  void ErrorAfterClose(Error err) {
    std::lock_guard lock(mu_);
    closed_read_error_ = std::move(err);
  }
  std::vector<Written> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> Journal() const {
    std::lock_guard lock(mu_);
    return journal_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool WroteBytes(const Bytes& b) const {
    std::lock_guard lock(mu_);
    for (const auto& w : writes_) {
      if (w.bytes == b) return true;
    }
    return false;
  }

  static std::string Hex(std::span<const uint8_t> b) {
    std::string out;
    for (uint8_t v : b) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{:02x}", v);
    }
    return out;
  }

 private:
  struct Item {
    Bytes data;
    std::optional<Error> err;
    std::optional<Error> then_fail_writes;
  };
  Clock& clock_;
  std::string name_;
  Chan<Item> in_{1024};
  Bytes leftover_;  // reader only
  std::stop_source closer_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> write_error_;
  std::optional<Error> closed_read_error_;
  std::vector<Written> writes_;
  std::vector<std::string> journal_;
};

// A fake transport that also delivers receive audio and knows the radio's address.
class FakeAudioTransport : public FakeTransport,
                           public transport::AudioSource,
                           public transport::CIVAddressed {
 public:
  FakeAudioTransport(Clock& clock, int rate, uint8_t addr = 0)
      : FakeTransport(clock, "fake audio"), rate_(rate), addr_(addr) {}

  std::shared_ptr<AudioQueue> AudioFrames() override { return audio_; }
  int AudioRate() const override { return rate_; }
  uint8_t CIVAddress() const override { return addr_; }

  void PushAudio(uint32_t seq, std::vector<int16_t> samples) {
    audio_->TrySend(AudioFrame{seq, rate_, std::move(samples)});
  }
  void EndAudio() { audio_->Close(); }

 private:
  int rate_;
  uint8_t addr_;
  std::shared_ptr<AudioQueue> audio_ = std::make_shared<AudioQueue>(64);
};

// A reach into the session's parts, for tests only: the parts themselves, to drive their own
// operations, and the few fields that tests set up or look at directly.
class SessionTestPeer {
 public:
  explicit SessionTestPeer(Session& s) : parts_(*s.parts_) {}

  Publisher& Publishing() { return parts_.publisher; }
  CommandPath& Commands() { return parts_.commands; }
  LinkIO& IO() { return parts_.io; }
  LinkStats& Statistics() { return parts_.stats; }
  UpdateMerge& Merge() { return parts_.merge; }
  ReceiveAudio& AudioTask() { return parts_.audio; }
  CWOperations& CW() { return parts_.cw; }
  DigitalModes& Digital() { return parts_.digital; }
  PSKFeed& PSK() { return parts_.psk; }
  DecodeSharing& Sharing() { return parts_.sharing; }
  Poller& Polling() { return parts_.poller; }
  MeterPoller& Metering() { return parts_.metering; }
  Presence& People() { return parts_.presence; }
  RigControl& Rig() { return parts_.rig_control; }
  // Marks capability keys of the radio profile in force.
  void MarkCaps(rig::Support s, std::initializer_list<rig::Key> keys) {
    auto w = parts_.station.Write();
    rig::Profile& p = parts_.commands.profile_;
    for (rig::Key k : keys) p.Cmds[k] = s;
  }

  // Runs `fn` on the snapshot under the session's write lock; the field references below are
  // only touched inside it.
  template <typename F>
  auto Locked(F fn) {
    auto w = parts_.station.Write();
    return fn(w.Snap());
  }
  // The same with the session's configuration as well.
  template <typename F>
  auto LockedConfig(F fn) {
    auto w = parts_.station.Write();
    return fn(w.Snap(), w.Settings());
  }
  HoldOffs& Marks() { return parts_.merge.hold_offs_; }
  std::map<std::string, uint16_t>& TXPeakRaw() { return parts_.meters.tx_peak_raw_; }
  int& TXPowerReplies() { return parts_.meters.tx_power_replies_; }
  std::shared_ptr<Chan<Bytes>>& TextTap() { return parts_.io.text_tap_; }
  std::shared_ptr<Chan<civ::Frame>>& FrameTap() { return parts_.io.frame_tap_; }
  std::shared_ptr<FT8Watch>& FT8Receiver() { return parts_.digital.ft8_watch_; }
  FT8Station& FT8() { return parts_.ft8; }
  // These FT8 fields only under Locked.
  std::optional<FT8Seq>& FT8Sequencer() { return parts_.ft8.seq_; }
  double& FT8TxFreq() { return parts_.ft8.tx_freq_; }
  std::deque<double>& FT8Offsets() { return parts_.ft8.dts_; }
  // The FT8 station's own steps, run on the caller's task.
  void FT8Publish(std::vector<FT8Decode>& r) { parts_.ft8.publish(r); }
  void FT8SlotWork(const std::vector<FT8Decode>& r, Time next) { parts_.ft8.slotWork(r, next); }
  void FT8LateWork(const std::vector<FT8Decode>& r) { parts_.ft8.lateWork(r); }
  void FT8Transmit(const std::string& msg, Time slot, double offset, int rate) {
    parts_.ft8.transmit(msg, slot, offset, rate, {});
  }
  void FT8PublishStatus() { parts_.ft8.publishStatus(); }
  int64_t& WindowSweeps() { return parts_.stats.window_sweeps_; }
  int64_t& WindowBytes() { return parts_.stats.window_bytes_; }
  int64_t& WindowFrames() { return parts_.stats.window_frames_; }
  int64_t& WindowScopeFrames() { return parts_.stats.window_scope_frames_; }

  // These take the session lock themselves.
  // Makes `h` the holder of a new holding that never lapses, without keying the radio.
  void SetHolder(std::string h) {
    Locked([&](State&) { holdLocked(std::move(h)); });
  }
  Transmitter& Transmit() { return parts_.transmitter; }
  RadioLink& Link() { return parts_.link; }
  bool Held() {
    auto r = parts_.station.Read();
    return parts_.transmitter.HeldLocked(r);
  }
  // Marks `key` unsupported by the radio's profile.
  void Refuse(rig::Key key) {
    Locked([&](State&) { parts_.commands.profile_.Cmds[key] = rig::No; });
  }
  // Takes the transmitter for `holder` as the transmit path leaves it once the radio is keyed:
  // under the session lock, `keyRadio` keys the current transport, and only when it did are
  // the holder and the keyed mark set. False without a transport or with another holder.
  bool HoldAndKey(std::string holder, const std::function<bool(transport::Transport&)>& keyRadio) {
    auto w = parts_.station.Write();
    const auto& t = parts_.link.CurrentLocked(w);
    if (!t || parts_.transmitter.HeldLocked(w) || !keyRadio(*t)) return false;
    holdLocked(std::move(holder));
    w.Snap().TXKeyed = true;
    return true;
  }
  std::shared_ptr<transport::Transport> Current() { return parts_.link.Current(); }
  void SetLastRx(Time t) { parts_.io.last_rx_.store(t.time_since_epoch().count()); }
  void SetMode(std::string m) {
    Locked([&](State& st) { st.Mode = std::move(m); });
  }
  std::map<std::string, BandEntry> BandMemory() {
    return Locked([&](State&) { return parts_.rig_control.band_memory_; });
  }
  std::set<civ::UpdateKind> Seen() {
    return Locked([&](State&) { return parts_.merge.seen_; });
  }

 private:
  void holdLocked(std::string holder) {
    Transmitter& tx = parts_.transmitter;
    tx.holder_ = std::move(holder);
    ++tx.gen_;
    tx.deadline_ = SteadyTime::max();
    tx.max_until_ = SteadyTime::max();
  }

  Session::Parts& parts_;
};

// A logger that keeps its lines for the test to read.
struct TestLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{{sink}, log::Level::kDebug};

  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Drains a subscription's queue without waiting.
inline std::vector<Event> Pending(const Subscription& sub) { return sub.Events->Drain(); }

}  // namespace qm::state
