// The contact sequencer, run through whole exchanges: what it sends in each own slot and
// when it hands a contact back.
#include "state/ft8seq.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qm::state {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time{} + 1704110400s;

FT8Seq Station(bool hound = false) {
  FT8Seq s;
  s.MyCall = "K1ABC";
  s.MyGrid = "FN42";
  s.Hound = hound;
  return s;
}

// The message for our next own slot (parity `p`).
std::string Send(FT8Seq& s, int p) { return s.MessageForSlot(p, kNow); }

TEST(Sequencer, CallingCQThroughToTheLog) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.StartCQ(0, ""));
  EXPECT_EQ(Send(s, 1), "");  // not our parity
  EXPECT_EQ(Send(s, 0), "CQ K1ABC FN42");
  // W1AW answers; a third station calling in the same slot is ignored.
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW FN31", -35, 1200));
  EXPECT_FALSE(s.OnDecode("K1ABC N0CALL EM10", 3, 900));
  EXPECT_EQ(s.With, "W1AW");
  EXPECT_EQ(s.Grid, "FN31");
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC -30");  // -35 dB is limited to -30
  EXPECT_FALSE(s.OnDecode("K1ABC N0CALL R-10", 0, 900));
  auto done = s.OnDecode("K1ABC W1AW R-12", -8, 1200);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Call, "W1AW");
  EXPECT_EQ(done->Grid, "FN31");
  EXPECT_EQ(done->RSTSent, "-30");
  EXPECT_EQ(done->RSTRcvd, "-12");
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC RR73");
  EXPECT_EQ(s.State, SeqState::kFinishing);
  // Their 73 changes nothing and gives no second contact; the next own slot ends it.
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW 73", -8, 1200));
  EXPECT_EQ(Send(s, 0), "");
  EXPECT_EQ(s.State, SeqState::kIdle);
  EXPECT_EQ(s.LastOutcome, "");
}

TEST(Sequencer, AnsweringACQWithTheRR73Rerequested) {
  FT8Seq s = Station();
  auto r = s.Engage("CQ DX W1AW FN31", 1, -7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(s.TxParity, 0);  // heard odd, we send even
  EXPECT_EQ(s.With, "W1AW");
  EXPECT_EQ(s.Grid, "FN31");
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC FN42");
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW -11", -7, 1000));
  EXPECT_EQ(s.GotReport, "-11");
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC R-07");
  auto done = s.OnDecode("K1ABC W1AW RR73", -7, 1000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RSTSent, "-07");
  EXPECT_EQ(done->RSTRcvd, "-11");
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC 73");
  // Their RR73 again: our 73 was not heard, so it goes out once more.
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW RR73", -7, 1000));
  EXPECT_EQ(s.State, SeqState::kSent73);
  EXPECT_EQ(Send(s, 0), "W1AW K1ABC 73");
  EXPECT_EQ(Send(s, 0), "");
  EXPECT_FALSE(s.Busy());
}

TEST(Sequencer, ARogeredReportAgainAfterOurRR73IsAnsweredWithRR73) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.StartCQ(1, ""));
  Send(s, 1);
  s.OnDecode("K1ABC W1AW FN31", -3, 800);
  Send(s, 1);
  ASSERT_TRUE(s.OnDecode("K1ABC W1AW R-01", 0, 800));
  EXPECT_EQ(Send(s, 1), "W1AW K1ABC RR73");
  // They did not hear the RR73: their R-report comes again, and the RR73 goes out again
  // without a second contact.
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW R-01", 0, 800));
  EXPECT_EQ(s.State, SeqState::kSent73);
  EXPECT_EQ(Send(s, 1), "W1AW K1ABC RR73");
}

TEST(Sequencer, CQPartnerWithoutAGridLeavesTheGridEmpty) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.Engage("CQ W1AW FN31", 0, 0));
  EXPECT_EQ(s.Grid, "FN31");
  ASSERT_TRUE(s.Engage("CQ NA N0CALL", 0, 0));
  EXPECT_EQ(s.With, "N0CALL");
  EXPECT_EQ(s.Grid, "");
  // A CQ answer without a grid, after an earlier contact had one.
  FT8Seq t = Station();
  t.Grid = "EM10";
  ASSERT_TRUE(t.StartCQ(0, "POTA"));
  EXPECT_EQ(t.TxMsg, "CQ POTA K1ABC FN42");
  t.OnDecode("K1ABC W1AW -05", 0, 1000);
  EXPECT_EQ(t.With, "W1AW");
  EXPECT_EQ(t.Grid, "");
}

