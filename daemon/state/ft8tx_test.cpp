// The FT8 transmit path on a fake clock: when it keys, how far ahead it feeds audio, how a
// newer transmission and a halt end one, what an ended or failed one puts back, the tail, the
// power check, and the two stored transmit settings.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "state/ft8slot.h"
#include "state/ft8station.h"
#include "state/ft8testutil.h"

namespace qm::state {
namespace {

std::shared_ptr<FT8Watch> WatchOf(FT8Rig& r) {
  auto peer = r.Peer();
  return peer.Locked([&](State&) { return peer.FT8Receiver(); });
}

bool HasTXLine(FT8Rig& r) {
  auto st = r.Snap();
  if (!st.FT8Decodes) return false;
  for (const auto& d : *st.FT8Decodes) {
    if (d.TX) return true;
  }
  return false;
}

// Starts calling CQ in the current even slot (at most 2.4 s in), which starts a transmission
// at once, and waits until it has synthesised its audio and sleeps for its start.
void StartCQNow(FT8Rig& r) {
  r.s->SetFT8Monitor(true, "FT8");
  ASSERT_TRUE(r.s->StartFT8CQ("even", ""));
  ASSERT_TRUE(Eventually([&] { return HasTXLine(r); }, 30s));
}

// Moves the clock on 50 ms and waits until `parked` tasks wait on it again, or `done`: time
// never runs ahead of a task that still has work to do at the moment it left behind.
void Step(FT8Rig& r, size_t parked, const std::function<bool()>& done) {
  r.clock.Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return done() || r.clock.Waiters() >= parked; }, 30s));
}

constexpr size_t kSecondAt48k = 48000 * 2;  // bytes of one second of audio at 48 kHz

TEST(FT8Transmit, KeysHalfASecondIntoTheSlotAndFeedsAtMost1500msAhead) {
  FT8Rig r(kFT8Noon + 100ms);
  StartCQNow(r);
  // Receiver and transmission both wait on the clock; nothing keyed yet.
  r.clock.BlockUntilWaiters(2);
  EXPECT_TRUE(r.PTT().empty());
  const SteadyTime keyAt = r.clock.SteadyNow() + 400ms;
  r.clock.Advance(400ms);
  ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() >= 15 * kSecondAt48k / 10; }, 30s));
  EXPECT_EQ(r.PTT(), std::vector<std::string>{"on"});
  for (const auto& w : r.link->Writes()) {
    if (FakeTransport::Hex(w.bytes).find(" 1c 00 01 fd") != std::string::npos) {
      EXPECT_EQ(w.at, keyAt);
    }
  }
  // 1.5 s in pieces of 100 ms (4800 samples, 9600 bytes), and no more until time moves.
  auto pieces = r.link->Pieces();
  EXPECT_EQ(pieces.size(), 15u);
  for (const auto& p : pieces) EXPECT_EQ(p.pcm.size(), 9600u);
  EXPECT_TRUE(WatchOf(r)->Muted.load());
  EXPECT_EQ(r.link->Gains(), std::vector<double>{1.0});
  // Two ticks later: 100 ms more has been fed.
  r.clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() >= 16 * kSecondAt48k / 10; }, 30s));
  EXPECT_EQ(r.link->AudioBytes(), 16 * kSecondAt48k / 10);

  // A halt: the key goes at once, the pacing ends at its next tick without a flush, and the
  // mute and the gain are put back.
  r.s->HaltFT8();
  EXPECT_EQ(r.PTT(), (std::vector<std::string>{"on", "off"}));
  r.clock.Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return !WatchOf(r)->Muted.load(); }, 30s));
  ASSERT_TRUE(Eventually([&] { return r.link->Gains().size() == 2; }, 30s));
  EXPECT_EQ(r.link->Gains().back(), 1.0);
  EXPECT_EQ(r.link->Flushes(), 0);
  r.clock.Advance(200ms);
  EXPECT_EQ(r.link->AudioBytes(), 16 * kSecondAt48k / 10);
}

TEST(FT8Transmit, StartedLateInItsSlotKeysAtOnce) {
  FT8Rig r(kFT8Noon + 1500ms);
  StartCQNow(r);
  // No wait for half a second into the slot: the audio begins 1.5 s after the slot start.
  ASSERT_TRUE(Eventually([&] { return r.PTT().size() == 1; }, 30s));
  EXPECT_EQ(r.clock.Now(), kFT8Noon + 1500ms);
  ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() > 0; }, 30s));
}

