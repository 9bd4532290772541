// The session's life under concurrency: several tasks switch the link off and on, save new
// configurations, power the radio off, key the transmitter, subscribe and cancel, and queue
// commands, while the radio misbehaves (short and empty reads, noise, failing or slow writes,
// lost links) and the supervisor dials and reconnects. Each seed is one reproducible mix.
// What must hold whatever the interleaving: no radio is ever closed while still keyed, the
// stop is prompt, no task outlives Run, and the last word to subscribers is "disconnected".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "state/session.h"
#include "state/testutil.h"
#include "transport/mock.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using StressTransportPtr = std::shared_ptr<transport::Transport>;

// What one protocol's radio says and is told: its unkey and its frequency report.
struct StressDialect {
  std::string protocol;
  Bytes unkey;
  Bytes report;
};
// The CI-V radio at B6 and a Kenwood text radio.
const StressDialect kStressCIV{"",
                               {0xFE, 0xFE, 0xB6, 0xE0, 0x1C, 0x00, 0x00, 0xFD},
                               {0xFE, 0xFE, 0xE0, 0xB6, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD}};
const StressDialect kStressKenwood{"kenwood", Bytes{'R', 'X', ';'},
                                   Bytes{'F', 'A', '0', '0', '0', '1', '4', '0', '7', '4', '0', '0',
                                         '0', ';', 'M', 'D', '2', ';'}};

// A radio link that misbehaves at random but honestly: reads give nothing, noise, or pieces
// of the radio's frequency broadcast of any length; writes are sometimes slow or report odd
// counts. Faults (a read error, a write error, the end of the stream) come when the test
// asks. It keeps the one thing the operator cares about: whether the radio is keyed.
class StressRadio : public transport::Transport {
 public:
  StressRadio(uint64_t seed, const StressDialect& dialect) : dialect_(dialect), rng_(seed) {}

  Status Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      closed_keyed_ = keyed_;
    }
    cv_.notify_all();
    return Ok();
  }
  std::string Describe() const override { return "stress radio"; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    InFlight guard(in_flight_);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::microseconds(Pick(0, 2000)),
                 [&] { return closed_ || read_fault_; });
    if (read_fault_) {
      Error e = *read_fault_;
      read_fault_.reset();
      return Fail(e);
    }
    if (closed_) return Fail(ErrEndOfStream);
    switch (Pick(0, 3)) {
      case 0:
        return size_t{0};
      case 1: {  // line noise
        size_t n = std::min(buf.size(), static_cast<size_t>(Pick(1, 40)));
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(Pick(0, 255));
        return n;
      }
      default: {  // the frequency broadcast, cut anywhere
        if (pending_.empty()) pending_ = dialect_.report;
        size_t n = std::min({buf.size(), pending_.size(), static_cast<size_t>(Pick(1, 12))});
        std::copy_n(pending_.begin(), n, buf.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
        return n;
      }
    }
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    InFlight guard(in_flight_);
    std::unique_lock lock(mu_);
    if (Pick(0, 7) == 0) {  // a slow line; a close cuts the wait short
      cv_.wait_for(lock, std::chrono::microseconds(Pick(100, 3000)), [&] { return closed_; });
    }
    if (closed_) return Fail(ErrClosedPipe);
    // A link that refuses every write cannot be unkeyed by anyone; the session has done its
    // part once the unkey was tried on the open link.
    if (Bytes(data.begin(), data.end()) == dialect_.unkey) keyed_ = false;
    if (write_fault_) return Fail(*write_fault_);
    switch (Pick(0, 5)) {
      case 0:
        return size_t{0};
      case 1:
        return data.size() / 2;
      default:
        return data.size();
    }
  }

  // Test side.
  bool Key() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    keyed_ = true;
    return true;
  }
  void FailNextRead(Error e) {
    std::lock_guard lock(mu_);
    read_fault_ = std::move(e);
    cv_.notify_all();
  }
  void FailWrites(Error e) {
    std::lock_guard lock(mu_);
    write_fault_ = std::move(e);
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool ClosedWhileKeyed() const {
    std::lock_guard lock(mu_);
    return closed_keyed_;
  }
  int CallsInFlight() const { return in_flight_.load(); }

 private:
  struct InFlight {
    explicit InFlight(std::atomic<int>& n) : n_(n) { ++n_; }
    ~InFlight() { --n_; }
    std::atomic<int>& n_;
  };
  // Under mu_.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  const StressDialect& dialect_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937_64 rng_;
  Bytes pending_;
  bool closed_ = false;
  bool keyed_ = false;
  bool closed_keyed_ = false;
  std::optional<Error> read_fault_;
  std::optional<Error> write_fault_;
  std::atomic<int> in_flight_{0};
};

class StressRun {
 public:
  // Odd seeds drive a CI-V radio, even ones a Kenwood text radio (whose reader takes the
  // simulated radio's CI-V bytes as noise).
  explicit StressRun(uint64_t seed)
      : seed_(seed),
        dialect_(seed % 2 == 1 ? kStressCIV : kStressKenwood),
        dial_rng_(seed ^ 0x9E3779B97F4A7C15ULL) {}

