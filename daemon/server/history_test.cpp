// The history pull and duplicate merging: downloads are stand-ins (replaced fetch operations,
// or the LoTW client against a loopback report service), the log a real store.
#include "server/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adif/adif.h"
#include "base/http_test_server.h"
#include "base/json.h"
#include "server/logservices_testutil.h"
#include "server/pusher.h"
#include "server/testutil.h"
#include "testing/wait.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using testing::Add;
using testing::At;
using testing::Contact;
using testing::Get;
using ::testing::HasSubstr;
using testing::ScopedServices;

// Replaces the pull's downloads for the life of the object.
class ScopedFetches {
 public:
  // Saves the functions already in place and installs ones that record a test failure and return
  // an error, so a test learns if a leg it did not expect ran; each test then replaces only the
  // leg it wants to run.
  ScopedFetches() : lotw_(FetchLotwAll), qrz_(FetchQRZAll) {
    FetchLotwAll = [](auto, auto, auto, auto) -> Result<std::vector<lotw::Confirmation>> {
      ADD_FAILURE() << "the LoTW leg ran";
      return Fail("lotw: not expected");
    };
    FetchQRZAll = [](auto, auto, auto) -> Result<qsl::QRZLog> {
      ADD_FAILURE() << "the QRZ leg ran";
      return Fail("qrz logbook: not expected");
    };
  }
  // Puts the saved functions back, so later tests in the same process see the fetches as they were
  // before this object was built.
  ~ScopedFetches() {
    FetchLotwAll = lotw_;
    FetchQRZAll = qrz_;
  }

 private:
  decltype(FetchLotwAll) lotw_;
  decltype(FetchQRZAll) qrz_;
};

class PullTest : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so clock_ exists before
  // services_ takes its address and outlives it, and the fetches are restored only after the
  // harness is gone.
  PullTest() : services_(LogServices{.TimeSource = &clock_}) {}

  // An ASSERT in a void helper only leaves this helper; the calling test goes on, with a save
  // failure recorded.
  void Configure(bool lotw, bool qrz) {
    store::RadioConfig rc;
    if (lotw) {
      rc.LotwUser = "n0call";
      rc.LotwPass = "pw";
    }
    if (qrz) rc.QRZAPIKey = "KEY";
    ASSERT_TRUE(h_.db->SaveConfig(rc));
  }
  // Every pull in these tests goes through the HTTP route, so a non-200 answer is reported
  // together with its body before the parse.
  json::Json Pull() {
    Response w = h_.Do("POST", "/api/log/pull");
    EXPECT_EQ(w.status, 200) << w.body;
    return json::Json::parse(w.body);
  }
  std::vector<store::QSO> All() { return h_.db->AllQSOs().value(); }

  // Each "20240320" that a pull writes into a sent or logged field in the tests below is this
  // clock's date.
  FakeClock clock_{At("2024-03-20T12:00:00Z")};
  ScopedServices services_;
  ScopedFetches fetches_;
  testing::Harness h_;
};

// An empty qsl_date is an unconfirmed record: it counts in lotwQsos but not in lotwConfirmed.
lotw::Confirmation Conf(store::QSO q, std::string qsl_date = "") {
  return {std::move(q), std::move(qsl_date)};
}