TEST(FT8Transmit, ANewerTransmissionTakesOverWithoutUnkeying) {
  FT8Rig r(kFT8Noon + 100ms);
  StartCQNow(r);
  r.clock.BlockUntilWaiters(2);
  r.clock.Advance(400ms);
  ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() >= 15 * kSecondAt48k / 10; }, 30s));
  const size_t before = r.link->AudioBytes();

  // A second one for the same slot, started by the slot work's own task.
  auto peer = r.Peer();
  std::jthread second([&] { peer.FT8Transmit("CQ DX K1ABC FN42", kFT8Noon, 1500, 48000); });
  // It keys (a renewal: no second command) and feeds its own 1.5 s.
  ASSERT_TRUE(
      Eventually([&] { return r.link->AudioBytes() >= before + 15 * kSecondAt48k / 10; }, 30s));
  r.clock.Advance(50ms);
  // The first stops at its tick and drops what it queued; the key stays with the newer one.
  ASSERT_TRUE(Eventually([&] { return r.link->Flushes() == 1; }, 30s));
  EXPECT_EQ(r.PTT(), std::vector<std::string>{"on"});
  EXPECT_TRUE(WatchOf(r)->Muted.load());
  EXPECT_TRUE(peer.Held());
  r.s->HaltFT8();
  r.clock.Advance(50ms);
  second.join();
  EXPECT_FALSE(WatchOf(r)->Muted.load());
  EXPECT_EQ(r.PTT(), (std::vector<std::string>{"on", "off"}));
}

TEST(FT8Transmit, ANewerOneThatStopsBeforeKeyingPutsBackWhatItInherited) {
  FT8Rig r(kFT8Noon + 100ms);
  r.Peer().Locked([](State& st) { st.FT8TxAttenDb = 6; });
  StartCQNow(r);
  r.clock.BlockUntilWaiters(2);
  r.clock.Advance(400ms);
  ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() > 0; }, 30s));
  ASSERT_TRUE(WatchOf(r)->Muted.load());
  ASSERT_NEAR(r.link->Gains().back(), std::pow(10.0, -6.0 / 20), 1e-9);
  int envelopeCalls = 0;
  r.s->RecordAudio([&](int, std::span<const int16_t>) { ++envelopeCalls; });

  // The newer one cannot be encoded: it never keys, so it must not leave the receiver muted,
  // the gain lowered, the capture installed or the key down behind it.
  auto peer = r.Peer();
  peer.FT8Transmit("THIS MESSAGE IS FAR TOO LONG", kFT8Noon, 1500, 48000);
  State st = r.Snap();
  EXPECT_EQ(st.FT8Warning,
            "cannot encode \"THIS MESSAGE IS FAR TOO LONG\"; the exchange is halted");
  EXPECT_FALSE(WatchOf(r)->Muted.load());
  EXPECT_EQ(r.link->Gains().back(), 1.0);
  EXPECT_EQ(r.PTT(), (std::vector<std::string>{"on", "off"}));
  EXPECT_FALSE(peer.Held());
  EXPECT_FALSE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));
  // The failed message left no transmitted line.
  int lines = 0;
  for (const auto& d : *st.FT8Decodes) lines += d.TX;
  EXPECT_EQ(lines, 1);
  // The older one ends at its tick, flushing, and leaves everything as it is.
  r.clock.Advance(50ms);
  ASSERT_TRUE(Eventually([&] { return r.link->Flushes() == 1; }, 30s));
  EXPECT_EQ(r.PTT(), (std::vector<std::string>{"on", "off"}));
}

TEST(FT8Transmit, AKeyRefusalWarnsAndKeepsTheExchange) {
  FT8Rig r(kFT8Noon + 1s);
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  ASSERT_TRUE(r.s->StartFT8CQ("odd", ""));
  peer.Locked([](State& st) { st.AllowTX = false; });
  peer.FT8Transmit("CQ K1ABC FN42", kFT8Noon, 1500, 48000);
  State st = r.Snap();
  EXPECT_EQ(st.FT8Warning,
            "could not key the transmitter: transmit is disabled; start the daemon with "
            "-allow-tx to enable it");
  EXPECT_TRUE(HasTXLine(r));  // the line stays
  EXPECT_TRUE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));
  EXPECT_TRUE(r.PTT().empty());
  EXPECT_FALSE(WatchOf(r)->Muted.load());
}

TEST(FT8Transmit, WithoutAReceiverNothingIsSent) {
  FT8Rig r(kFT8Noon + 1s);
  auto peer = r.Peer();
  peer.FT8Transmit("CQ K1ABC FN42", kFT8Noon, 1500, 48000);
  EXPECT_FALSE(HasTXLine(r));
  EXPECT_TRUE(r.PTT().empty());
}