TEST(Sequencer, HoundEndsOnRR73AndFollowsTheFox) {
  FT8Seq s = Station(/*hound=*/true);
  ASSERT_TRUE(s.Engage("CQ KH1/KH7Z", 0, -15));
  EXPECT_EQ(s.With, "KH1/KH7Z");
  EXPECT_EQ(Send(s, 1), "KH1/KH7Z K1ABC FN42");
  EXPECT_FALSE(s.OnDecode("K1ABC KH1/KH7Z -12", -15, 1234.5));
  EXPECT_DOUBLE_EQ(s.MoveTo, 1234.5);
  EXPECT_EQ(Send(s, 1), "KH1/KH7Z K1ABC R-15");
  auto done = s.OnDecode("K1ABC KH1/KH7Z RR73", -15, 1234.5);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RSTRcvd, "-12");
  // No 73 from a hound.
  EXPECT_FALSE(s.Busy());
  EXPECT_EQ(Send(s, 1), "");
}

// A fox working several hounds at once sends the next one its report and the last one its
// RR73 in one message.
TEST(Sequencer, HoundFollowsTheFoxsCombinedMessages) {
  struct {
    const char* report;  // the fox's message carrying our report
    const char* rr73;    // the one carrying our RR73
  } cases[] = {
      {"W1AW RR73; K1ABC <KH1/KH7Z> -12", "K1ABC RR73; W9XYZ <KH1/KH7Z> -08"},
      // The fox's call heard only as a hash nobody resolved.
      {"W1AW RR73; K1ABC <...> -12", "K1ABC RR73; W9XYZ <...> -08"},
      // Mixed with the plain forms.
      {"W1AW RR73; K1ABC <KH1/KH7Z> -12", "K1ABC KH1/KH7Z RR73"},
      {"K1ABC KH1/KH7Z -12", "K1ABC RR73; <...> <KH1/KH7Z> -08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    FT8Seq s = Station(/*hound=*/true);
    ASSERT_TRUE(s.Engage("CQ KH1/KH7Z", 0, -15));
    EXPECT_EQ(Send(s, 1), "KH1/KH7Z K1ABC FN42");
    // Parts meant for other hounds, and another fox's, move nothing.
    EXPECT_FALSE(s.OnDecode("W1AW RR73; W9XYZ <KH1/KH7Z> -12", -15, 900));
    EXPECT_FALSE(s.OnDecode("K1ABC RR73; W9XYZ <KH7/KH1Z> -08", -15, 900));
    EXPECT_EQ(s.State, SeqState::kSentGrid);
    EXPECT_FALSE(s.OnDecode(c.report, -15, 1234.5));
    EXPECT_EQ(s.GotReport, "-12");
    EXPECT_DOUBLE_EQ(s.MoveTo, 1234.5);
    EXPECT_EQ(Send(s, 1), "KH1/KH7Z K1ABC R-15");
    auto done = s.OnDecode(c.rr73, -15, 1234.5);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Call, "KH1/KH7Z");
    EXPECT_EQ(done->RSTSent, "-15");
    EXPECT_EQ(done->RSTRcvd, "-12");
    EXPECT_FALSE(s.Busy());
    EXPECT_EQ(Send(s, 1), "");
  }
  // Outside hound mode the combined form is someone else's business.
  FT8Seq s = Station();
  ASSERT_TRUE(s.Engage("CQ KH1/KH7Z", 0, -15));
  EXPECT_FALSE(s.OnDecode("W1AW RR73; K1ABC <KH1/KH7Z> -12", -15, 1234.5));
  EXPECT_EQ(s.State, SeqState::kSentGrid);
}