// Trace: K1ABC matches `failed`, W2XY matches `skipped`, N3DEF at 12:35 matches the 12:25 contact,
// and VE3NEW and JA1NEW are new. That gives new 2, and enriched 2 (K1ABC and N3DEF), because
// W2XY's "skip" keeps that contact unchanged.
TEST_F(PullTest, LotwLegAddsMarksAndFills) {
  Configure(true, false);
  store::Store& st = *h_.db;
  store::QSO failed = Contact("K1ABC", "2024-03-01T12:00:00Z");
  // An upload error status gives way to the pull date, unlike "skip".
  failed.LotwSent = "err: try 2: lotw: TQSL exit 11";
  failed = Add(st, failed);
  store::QSO skipped = Contact("W2XY", "2024-03-02T12:00:00Z");
  skipped.LotwSent = "skip";
  skipped = Add(st, skipped);
  // LoTW has it a little later, in the next half-hour bucket.
  const auto next_bucket = Add(st, Contact("N3DEF", "2024-03-03T12:25:00Z"));

  // The same call and time as `failed`, with a grid that the stored contact lacks, so the grid is
  // filled in.
  store::QSO with_grid = Contact("K1ABC", "2024-03-01T12:00:00Z");
  with_grid.Grid = "FN42";
  FetchLotwAll = [&](std::string_view user, std::string_view pass, std::string_view,
                     std::stop_token) -> Result<std::vector<lotw::Confirmation>> {
    EXPECT_EQ(user, "n0call");
    EXPECT_EQ(pass, "pw");
    return std::vector<lotw::Confirmation>{
        Conf(with_grid, "20240305"),
        Conf(Contact("W2XY", "2024-03-02T12:00:00Z")),
        Conf(Contact("N3DEF", "2024-03-03T12:35:00Z"), "20240306"),
        Conf(Contact("VE3NEW", "2024-03-04T09:00:00Z")),
        Conf(Contact("JA1NEW", "2024-03-04T10:00:00Z"), "20240307"),
    };
  };

  const json::Json sum = Pull();
  EXPECT_EQ(sum, json::Json::parse(R"({"lotwQsos":5,"lotwConfirmed":3,"qrzQsos":0,"new":2,
                                      "enriched":2,"merged":0})"));
  const store::QSO a = Get(st, failed.ID);
  EXPECT_EQ(a.LotwSent, "20240320");
  EXPECT_EQ(a.LotwQSL, "20240305");
  EXPECT_EQ(a.Grid, "FN42");
  EXPECT_EQ(Get(st, skipped.ID).LotwSent, "skip");
  EXPECT_EQ(Get(st, next_bucket.ID).LotwSent, "20240320");
  EXPECT_EQ(Get(st, next_bucket.ID).LotwQSL, "20240306");

  const auto all = All();
  ASSERT_EQ(all.size(), 5u);
  // The two added contacts follow the three existing ones in AllQSOs, VE3NEW first.
  const store::QSO& unconfirmed = all[3];
  EXPECT_EQ(unconfirmed.Call, "VE3NEW");
  // An unconfirmed LoTW record is still marked as sent on the pull date, because LoTW holds it.
  EXPECT_EQ(unconfirmed.LotwSent, "20240320");
  EXPECT_EQ(unconfirmed.LotwQSL, "");
  // Left for the upload tasks to send to the other services.
  EXPECT_EQ(unconfirmed.QRZLog, "");
  EXPECT_EQ(unconfirmed.EQSLLog, "");
  EXPECT_EQ(all[4].LotwQSL, "20240307");
  EXPECT_TRUE(h_.logs->Contains("msg=\"history pull\" lotw=5 lotwConfirmed=3 qrz=0 new=2"));
}

// Trace: rec at 12:10 matches `known` at 12:00 in the same bucket. It fills QTH, both RSTs and the
// grid, keeps Name and the start time, and turns the error in QRZLog into today's date. `dated`
// keeps its own date, and `unchanged` changes nothing. So the result is new 1 and enriched 1.
TEST_F(PullTest, QRZLegAddsMarksAndFills) {
  Configure(false, true);
  store::Store& st = *h_.db;
  store::QSO known = Contact("K1ABC", "2024-03-01T12:00:00Z");
  known.Name = "Ann";
  known.QRZLog = "err: try 1: qrz logbook: x";
  known = Add(st, known);
  store::QSO dated = Contact("W2XY", "2024-03-02T12:00:00Z");
  dated.QRZLog = "20240302";
  dated = Add(st, dated);

  store::QSO rec = Contact("K1ABC", "2024-03-01T12:10:00Z");
  rec.Name = "Bob";
  rec.QTH = "Boston";
  rec.RSTSent = "-10";
  rec.RSTRcvd = "-12";
  rec.Grid = "FN42";
  store::QSO unchanged = Contact("W2XY", "2024-03-02T12:00:00Z");
  FetchQRZAll = [&](std::string_view key, std::string_view,
                    std::stop_token) -> Result<qsl::QRZLog> {
    EXPECT_EQ(key, "KEY");
    return qsl::QRZLog{.QSOs = {rec, unchanged, Contact("VE3NEW", "2024-03-04T09:00:00Z")}};
  };

  const json::Json sum = Pull();
  EXPECT_EQ(sum, json::Json::parse(R"({"lotwQsos":0,"lotwConfirmed":0,"qrzQsos":3,"new":1,
                                      "enriched":1,"merged":0})"));
  const store::QSO k = Get(st, known.ID);
  EXPECT_EQ(k.QRZLog, "20240320");
  EXPECT_EQ(k.Name, "Ann");  // only empty fields are filled
  EXPECT_EQ(k.QTH, "Boston");
  EXPECT_EQ(k.RSTSent, "-10");
  EXPECT_EQ(k.RSTRcvd, "-12");
  EXPECT_EQ(k.Grid, "FN42");
  EXPECT_EQ(k.StartedAt, known.StartedAt);
  EXPECT_EQ(Get(st, dated.ID).QRZLog, "20240302");
  // The new contact is marked as logged at QRZ but not as sent to LoTW: each leg marks only its
  // own service.
  EXPECT_EQ(All().back().QRZLog, "20240320");
  EXPECT_EQ(All().back().LotwSent, "");
}

