// The FT8 station's monitor switch, decode list, operator operations, slot work, status line
// and logging.
#include "state/ft8station.h"

#include <gtest/gtest.h>

#include "state/ft8slot.h"
#include "state/ft8testutil.h"

namespace qm::state {
namespace {

FT8Decode Heard(std::string text, int snr = -10, double hz = 1200, double dt = 0.6) {
  FT8Decode d;
  d.Slot = "120000";
  d.SNR = snr;
  d.DT = dt;
  d.FreqHz = hz;
  d.Text = std::move(text);
  return d;
}

TEST(FT8Monitor, SwitchingOnOffAndBetweenProtocols) {
  FT8Rig r;
  auto peer = r.Peer();
  // A rate of 0 means no audio rate is known, which the receiver's initial rate is checked against
  // below.
  peer.Locked([](State& st) { st.Audio.Rate = 0; });
  // Any name but FT4 selects FT8, and the state then carries the name "FT8".
  r.s->SetFT8Monitor(true, "ft8-or-anything");
  State st = r.Snap();
  EXPECT_TRUE(st.FT8On);
  EXPECT_EQ(st.FT8Protocol, "FT8");
  std::shared_ptr<FT8Watch> first = peer.Locked([&](State&) { return peer.FT8Receiver(); });
  ASSERT_TRUE(first);
  // No audio rate known yet: the receiver starts at 12 kHz and follows the blocks.
  EXPECT_EQ(first->InitialRate, 12000);
  EXPECT_EQ(first->Protocol, ft8::ProtocolFT8);

  // A decode and a running CQ give the protocol switch below something to clear and an exchange to
  // end.
  std::vector<FT8Decode> recs = {Heard("CQ W1AW FN31")};
  peer.FT8Publish(recs);
  ASSERT_TRUE(r.s->StartFT8CQ("odd", ""));
  EXPECT_TRUE(r.Snap().FT8Status.starts_with("calling CQ"));

  // The running protocol again: nothing but the name is touched.
  auto sub = r.s->Subscribe();
  r.s->SetFT8Monitor(true, "FT8");
  // Nothing was published for the repeat, so the subscription has no pending message.
  EXPECT_TRUE(Pending(sub).empty());
  EXPECT_EQ(peer.Locked([&](State&) { return peer.FT8Receiver(); }), first);

  // FT4: the old receiver stops, the decodes go, the exchange ends.
  r.s->SetFT8Monitor(true, "FT4");
  st = r.Snap();
  EXPECT_EQ(st.FT8Protocol, "FT4");
  // An absent decode list and an empty one both count as cleared.
  EXPECT_FALSE(st.FT8Decodes && !st.FT8Decodes->empty());
  EXPECT_EQ(st.FT8Status, "");
  EXPECT_TRUE(first->Stop.stop_requested());
  auto second = peer.Locked([&](State&) { return peer.FT8Receiver(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Protocol, ft8::ProtocolFT4);
  // The sequencer itself stays; only its exchange ends.
  EXPECT_FALSE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));

  // Off keeps the decodes.
  peer.FT8Publish(recs);
  r.s->SetFT8Monitor(false, "FT4");
  st = r.Snap();
  EXPECT_FALSE(st.FT8On);
  ASSERT_TRUE(st.FT8Decodes);
  EXPECT_EQ(st.FT8Decodes->size(), 1u);
  EXPECT_TRUE(second->Stop.stop_requested());
  r.s->ClearFT8Decodes();
  EXPECT_FALSE(r.Snap().FT8Decodes && !r.Snap().FT8Decodes->empty());
}

// Eighty-one single decodes carry SNR 0 to 80, so the oldest (0) falls out and the list runs from
// 1 to 80. The stamped RF frequency is the dial 14074000 plus the 1234.9 Hz offset with the
// fraction dropped, 14075234. The time is kFT8Noon in whole seconds, although the clock stands 100
// ms past it.
TEST(FT8Decodes, PublishingStampsAndKeepsTheNewest80) {
  FT8Rig r;
  auto peer = r.Peer();
  std::vector<std::vector<FT8Decode>> fed;
  FT8DecodeListeners l;
  l.Published = [&](const std::vector<FT8Decode>& d) { fed.push_back(d); };
  r.s->SetFT8DecodeListeners(l);
  for (int i = 0; i < 81; ++i) {
    std::vector<FT8Decode> one = {Heard("CQ W1AW FN31", -10, 1234.9)};
    one[0].SNR = i;
    peer.FT8Publish(one);
  }
  State st = r.Snap();
  ASSERT_TRUE(st.FT8Decodes);
  ASSERT_EQ(st.FT8Decodes->size(), 80u);
  EXPECT_EQ(st.FT8Decodes->front().SNR, 1);
  EXPECT_EQ(st.FT8Decodes->back().SNR, 80);
  EXPECT_EQ(st.FT8Decodes->back().RFHz, 14075234u);
  EXPECT_EQ(st.FT8Decodes->back().At, 1704110400);
  ASSERT_EQ(fed.size(), 81u);
  EXPECT_EQ(fed.back()[0].RFHz, 14075234u);  // the listeners get the stamped records
}

// Each case breaks exactly one condition, and all three operations refuse with the same message
// for it.
TEST(FT8Operations, ReadinessComesFirst) {
  struct {
    bool allow, audio, monitor;
    const char* want;
  } cases[] = {
      {false, true, true, "transmit is disabled; enable it in Settings"},
      {true, false, true, "transmit audio is off; enable it in Settings"},
      {true, true, false, "start Monitor FT8 first"},
  };
  for (const auto& c : cases) {
    FT8Rig r;
    auto peer = r.Peer();
    // Without this call no receiver runs, which is what the third case fails on.
    if (c.monitor) r.s->SetFT8Monitor(true, "FT8");
    peer.Locked([&](State& st) {
      st.AllowTX = c.allow;
      st.Audio.TX = c.audio;
    });
    EXPECT_EQ(r.s->StartFT8CQ("", "").error().message(), c.want);
    EXPECT_EQ(r.s->EngageFT8("CQ W1AW FN31", 0, 0, 1000, false).error().message(), c.want);
    EXPECT_EQ(r.s->SendFT8Free("TNX", "").error().message(), c.want);
  }
}

TEST(FT8Operations, EngageRefusals) {
  FT8Rig r;
  r.s->SetFT8Monitor(true, "FT8");
  // Slot parity takes only 0 or 1.
  EXPECT_EQ(r.s->EngageFT8("CQ W1AW FN31", 2, 0, 1000, false).error().message(),
            "bad slot parity 2");
  // A line between two other stations, not addressed to our call K1ABC, cannot be answered.
  EXPECT_EQ(r.s->EngageFT8("N0CALL W1AW -05", 0, 0, 1000, false).error().message(),
            "\"N0CALL W1AW -05\" is not a CQ and is not addressed to you");
}

// The stored contact at 14075000 Hz and the dial at 14074000 Hz both lie in 20 m, so the guard
// matches on band and mode rather than on the exact frequency.
TEST(FT8Operations, TheWorkedBeforeGuard) {
  FT8Rig r;
  r.s->SetFT8Monitor(true, "FT8");
  store::QSO q;
  q.Call = "W1AW";
  q.FreqHz = 14075000;
  q.Mode = "FT8";
  ASSERT_TRUE(r.db->AddQSO(q));
  EXPECT_EQ(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false).error().message(),
            "already worked W1AW on 20m FT8; tap again to work them anyway");
  // Forcing passes over the guard.
  EXPECT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, true));
  // Forcing logs nothing: the guard still holds for the next engage.
  EXPECT_FALSE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // Another band: no contact there yet.
  r.Peer().Locked([](State& st) { st.FreqHz = 7074000; });
  // 7074000 Hz lies in 40 m.
  EXPECT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // Outside every band the guard is passed over.
  r.Peer().Locked([](State& st) { st.FreqHz = 60000000; });
  EXPECT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // Our own call is never "worked before".
  EXPECT_TRUE(r.s->EngageFT8("CQ K1ABC FN42", 0, -3, 1000, false));
}