TEST(Sequencer, GivesUpAfterFiveTries) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.StartCQ(0, ""));
  for (int i = 0; i < kMaxTries; ++i) EXPECT_EQ(Send(s, 0), "CQ K1ABC FN42") << i;
  EXPECT_EQ(Send(s, 0), "");
  EXPECT_FALSE(s.Busy());
  EXPECT_EQ(s.LastOutcome, "no answer to the CQ after 5 calls");
  EXPECT_EQ(s.LastOutcomeAt, kNow);

  FT8Seq p = Station();
  ASSERT_TRUE(p.Engage("CQ W1AW FN31", 1, -3));
  for (int i = 0; i < kMaxTries; ++i) EXPECT_EQ(Send(p, 0), "W1AW K1ABC FN42");
  EXPECT_EQ(Send(p, 0), "");
  EXPECT_EQ(p.LastOutcome, "gave up on W1AW after 5 calls");
}

TEST(Sequencer, AnOverrideGoesOutOnceAndCountsAsATry) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.StartCQ(0, ""));
  EXPECT_EQ(Send(s, 0), "CQ K1ABC FN42");
  s.Override = "TNX QRZ";
  EXPECT_EQ(Send(s, 0), "TNX QRZ");
  EXPECT_EQ(s.Tries, 2);
  EXPECT_EQ(Send(s, 0), "CQ K1ABC FN42");
}

TEST(Sequencer, EngagingACallAddressedToUs) {
  struct {
    const char* text;
    SeqState state;
    const char* next;
    bool contact;
  } cases[] = {
      {"K1ABC W1AW FN31", SeqState::kSentReport, "W1AW K1ABC -04", false},
      {"K1ABC W1AW -09", SeqState::kSentRReport, "W1AW K1ABC R-04", false},
      {"K1ABC W1AW R-09", SeqState::kSent73, "W1AW K1ABC RR73", true},
      // A closing word from a new partner: no report was received, so no contact.
      {"K1ABC W1AW 73", SeqState::kSent73, "W1AW K1ABC 73", false},
      {"<K1ABC> <W1AW> FN31", SeqState::kSentReport, "W1AW K1ABC -04", false},
  };
  for (const auto& c : cases) {
    FT8Seq s = Station();
    auto r = s.Engage(c.text, 1, -4);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->has_value(), c.contact) << c.text;
    EXPECT_EQ(s.State, c.state) << c.text;
    EXPECT_EQ(s.TxMsg, c.next) << c.text;
    EXPECT_EQ(s.TxParity, 0);
  }
}

TEST(Sequencer, RefusalsLeaveTheExchangeAlone) {
  FT8Seq s = Station();
  s.MyCall.clear();
  EXPECT_EQ(s.StartCQ(0, "").error().message(), "set your callsign in Settings first");
  s.MyCall = "K1ABC";
  s.MyGrid.clear();
  EXPECT_EQ(s.Engage("CQ W1AW FN31", 0, 0).error().message(),
            "set your grid square in Settings first");
  s.MyGrid = "FN42";
  EXPECT_EQ(s.Engage("W1AW", 0, 0).error().message(), "nothing to answer in \"W1AW\"");
  ASSERT_TRUE(s.StartCQ(0, ""));
  EXPECT_EQ(s.Engage("N0CALL W1AW -05", 1, 0).error().message(),
            "\"N0CALL W1AW -05\" is not a CQ and is not addressed to you");
  EXPECT_EQ(s.State, SeqState::kCQ);
}

TEST(Sequencer, TheirRogerBeforeAReportGivesNoContact) {
  FT8Seq s = Station();
  ASSERT_TRUE(s.Engage("CQ W1AW FN31", 0, -3));
  // 73 before any report: the exchange closes without a contact.
  EXPECT_FALSE(s.OnDecode("K1ABC W1AW 73", 0, 1000));
  EXPECT_EQ(s.State, SeqState::kSent73);
  EXPECT_EQ(s.TxMsg, "W1AW K1ABC 73");
}

TEST(Sequencer, StatusTexts) {
  EXPECT_EQ(SeqStateText(SeqState::kIdle), "idle");
  EXPECT_EQ(SeqStateText(SeqState::kCQ), "calling CQ");
  EXPECT_EQ(SeqStateText(SeqState::kSentRReport), "sent rogered report, awaiting RR73");
  EXPECT_EQ(SeqStateText(SeqState::kFinishing), "sending 73");
  EXPECT_EQ(SeqStateText(static_cast<SeqState>(42)), "idle");
}

}  // namespace
}  // namespace qm::state