// An empty QRZ log with no Cut gets no note, as the "LoTW empty" and "all well" cases show. Only
// an empty LoTW answer, a failure or a cut is noted, and notes from both legs are joined with ";
// ".
TEST_F(PullTest, LegsThatFailOrBringNothingSaySo) {
  Configure(true, true);
  struct Case {
    std::string name;
    Result<std::vector<lotw::Confirmation>> lotw;
    Result<qsl::QRZLog> qrz;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"both fail", Fail("lotw: Get failed: timeout"), Fail("qrz logbook: invalid api key"),
       "LoTW leg failed: lotw: Get failed: timeout; QRZ leg failed: qrz logbook: invalid api key"},
      {"LoTW empty", std::vector<lotw::Confirmation>{}, qsl::QRZLog{},
       "LoTW returned nothing, which it does when queried again within minutes; pull again "
       "shortly"},
      {"QRZ cut short",
       std::vector<lotw::Confirmation>{Conf(Contact("K1A", "2024-03-01T00:00:00Z"))},
       qsl::QRZLog{.QSOs = {}, .Cut = "stopped after 200 pages (100000 records)"},
       "QRZ leg cut short: stopped after 200 pages (100000 records)"},
      {"all well", std::vector<lotw::Confirmation>{Conf(Contact("K1A", "2024-03-01T00:00:00Z"))},
       qsl::QRZLog{}, ""},
  };
  // The lambdas capture `c` by reference, which holds because each Pull runs inside its iteration.
  // The store is shared across cases, so K1A is added in one case and only matched in the next.
  for (const Case& c : cases) {
    FetchLotwAll = [&](auto, auto, auto, auto) { return c.lotw; };
    FetchQRZAll = [&](auto, auto, auto) { return c.qrz; };
    const json::Json sum = Pull();
    if (c.note.empty()) {
      EXPECT_FALSE(sum.contains("note")) << c.name;
    } else {
      EXPECT_EQ(sum["note"], c.note) << c.name;
    }
  }
}

TEST_F(PullTest, WhatMustBeSetUp) {
  // Only a QRZ key: the LoTW leg is skipped without a note (its stand-in fails the test if run).
  Configure(false, true);
  // The LoTW leg keeps the fetch set by the fixture, which fails the test if it is called.
  FetchQRZAll = [](auto, auto, auto) -> Result<qsl::QRZLog> { return qsl::QRZLog{}; };
  EXPECT_FALSE(Pull().contains("note"));

  // Only a LoTW user name: not a login.
  store::RadioConfig rc;
  rc.LotwUser = "n0call";
  ASSERT_TRUE(h_.db->SaveConfig(rc));
  Response w = h_.Do("POST", "/api/log/pull");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(json::Json::parse(w.body)["error"],
            "pulling history needs a LoTW login or a QRZ Logbook API key under Logbook services "
            "in Settings");

  // Without a store, PullHistory fails before it reads any configuration.
  EXPECT_TRUE(Is(PullHistory(nullptr, h_.logger), ErrNoLotw));
}

// One ADIF record with a QSLRDATE passes through the real LoTW client and parser, so it arrives as
// a new, confirmed contact carrying that date.
TEST_F(PullTest, TheLotwLegThroughTheReportService) {
  Configure(true, false);
  TestServer lotw([](const ServedRequest&) {
    return Reply{.body =
                     "<eoh>\n<CALL:5>K1ABC<BAND:3>20M<MODE:3>FT8<QSO_DATE:8>20240301"
                     "<TIME_ON:6>120000<QSLRDATE:8:D>20240305<eor>\n"};
  });
  Services().LotwBase = lotw.URL("/lotwuser/lotwreport.adi");
  // Forwards to the real client; the test server's URL reaches it as `b` through
  // Services().LotwBase.
  FetchLotwAll = [](std::string_view u, std::string_view p, std::string_view b, std::stop_token s) {
    return lotw::FetchAll(u, p, b, std::move(s));
  };
  const json::Json sum = Pull();
  EXPECT_EQ(sum["new"], 1);
  EXPECT_EQ(sum["lotwConfirmed"], 1);
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].LotwQSL, "20240305");
  // Checks the query the client sent, not only what it parsed.
  EXPECT_THAT(lotw.Requests().at(0).target, HasSubstr("qso_qsl=no"));
}