// With no lane set, an answer keeps the heard offset without its fraction (1234.7 gives 1234),
// while 150 and 2950 Hz fall back to 1500. A lane of 1800 wins over the heard 150. As hound, the
// 700 Hz answer moves to 1090 or 1050 depending on the own call, and 1500 stays put.
TEST(FT8Operations, TransmitOffsetOfAnAnswer) {
  struct {
    double heard;
    int lane;
    bool hound;
    const char* call;
    int want;
  } cases[] = {
      {1234.7, 0, false, "K1ABC", 1234}, {150, 0, false, "K1ABC", 1500},
      {2950, 0, false, "K1ABC", 1500},   {150, 1800, false, "K1ABC", 1800},
      {700, 0, true, "KD9XYZ", 1090},    {700, 0, true, "K1ABC", 1050},
      {1500, 0, true, "K1ABC", 1500},
  };
  for (const auto& c : cases) {
    FT8Rig r;
    auto peer = r.Peer();
    r.s->SetFT8Monitor(true, "FT8");
    peer.Locked([&](State& st) {
      st.FT8TxLaneHz = c.lane;
      st.MyCall = c.call;
    });
    // Each case sets hound mode explicitly, false included.
    r.s->SetFT8Hound(c.hound);
    // Heard in an even slot: we answer in odd slots, so nothing keys now.
    ASSERT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, c.heard, false));
    State st = r.Snap();
    EXPECT_EQ(st.FT8TxHz, c.want) << c.heard << " " << c.call;
    // Answering turns transmit on and picks parity 1, opposite to the even slot the CQ was heard
    // in; no try is spent yet.
    EXPECT_TRUE(st.FT8TxEnabled);
    EXPECT_EQ(st.FT8With, "W1AW");
    EXPECT_EQ(st.FT8TxParity, 1);
    EXPECT_EQ(st.FT8Status, "W1AW: called, awaiting report (try 0/5)");
  }
}