  void Go(Duration length) {
    Config c;
    c.Logger = log_.logger;
    c.Kind = "lan";  // no bus waits
    c.Protocol = dialect_.protocol;
    c.MyCall = "K1ABC";
    c.ReconnectMin = 1ms;
    c.ReconnectMax = 8ms;
    c.ReconnectGrace = 1ms;
    c.EarlyStartCap = 4ms;
    c.IdlePublish = 5ms;
    c.PowerOffDelay = 2ms;
    c.CommandGap = 1ms;
    c.NakReportDelay = 5ms;
    c.Dial = [this](std::stop_token stop) { return Dial(stop); };
    s_ = NewSession(nullptr, c);
    SessionTestPeer peer(*s_);

    // One subscriber stays for the whole run; its newest "state" event is the last word.
    Subscription watcher = s_->Subscribe();
    ASSERT_TRUE(watcher.Accepted);
    std::optional<State> last;
    auto drainWatcher = [&] {
      for (auto& e : watcher.Events->Drain()) {
        if (e.Kind == EventKind::State) last = *e.State;
      }
    };

    Status result = Fail("not run");
    std::atomic<bool> returned{false};
    std::stop_source stop;
    std::jthread runner([&] {
      result = s_->Run(stop.get_token());
      returned = true;
    });

    std::atomic<bool> quiet{false};
    std::vector<std::jthread> noise;
    noise.emplace_back([&] { SubscriberChurn(quiet, seed_ + 1); });
    noise.emplace_back([&] { Commands(quiet, seed_ + 2); });
    noise.emplace_back([&] {
      while (!quiet) {
        drainWatcher();
        std::this_thread::yield();
      }
    });

    Operator(peer, length);

    // Stop wherever the session happens to be.
    const auto stopAt = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_TRUE(Eventually([&] { return returned.load(); }, 5s)) << "Run did not return";
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    quiet = true;
    noise.clear();
    drainWatcher();

    State st = s_->Snapshot();
    EXPECT_FALSE(st.Connected);
    EXPECT_FALSE(st.TXKeyed);
    EXPECT_FALSE(st.Transmitting);
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->Connected) << "the last state published still says connected";
    EXPECT_FALSE(last->TXKeyed);