TEST_F(PullTest, ASecondPullWaitsAndAddsNothing) {
  Configure(true, false);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  // Only the first fetch blocks (post-increment of the atomic gives 0 to exactly one caller);
  // `calls` shows how many pulls have reached their download.
  FetchLotwAll = [&](auto, auto, auto, auto) -> Result<std::vector<lotw::Confirmation>> {
    if (calls++ == 0) {
      std::unique_lock lock(mu);
      // Bounded: a pull that is never released ends the test with a failure, not a hang.
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return release; }));
    }
    return std::vector<lotw::Confirmation>{Conf(Contact("K1ABC", "2024-03-01T12:00:00Z")),
                                           Conf(Contact("W2XY", "2024-03-02T12:00:00Z"))};
  };
  Result<PullSummary> first, second;
  std::jthread a([&] { first = PullHistory(h_.db.get(), h_.logger); });
  // Waits until pull `a` is inside its download, and so holds the pull lock, before `b` starts.
  ASSERT_TRUE(qm::testing::Eventually([&] { return calls.load() == 1; }, 30s));
  std::jthread b([&] { second = PullHistory(h_.db.get(), h_.logger); });
  // The second pull is held at the lock, not inside its download.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before `first` and `second` are read; the jthreads would join anyway on destruction,
  // but only after the checks below.
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(first->New, 2);
  // `b` runs only after `a` has stored both contacts, so it matches them and adds nothing.
  EXPECT_EQ(second->New, 0);
  EXPECT_EQ(All().size(), 2u);
}

// ---------------------------------------------------------------------------------------
// Duplicate merging

class MergeTest : public ::testing::Test {
 protected:
  // Each test gets its own in-memory store and a debug-level logger writing into logs_, which the
  // merge log checks read.
  MergeTest() {
    auto s = store::Open(":memory:");
    EXPECT_TRUE(s);
    db_ = std::move(*s);
    logger_ = log::Logger({logs_}, log::Level::kDebug);
  }
  std::unique_ptr<store::Store> db_;
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
};

// The rule is a gap strictly under 30 minutes, with both contacts in the same or neighbouring
// buckets: 11:45:01 to 12:15 merges, 11:45 to 12:15 does not. The last case is 32 minutes apart
// and two buckets apart. Each case opens a fresh store, and the older contact `a` is always the
// one kept.
TEST_F(MergeTest, OnlyContactsLessThanHalfAnHourApartMerge) {
  // 12:00 starts a bucket; each pair straddles it.
  struct Case {
    std::string name;
    std::string first, second;
    int64_t merged;
  };
  const std::vector<Case> cases = {
      {"25 minutes apart", "2024-03-01T11:50:00Z", "2024-03-01T12:15:00Z", 1},
      {"30 minutes apart", "2024-03-01T11:45:00Z", "2024-03-01T12:15:00Z", 0},
      {"31 minutes apart", "2024-03-01T11:44:00Z", "2024-03-01T12:15:00Z", 0},
      {"29 minutes 59 seconds", "2024-03-01T11:45:01Z", "2024-03-01T12:15:00Z", 1},
      {"same bucket", "2024-03-01T12:01:00Z", "2024-03-01T12:29:00Z", 1},
      {"two buckets apart", "2024-03-01T11:59:00Z", "2024-03-01T12:31:00Z", 0},
  };
  for (const Case& c : cases) {
    auto s = store::Open(":memory:");
    ASSERT_TRUE(s);
    store::Store& st = **s;
    const auto a = Add(st, Contact("K1ABC", c.first));
    Add(st, Contact("K1ABC", c.second));
    EXPECT_EQ(MergeDuplicates(st, logger_), c.merged) << c.name;
    const auto all = st.AllQSOs().value();
    // Two rows minus the number merged are left.
    ASSERT_EQ(all.size(), 2u - static_cast<size_t>(c.merged)) << c.name;
    EXPECT_EQ(all[0].ID, a.ID) << c.name;
  }
}

// Other call, 7.074 MHz (another band than Contact's default 14.074 MHz, shown by the FreqHz check
// in the next test), and CW: each differs in one key, so all four stay.
TEST_F(MergeTest, DifferentCallBandOrModeNeverMerge) {
  Add(*db_, Contact("K1ABC", "2024-03-01T12:00:00Z"));
  Add(*db_, Contact("K1ABD", "2024-03-01T12:01:00Z"));
  Add(*db_, Contact("K1ABC", "2024-03-01T12:02:00Z", 7074000));
  store::QSO cw = Contact("K1ABC", "2024-03-01T12:03:00Z");
  cw.Mode = "CW";
  Add(*db_, cw);
  EXPECT_EQ(MergeDuplicates(*db_, logger_), 0);
  EXPECT_EQ(db_->AllQSOs().value().size(), 4u);
}