TEST(FT8Operations, CQModifiersAndSlots) {
  FT8Rig r(kFT8Noon + 3s);  // 3 s into an even slot: too late for it
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  // "next" takes the first slot still open, here the odd one. The padded lowercase " dx " is
  // trimmed and upper-cased, the grid fn42ab goes out as FN42, and with no lane and no station
  // heard the offset is 1500.
  ASSERT_TRUE(r.s->StartFT8CQ("next", " dx "));
  auto seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.TxMsg, "CQ DX K1ABC FN42");
  EXPECT_EQ(seq.TxParity, 1);
  EXPECT_EQ(r.Snap().FT8TxHz, 1500);
  // The refusal quotes the modifier already upper-cased.
  EXPECT_EQ(r.s->StartFT8CQ("", "toolong").error().message(),
            "\"TOOLONG\" does not work as a CQ modifier: use 1 to 4 letters or 3 digits");
  ASSERT_TRUE(r.s->StartFT8CQ("even", "123"));
  seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.TxMsg, "CQ 123 K1ABC FN42");
  EXPECT_EQ(seq.TxParity, 0);

  // A call that goes out only in full, without a grid, has no room for a modifier.
  peer.Locked([](State& st) { st.MyCall = "GB70ABC"; });
  EXPECT_EQ(r.s->StartFT8CQ("even", "DX").error().message(),
            "a CQ DX from GB70ABC fits no FT8 message; call a plain CQ");
  // A refused CQ leaves the sequencer idle rather than half started.
  EXPECT_FALSE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));
  ASSERT_TRUE(r.s->StartFT8CQ("even", ""));
  seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.TxMsg, "CQ GB70ABC FN42");  // sent without its grid
}

TEST(FT8Operations, FreeTextWhileIdleAndDuringAnExchange) {
  FT8Rig r(kFT8Noon + 5s);
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  // Text made only of spaces counts as empty.
  EXPECT_EQ(r.s->SendFT8Free("   ", "").error().message(), "nothing to send");
  // Too long for a free-text message; only the refusal is checked here.
  EXPECT_FALSE(r.s->SendFT8Free("THIS TEXT IS FAR TOO LONG", ""));
  // The free text is upper-cased and goes out in odd slots as a manual exchange.
  ASSERT_TRUE(r.s->SendFT8Free("tnx bob 73", "odd"));
  auto seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.State, SeqState::kManual);
  EXPECT_EQ(seq.TxMsg, "TNX BOB 73");
  EXPECT_EQ(seq.TxParity, 1);
  EXPECT_EQ(r.Snap().FT8Status, "sending free text (try 0/5)");

  ASSERT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // During an exchange the free text is kept as the sequencer's override, while the exchange's own
  // state and message stay as they were.
  ASSERT_TRUE(r.s->SendFT8Free("QRZ?", ""));
  seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.State, SeqState::kSentGrid);
  EXPECT_EQ(seq.Override, "QRZ?");
  EXPECT_EQ(seq.TxMsg, "W1AW K1ABC FN42");
}

