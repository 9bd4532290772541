// Helpers for the session's tests: a scripted transport, a reach into the session's own
// operations, and waiting for conditions that other tasks bring about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/log.h"
#include "state/session.h"
#include "transport/transport.h"

namespace qm::state {

// Waits (in real time, up to five seconds) until `pred` holds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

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
          return Fail(kErrEndOfStream);
        }
        return size_t{0};
      }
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
    if (closed_) return Fail(kErrClosedPipe);
    if (write_error_) return Fail(*write_error_);
    writes_.push_back(Written{Bytes(data.begin(), data.end()), clock_.SteadyNow()});
    journal_.push_back("write " + Hex(data));
    return data.size();
  }

  // Test side.
  void Feed(Bytes data) { in_.TrySend(Item{std::move(data), std::nullopt}); }
  void FeedText(std::string_view text) { Feed(Bytes(text.begin(), text.end())); }
  void FailRead(Error err) { in_.TrySend(Item{{}, std::move(err)}); }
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

  std::shared_ptr<transport::AudioQueue> AudioFrames() override { return audio_; }
  int AudioRate() const override { return rate_; }
  uint8_t CIVAddress() const override { return addr_; }

  void PushAudio(uint32_t seq, std::vector<int16_t> samples) {
    audio_->TrySend(transport::AudioFrame{seq, rate_, std::move(samples)});
  }
  void EndAudio() { audio_->Close(); }

 private:
  int rate_;
  uint8_t addr_;
  std::shared_ptr<transport::AudioQueue> audio_ = std::make_shared<transport::AudioQueue>(64);
};

// A reach into the session's own operations and fields, for tests only.
class SessionTestPeer {
 public:
  explicit SessionTestPeer(Session& s) : s_(s) {}

  void publishState() { s_.publishState(); }
  Status sendRaw(Bytes b) { return s_.sendRaw(std::move(b)); }
  Status send(const civ::Frame& f) { return s_.send(f); }
  bool allows(rig::Key k) { return s_.allows(k); }
  std::shared_ptr<rigProto> proto() { return s_.proto(); }
  civ::Builder builder() { return s_.builder(); }
  size_t queued() { return s_.cmds.size(); }
  std::vector<Bytes> drainQueue() { return s_.cmds.Drain(); }

  void applyUpdate(const civ::Update& u) { s_.applyUpdate(u); }
  void handle(const civ::Frame& f) { s_.handle(f); }
  void onSweep(std::shared_ptr<const civ::Sweep> sw) { s_.onSweep(std::move(sw)); }
  void refreshRate() { s_.refreshRate(); }
  void appendCWText(std::string_view t) { s_.appendCWText(t); }
  void forceDropIfKeyed() { s_.forceDropIfKeyed(); }
  void loadFT8TxAtten() { s_.loadFT8TxAtten(); }
  void syncPSK(bool on, const std::string& call, const std::string& loc) {
    s_.syncPSK(on, call, loc);
  }
  Status readLoop(std::stop_token st, std::shared_ptr<transport::Transport> t) {
    return s_.readLoop(st, std::move(t));
  }
  Status writeLoop(std::stop_token st, std::shared_ptr<transport::Transport> t) {
    return s_.writeLoop(st, std::move(t));
  }
  void audioLoop(std::stop_token st, std::shared_ptr<transport::Transport> t) {
    s_.audioLoop(st, std::move(t));
  }

  // Field access under the session lock.
  template <typename F>
  auto locked(F fn) {
    std::unique_lock lock(s_.mu);
    return fn(s_);
  }
  void setHolder(std::string h) {
    locked([&](Session& s) { s.txHolder = std::move(h); });
  }
  // Takes the transmitter for `holder` as the transmit path leaves it once the radio is keyed:
  // under the session lock, `keyRadio` keys the current transport, and only when it did are
  // the holder and the keyed mark set. False without a transport or with another holder.
  bool holdAndKey(std::string holder, const std::function<bool(transport::Transport&)>& keyRadio) {
    return locked([&](Session& s) {
      if (!s.tr || !s.txHolder.empty() || !keyRadio(*s.tr)) return false;
      s.txHolder = std::move(holder);
      s.st.TXKeyed = true;
      return true;
    });
  }
  std::shared_ptr<transport::Transport> current() {
    return locked([](Session& s) { return s.tr; });
  }
  void setLastRx(Time t) { s_.lastRx.store(t.time_since_epoch().count()); }
  void setMode(std::string m) {
    locked([&](Session& s) { s.st.Mode = std::move(m); });
  }
  std::map<std::string, bandEntry> bandMemory() {
    return locked([](Session& s) { return s.bandMemory; });
  }
  std::set<civ::UpdateKind> pollSeen() {
    return locked([](Session& s) { return s.pollSeen; });
  }

  // Field access for tests that set hold-off marks and taps directly.
  Session& session() { return s_; }
  static Time& freqSetAt(Session& s) { return s.freqSetAt; }
  static uint64_t& freqSetHz(Session& s) { return s.freqSetHz; }
  static Time& modeSetAt(Session& s) { return s.modeSetAt; }
  static std::map<std::string, Time>& levelSetAt(Session& s) { return s.levelSetAt; }
  static std::map<std::string, Time>& funcSetAt(Session& s) { return s.funcSetAt; }
  static Time& attSetAt(Session& s) { return s.attSetAt; }
  static State& st(Session& s) { return s.st; }
  static std::map<std::string, uint16_t>& txPeakRaw(Session& s) { return s.txPeakRaw; }
  static int& txPowerReplies(Session& s) { return s.txPowerReplies; }
  static std::shared_ptr<Chan<Bytes>>& asciiTap(Session& s) { return s.asciiTap; }
  static std::shared_ptr<Chan<civ::Frame>>& probeTap(Session& s) { return s.probeTap; }
  static std::shared_ptr<ft8Watch>& ft8w(Session& s) { return s.ft8w; }
  static int64_t& scopeCount(Session& s) { return s.scopeCount; }
  static int64_t& frameCount(Session& s) { return s.frameCount; }
  static int64_t& winCount(Session& s) { return s.winCount; }
  static int64_t& byteCount(Session& s) { return s.byteCount; }

 private:
  Session& s_;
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
inline std::vector<Event> Pending(const Subscription& sub) { return sub.events->Drain(); }

}  // namespace qm::state