// Trace of the fill rules: empty Name, Notes and LotwQSL come from the newer contact; the older's
// RSTSent and FreqHz stay; the grid is upper-cased. For status fields, "skip" and an error give
// way to a date, while a date already there stays.
TEST_F(MergeTest, TheOldestKeepsWhatItLacks) {
  store::QSO older = Contact("K1ABC", "2024-03-01T11:50:00Z");
  older.QRZLog = "skip";
  older.EQSLLog = "20240301";
  older.LotwSent = "err: try 2: lotw: x";
  older.RSTSent = "-05";
  older = Add(*db_, older);
  store::QSO newer = Contact("K1ABC", "2024-03-01T12:10:00Z", 14075000);
  newer.Name = "Bob";
  newer.Notes = "worked on the new antenna";
  newer.RSTSent = "-20";
  newer.LotwQSL = "20240310";
  newer.QRZLog = "20240302";
  newer.EQSLLog = "20240303";
  newer.LotwSent = "20240304";
  newer.Grid = "fn42";
  newer = Add(*db_, newer);
  // A third, logged with no frequency: its band is none, so it is not one of them.
  store::QSO nofreq = Contact("K1ABC", "2024-03-01T12:05:00Z", 0);
  nofreq = Add(*db_, nofreq);

  EXPECT_EQ(MergeDuplicates(*db_, logger_), 1);
  const auto all = db_->AllQSOs().value();
  ASSERT_EQ(all.size(), 2u);
  const store::QSO kept = Get(*db_, older.ID);
  EXPECT_EQ(kept.Name, "Bob");
  EXPECT_EQ(kept.Notes, "worked on the new antenna");
  EXPECT_EQ(kept.RSTSent, "-05");
  EXPECT_EQ(kept.Grid, "FN42");
  EXPECT_EQ(kept.FreqHz, 14074000u);
  EXPECT_EQ(kept.StartedAt, older.StartedAt);
  EXPECT_EQ(kept.LotwQSL, "20240310");
  EXPECT_EQ(kept.QRZLog, "20240302");    // "skip" gives way
  EXPECT_EQ(kept.EQSLLog, "20240301");   // a date stays
  EXPECT_EQ(kept.LotwSent, "20240304");  // a failure gives way
  // The deleted row is in the log, enough to find or re-enter it.
  EXPECT_TRUE(
      logs_->Contains(fmt::format("id={} call=K1ABC time=2024-03-01T12:10:00.000Z band=20m "
                                  "mode=FT8 keptId={}",
                                  newer.ID, older.ID)))
      << ::testing::PrintToString(logs_->Lines());
}

// 0 Hz and 12345 Hz both give an empty band, so they match; the kept contact has no frequency and
// takes 12345.
TEST_F(MergeTest, AContactWithoutFrequencyTakesItsDuplicates) {
  const auto a = Add(*db_, Contact("K1ABC", "2024-03-01T12:00:00Z", 0));
  // Outside every band: the same empty band as no frequency at all.
  Add(*db_, Contact("K1ABC", "2024-03-01T12:05:00Z", 12345));
  EXPECT_EQ(MergeDuplicates(*db_, logger_), 1);
  EXPECT_EQ(Get(*db_, a.ID).FreqHz, 12345u);
}

TEST_F(MergeTest, AChainAcrossBucketsJoinsOnlyNearMembers) {
  // 11:40 and 11:55 share a bucket; 12:20, in the next one, is 25 minutes from 11:55 and
  // joins them. 12:45 lies a bucket further on: a group is widened by the next bucket only, so
  // it stays, though 25 minutes from 12:20.
  const auto first = Add(*db_, Contact("K1ABC", "2024-03-01T11:40:00Z"));
  Add(*db_, Contact("K1ABC", "2024-03-01T11:55:00Z"));
  Add(*db_, Contact("K1ABC", "2024-03-01T12:20:00Z"));
  const auto last = Add(*db_, Contact("K1ABC", "2024-03-01T12:45:00Z"));
  // Only 11:55 and 12:20 are deleted; the first and the last contacts are left.
  EXPECT_EQ(MergeDuplicates(*db_, logger_), 2);
  const auto all = db_->AllQSOs().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, first.ID);
  EXPECT_EQ(all[1].ID, last.ID);
}

}  // namespace
}  // namespace qm::server