// A whole transmission runs with the transmitter's watchdog on: the key stays for the last
// audio in the link and the tail resets an exchange whose final message went out.
TEST(FT8Transmit, TheTailKeepsTheKeyAndEndsAFinishedExchange) {
  FT8Rig r(kFT8Noon + 1s);
  auto peer = r.Peer();
  std::stop_source stopDog;
  std::jthread dog([&] { peer.Transmit().Watchdog(stopDog.get_token()); });
  r.s->SetFT8Monitor(true, "FT8");
  // After their R-report our RR73 is the last message of the exchange.
  ASSERT_TRUE(r.s->EngageFT8("K1ABC W1AW R-11", 1, -3, 1000, false));
  ASSERT_TRUE(Eventually([&] { return r.PTT().size() == 1; }, 30s));
  EXPECT_EQ(peer.Locked([&](State&) { return peer.FT8Sequencer()->State; }), SeqState::kFinishing);
  const SteadyTime keyed = r.clock.SteadyNow();
  // FT8 audio lasts 12.64 s; the key must hold through the tail that follows it. Waiting:
  // the receiver, the transmission, the watchdog and the power check.
  auto unkeyed = [&] { return r.PTT().size() >= 2; };
  for (int i = 0; i < 400 && !unkeyed(); ++i) Step(r, 4, unkeyed);
  ASSERT_EQ(r.PTT(), (std::vector<std::string>{"on", "off"}));
  EXPECT_GE(r.clock.SteadyNow() - keyed, 12640ms + 500ms);
  EXPECT_EQ(r.log.Count("transmit keepalive lapsed"), 0);
  EXPECT_EQ(r.link->AudioBytes(), 2 * static_cast<size_t>(std::lround(12.64 * 48000)));
  EXPECT_FALSE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));
  EXPECT_EQ(r.Snap().FT8Status, "");
  stopDog.request_stop();
}

TEST(FT8Transmit, ThePowerCheck) {
  struct {
    int replies;
    uint16_t peak;
    bool warned;
    const char* logged;
  } cases[] = {
      {3, 2, true, "ft8: keyed with zero power output"},
      {0, 0, false, "ft8: no power meter replies during transmission"},
      {3, 40, false, nullptr},
  };
  for (const auto& c : cases) {
    FT8Rig r(kFT8Noon + 1s);
    auto peer = r.Peer();
    FT8Timing t;
    t.PowerCheck = 5s;
    peer.FT8().SetTiming(t);
    StartCQNow(r);
    // Audio flows once the power replies have been zeroed for this keying.
    ASSERT_TRUE(Eventually([&] { return r.link->AudioBytes() > 0; }, 30s));
    peer.Locked([&](State&) {
      peer.TXPowerReplies() = c.replies;
      peer.TXPeakRaw()["power"] = c.peak;
    });
    // Waiting: the receiver and the transmission (the power check, once woken, needs no more
    // time).
    for (int i = 0; i < 110; ++i) Step(r, 2, [] { return false; });
    ASSERT_TRUE(Eventually([&] { return !c.logged || r.log.Count(c.logged) == 1; }, 30s));
    EXPECT_EQ(r.Snap().FT8Warning.starts_with("Transmitting but the radio shows no power."),
              c.warned)
        << c.replies << " " << c.peak;
    r.s->HaltFT8();
  }
}

TEST(FT8Settings, LaneIsClampedAndStored) {
  struct {
    int64_t given;
    int want;
  } cases[] = {{150, 200}, {3500, 2900}, {-50, 200}, {0, 0}, {1800, 1800}};
  for (const auto& c : cases) {
    FT8Rig r;
    r.s->SetFT8TxLane(c.given);
    EXPECT_EQ(r.Snap().FT8TxLaneHz, c.want) << c.given;
    EXPECT_EQ(r.db->GetSetting("ft8.txLaneHz", "").value(), std::to_string(c.want));
  }
}

TEST(FT8Settings, AttenuationIsClampedStoredAndAppliedWhileKeyed) {
  FT8Rig r;
  auto sub = r.s->Subscribe();
  r.s->SetFT8TxAtten(12.5);
  EXPECT_EQ(r.Snap().FT8TxAttenDb, 12.5);
  EXPECT_EQ(r.db->GetSetting("ft8.txAttenDB", "").value(), "12.5");
  EXPECT_EQ(Pending(sub).size(), 1u);
  EXPECT_TRUE(r.link->Gains().empty());  // not transmitting: nothing to apply yet
  // The same value again: no save, no publication.
  ASSERT_TRUE(r.db->SetSetting("ft8.txAttenDB", "x"));
  r.s->SetFT8TxAtten(12.5);
  EXPECT_EQ(r.db->GetSetting("ft8.txAttenDB", "").value(), "x");
  EXPECT_TRUE(Pending(sub).empty());
  r.s->SetFT8TxAtten(45);
  EXPECT_EQ(r.Snap().FT8TxAttenDb, 30);
  r.s->SetFT8TxAtten(-3);
  EXPECT_EQ(r.Snap().FT8TxAttenDb, 0);
  EXPECT_EQ(r.db->GetSetting("ft8.txAttenDB", "").value(), "0.0");
  // While FT8 holds the transmitter the new gain applies at once.
  r.Peer().SetHolder(std::string(kFT8Holder));
  r.s->SetFT8TxAtten(12.5);
  ASSERT_EQ(r.link->Gains().size(), 1u);
  EXPECT_NEAR(r.link->Gains()[0], 0.237, 0.001);
}

}  // namespace
}  // namespace qm::state