TEST(FT8Operations, HoldAndHalt) {
  FT8Rig r;
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  ASSERT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // Holding keeps the exchange running but marks the status with "-- TX held".
  r.s->SetFT8TxEnabled(false);
  EXPECT_EQ(r.Snap().FT8Status, "W1AW: called, awaiting report (try 0/5) -- TX held");

  // Held: the decodes still move the exchange on, but nothing is sent.
  peer.FT8SlotWork({Heard("K1ABC W1AW -11")}, kFT8Noon + 15s);
  // The report moved the exchange on to the rogered report without spending a try, and no audio
  // reached the link.
  auto seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.State, SeqState::kSentRReport);
  EXPECT_EQ(seq.Tries, 0);
  EXPECT_TRUE(r.link->Pieces().empty());

  // A stale warning and an FT8 transmit hold are set up so the halt can be seen clearing both.
  peer.Locked([](State& st) { st.FT8Warning = "something"; });
  peer.SetHolder(std::string(kFT8Holder));
  r.s->HaltFT8();
  State st = r.Snap();
  EXPECT_EQ(st.FT8Warning, "");
  EXPECT_EQ(st.FT8Status, "");
  EXPECT_EQ(st.FT8TxParity, -1);
  EXPECT_EQ(st.FT8With, "");
  EXPECT_FALSE(peer.Held());
  EXPECT_FALSE(peer.Locked([&](State&) { return peer.FT8Sequencer()->Busy(); }));
}

TEST(FT8SlotWork, ClockErrorFromTheMedianOffset) {
  FT8Rig r;
  auto peer = r.Peer();
  r.s->SetFT8Hound(false);  // a sequencer, so the slot work runs
  std::vector<FT8Decode> recs;
  for (double dt : {1.3, 0.5, 1.0, 0.9, 0.7, 1.2, 0.8})
    recs.push_back(Heard("CQ W1AW FN31", 0, 1000, dt));
  peer.FT8SlotWork(recs, kFT8Noon + 15s);
  EXPECT_EQ(r.Snap().FT8ClockErrSec, 0);  // seven are too few
  FT8Decode mine = Heard("W1AW K1ABC FN42", 0, 1000, 9.0);
  mine.TX = true;  // our own lines never count
  // The own transmitted line at 9.0 s is ignored, so eight offsets count. Sorted, the one at index
  // 4 is 1.0, and the expected 0.4 lies 0.6 below it. The sixty offsets of -0.8 below give -1.4
  // the same way.
  peer.FT8SlotWork({mine, Heard("CQ N0CALL", 0, 1000, 1.1)}, kFT8Noon + 30s);
  EXPECT_DOUBLE_EQ(r.Snap().FT8ClockErrSec, 0.4);
  // Only the newest 60 count.
  std::vector<FT8Decode> late(60, Heard("CQ W1AW FN31", 0, 1000, -0.8));
  // Late work adds its offsets to the same window of 60, pushing out all eight earlier ones; the
  // estimate changes at the next slot work.
  peer.FT8LateWork(late);
  peer.FT8SlotWork({}, kFT8Noon + 45s);
  EXPECT_DOUBLE_EQ(r.Snap().FT8ClockErrSec, -1.4);
}

TEST(FT8SlotWork, ASlotReachedTooLateIsPassedOver) {
  // The decode of the 12:00:00 slot finished only 3 s into the next one.
  FT8Rig r(kFT8Noon + 18s);
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  // The CQ asks for odd slots while the clock already stands 3 s into one, too late to key in it.
  ASSERT_TRUE(r.s->StartFT8CQ("odd", ""));
  peer.FT8SlotWork({}, kFT8Noon + 15s);
  auto seq = peer.Locked([&](State&) { return *peer.FT8Sequencer(); });
  EXPECT_EQ(seq.Tries, 0);  // no try spent on a slot nothing went out in
  EXPECT_FALSE(r.Snap().FT8Decodes && !r.Snap().FT8Decodes->empty());
  // No transmit-on or transmit-off command reached the link.
  EXPECT_TRUE(r.PTT().empty());
}