    std::lock_guard lock(made_mu_);
    int keyedCloses = 0;
    for (const auto& r : radios_) {
      EXPECT_TRUE(r->Closed()) << "a dialled radio was left open";
      EXPECT_EQ(r->CallsInFlight(), 0) << "a task still works on a radio after Run";
      keyedCloses += r->ClosedWhileKeyed();
    }
    EXPECT_EQ(keyedCloses, 0) << "radios closed while keyed";
    for (const auto& m : mocks_) {
      uint8_t buf[8];
      auto r = m->Read(buf);
      EXPECT_FALSE(r.has_value()) << "a simulated radio was left open";
    }
    watcher.Cancel();
    // The mix really exercised the link: several connections and ways down.
    EXPECT_GE(radios_.size() + mocks_.size(), 2u);
  }

 private:
  Result<StressTransportPtr> Dial(std::stop_token stop) {
    int pick, wait;
    {
      std::lock_guard lock(made_mu_);
      pick = std::uniform_int_distribution<int>(0, 9)(dial_rng_);
      wait = std::uniform_int_distribution<int>(0, 3)(dial_rng_);
    }
    // A dial takes its time and gives up when told to stop.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::milliseconds(wait), [] { return false; });
    if (stop.stop_requested()) return Fail("dial: cancelled");
    if (pick == 0) return Fail("dial: connection refused");
    if (pick == 1) return Fail(Error::Wrap("dial", Error(ErrNotConfigured)));
    std::lock_guard made(made_mu_);
    if (pick <= 3) {
      transport::MockConfig mc;
      mc.AudioRate = 8000;
      mc.SweepRate = 50;
      auto mock = StressTransportPtr(transport::NewMockWith(mc));
      mocks_.push_back(mock);
      return mock;
    }
    auto r = std::make_shared<StressRadio>(seed_ * 1000 + radios_.size(), dialect_);
    radios_.push_back(r);
    return StressTransportPtr(r);
  }

  size_t dialled() {
    std::lock_guard lock(made_mu_);
    return radios_.size() + mocks_.size();
  }

  std::shared_ptr<StressRadio> CurrentRadio(SessionTestPeer& peer) {
    return std::dynamic_pointer_cast<StressRadio>(peer.Current());
  }

  // The one task that takes links down and keys the transmitter. After each way down it waits
  // until the link it took down is closed, so a key never lands on a link that is already on
  // its way out (that race belongs to the transmit path, not to this test).
  void Operator(SessionTestPeer& peer, Duration length) {
    std::mt19937_64 rng(seed_);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto settle = [&](const std::shared_ptr<StressRadio>& r) {
      if (r) {
        EXPECT_TRUE(Eventually([&] { return r->Closed(); }, 5s)) << "link not closed";
      }
    };
    // Switched off, the link stays down: no dial that was under way comes up behind it.
    auto staysDown = [&] {
      EXPECT_TRUE(Eventually([&] { return !s_->Snapshot().Connected; }, 5s))
          << "connected while switched off";
      EXPECT_TRUE(s_->Snapshot().Paused);
    };
    store::RadioConfig rc = store::DefaultConfig();
    rc.Transport = "mock";
    rc.CATProtocol = dialect_.protocol;
    // For `length`, and on until two links were dialled: on a loaded machine the first
    // dials can take most of that time, and the run must still see several connections.
    // Bounded, so a session that stops dialling fails the check after the stop.
    const auto start = std::chrono::steady_clock::now();
    auto goOn = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now < start + length || (dialled() < 2 && now < start + std::chrono::seconds(30));
    };
    while (goOn()) {
      switch (pick(0, 9)) {
        case 0:
        case 1:
          keys_ += peer.HoldAndKey("stress", [](transport::Transport& t) {
            auto* r = dynamic_cast<StressRadio*>(&t);
            return r != nullptr && r->Key();
          });
          break;
        case 2: {
          auto r = CurrentRadio(peer);
          s_->SetLinkEnabled(false);
          settle(r);
          staysDown();
          break;
        }
        case 3:
          s_->SetLinkEnabled(true);
          break;
        case 4: {
          auto r = CurrentRadio(peer);
          rc.MyGrid = pick(0, 1) ? "FN42" : "JO01";
          s_->Reconfigure(rc, true);
          settle(r);
          break;
        }
        case 5:
          rc.MyGrid = pick(0, 1) ? "FN42" : "JO01";
          s_->Reconfigure(rc, false);
          break;
        case 6: {
          auto r = CurrentRadio(peer);
          if (s_->PowerOff().has_value()) {
            EXPECT_TRUE(Eventually([&] { return s_->Snapshot().Paused; }, 5s));
            settle(r);
            staysDown();
          }
          break;
        }
        case 7: {
          auto r = CurrentRadio(peer);
          if (!r) break;
          switch (pick(0, 2)) {
            case 0:
              r->FailNextRead(Error("stress: cable pulled"));
              break;
            case 1:
              r->FailNextRead(Error(ErrEndOfStream));
              break;
            default:
              r->FailWrites(Error("stress: write refused"));
              // Something to write, so the refusal is met.
              (void)peer.Commands().SendRaw(peer.Commands().Proto()->ReadFreq());
              r->FailNextRead(Error("stress: cable pulled"));
              break;
          }
          settle(r);
          break;
        }
        default:
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pick(0, 1500)));
    }
  }

  void SubscriberChurn(const std::atomic<bool>& quiet, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Subscription> held;
    while (!quiet) {
      int op = std::uniform_int_distribution<int>(0, 3)(rng);
      if (op <= 1) {
        Subscription sub = s_->Subscribe();
        if (sub.Accepted) {
          held.push_back(std::move(sub));
        } else {
          // Refused only at the limit (the watcher holds one place).
          EXPECT_GE(held.size() + 1, kMaxSubscribers);
          sub.Cancel();
        }
      } else if (!held.empty()) {
        size_t i = std::uniform_int_distribution<size_t>(0, held.size() - 1)(rng);
        (void)held[i].Events->Drain();
        if (op == 3) {
          held[i].Cancel();
          held[i].Cancel();  // a second cancel does nothing
          EXPECT_TRUE(held[i].Events->closed());
          held.erase(held.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      std::this_thread::yield();
    }
    for (auto& sub : held) sub.Cancel();
  }

  void Commands(const std::atomic<bool>& quiet, uint64_t seed) {
    std::mt19937_64 rng(seed);
    SessionTestPeer peer(*s_);
    while (!quiet) {
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0:
          (void)peer.Commands().SendRaw(peer.Commands().Proto()->ReadFreq());
          break;
        case 1:
          (void)s_->SetScopeStreaming(std::uniform_int_distribution<int>(0, 1)(rng) == 1);
          break;
        case 2:
          s_->RecordAudio([](int, std::span<const int16_t>) {});
          break;
        case 3:
          s_->RecordAudio(nullptr);
          break;
        default:
          (void)s_->Snapshot();
          break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const uint64_t seed_;
  const StressDialect& dialect_;
  TestLog log_;
  std::unique_ptr<Session> s_;
  std::mutex made_mu_;
  std::mt19937_64 dial_rng_;
  std::vector<std::shared_ptr<StressRadio>> radios_;
  std::vector<StressTransportPtr> mocks_;
  int keys_ = 0;
};

// QM_STRESS_SEED picks one seed to replay; otherwise a fixed handful runs.
std::vector<uint64_t> StressSeeds() {
  if (const char* env = std::getenv("QM_STRESS_SEED"); env != nullptr && *env != '\0') {
    return {std::strtoull(env, nullptr, 10)};
  }
  return {1, 2, 3, 4};
}

TEST(SessionLifecycle, ConcurrentSteeringAgainstMisbehavingRadios) {
  for (uint64_t seed : StressSeeds()) {
    SCOPED_TRACE(::testing::Message() << "QM_STRESS_SEED=" << seed);
    StressRun run(seed);
    run.Go(400ms);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qm::state