TEST(FT8Logging, AContactIsLoggedOnce) {
  FT8Rig r;
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  ASSERT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 0, -3, 1000, false));
  // Holding transmit keeps audio out of the test while decodes still advance the exchange.
  r.s->SetFT8TxEnabled(false);
  peer.FT8SlotWork({Heard("K1ABC W1AW -11")}, kFT8Noon + 15s);
  peer.FT8SlotWork({Heard("K1ABC W1AW RR73")}, kFT8Noon + 45s);
  // The same RR73 seen again by late work must not log a second contact.
  peer.FT8LateWork({Heard("K1ABC W1AW RR73")});
  auto all = r.db->AllQSOs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const store::QSO& q = all->front();
  EXPECT_EQ(q.Call, "W1AW");
  EXPECT_EQ(q.Grid, "FN31");
  // The report sent is the SNR given to EngageFT8, -3, written as a signed two-digit value.
  EXPECT_EQ(q.RSTSent, "-03");
  EXPECT_EQ(q.RSTRcvd, "-11");
  EXPECT_EQ(q.Mode, "FT8");
  // The logged frequency is the dial alone, not dial plus audio offset as in the decode stamps.
  EXPECT_EQ(q.FreqHz, 14074000u);
  EXPECT_EQ(r.Snap().QSOCount, 1);
  EXPECT_EQ(r.log.Count("ft8: contact complete"), 1);
}

TEST(FT8Logging, AFailedLogWarnsAndLeavesTheCountAlone) {
  FT8Rig r;
  r.s->SetFT8Monitor(true, "FT8");
  // With the store closed, both the worked-before lookup and the logging fail.
  ASSERT_TRUE(r.db->Close());
  // Answering a call that already carries their rogered report completes the contact at once;
  // the store error of the worked-before check does not stand in the way.
  ASSERT_TRUE(r.s->EngageFT8("K1ABC W1AW R-11", 0, -3, 1000, false));
  State st = r.Snap();
  // The failed log leaves the contact count at zero and names the contact and both reports in the
  // warning.
  EXPECT_EQ(st.QSOCount, 0);
  EXPECT_EQ(st.FT8Warning,
            "logging failed for W1AW (sent -03, rcvd -11): note it down and check the disk");
  EXPECT_EQ(r.log.Count("ft8: could not log the contact"), 1);
  EXPECT_EQ(r.log.Count("ft8: contact complete"), 1);
}

TEST(FT8Status, AnOutcomeShowsFor90Seconds) {
  FT8Rig r(kFT8Noon + 5s);
  auto peer = r.Peer();
  r.s->SetFT8Monitor(true, "FT8");
  // The CQ was heard in the odd slot at 12:00:05, so our transmissions use even slots.
  ASSERT_TRUE(r.s->EngageFT8("CQ W1AW FN31", 1, -3, 1000, false));
  // Tries are set to the maximum, so the next own slot ends the exchange.
  peer.Locked([&](State&) { peer.FT8Sequencer()->Tries = kMaxTries; });
  // The own slot after the fifth try gives up.
  peer.Locked([&](State&) { peer.FT8Sequencer()->MessageForSlot(0, r.clock.Now()); });
  peer.FT8PublishStatus();
  EXPECT_EQ(r.Snap().FT8Status, "gave up on W1AW after 5 calls");
  // After 89 s the outcome still shows; after 91 s, past the 90-second OutcomeShown, it is gone.
  r.clock.Advance(89s);
  peer.FT8PublishStatus();
  EXPECT_EQ(r.Snap().FT8Status, "gave up on W1AW after 5 calls");
  r.clock.Advance(2s);
  peer.FT8PublishStatus();
  EXPECT_EQ(r.Snap().FT8Status, "");
}

}  // namespace
}  // namespace qm::state
