// Uploads and the LoTW confirmation sync against loopback stand-ins for QRZ Logbook, eQSL and
// the LoTW report service, with fake tqsl programs in place of the signing program.
#include "server/pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "adif/adif.h"
#include "base/http_test_server.h"
#include "base/json.h"
#include "base/log.h"
#include "server/logservices_testutil.h"
#include "server/testutil.h"
#include "testing/net.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using testing::Add;
using testing::At;
using testing::Contact;
using testing::FakeTQSL;
using testing::Get;
using ::testing::HasSubstr;
using testing::HealthOf;
using ::testing::Not;
using testing::ReadFile;
using testing::ScopedServices;

// ---------------------------------------------------------------------------------------
// Status rules

TEST(UploadStatus, Rules) {
  // Each row gives a status string, whether Pushable accepts it, the attempt count ErrAttempts
  // reads from it, and what ErrStatus makes of it after a failure reading "boom". For example,
  // "err: try 4: eqsl: rejected" is still pushable and becomes "err: try 5: boom", while at try 5
  // it is no longer pushable.
  struct Case {
    std::string status;
    bool pushable;
    int64_t attempts;
    std::string after_failure;
  };
  // Only a lowercase "err:" prefix counts as an error status. An "err:" text without a readable
  // "try N" counts as one attempt, and whitespace between "try" and the number may vary. Leading
  // digits are read even when letters follow them, and a negative count is kept and stepped up by
  // one. An empty status is pushable at zero attempts, while "skip" or a sent date is not
  // pushable.
  const std::vector<Case> cases = {
      {"", true, 0, "err: try 1: boom"},
      {"err: try 1: qrz logbook: bad date", true, 1, "err: try 2: boom"},
      {"err: try 4: eqsl: rejected", true, 4, "err: try 5: boom"},
      {"err: try 5: eqsl: rejected", false, 5, "err: try 6: boom"},
      {"err: try 12abc", false, 12, "err: try 13: boom"},
      {"err:  try\t3", true, 3, "err: try 4: boom"},
      {"err: try -2: odd", true, -2, "err: try -1: boom"},
      {"err: something broke", true, 1, "err: try 2: boom"},
      {"err:try 3", true, 1, "err: try 2: boom"},
      {"err: try x", true, 1, "err: try 2: boom"},
      {"skip", false, 0, "err: try 1: boom"},
      {"20240301", false, 0, "err: try 1: boom"},
      {"ERR: try 1", false, 0, "err: try 1: boom"},
  };
  // Each expectation streams the status, so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(Pushable(c.status), c.pushable) << c.status;
    EXPECT_EQ(ErrAttempts(c.status), c.attempts) << c.status;
    EXPECT_EQ(ErrStatus(c.status, Error("boom")), c.after_failure) << c.status;
  }
}

// ---------------------------------------------------------------------------------------
// QRZ Logbook and eQSL push cycles

// The call of the ADIF record in a QRZ form post or an eQSL multipart upload.
std::string CallIn(const std::string& body) {
  // Reads the length between "<call:" and '>', then takes that many characters after the '>'. For
  // "<call:4>K102<band:..." this returns "K102". An unreadable length becomes 0 and yields an
  // empty call.
  const size_t at = body.find("<call:");
  if (at == std::string::npos) return "";
  const size_t gt = body.find('>', at);
  const auto len = text::ParseInt(std::string_view(body).substr(at + 6, gt - at - 6));
  return body.substr(gt + 1, static_cast<size_t>(len.value_or(0)));
}

// One entry per served request, in the order the server received them.
std::vector<std::string> Calls(const TestServer& s) {
  std::vector<std::string> out;
  for (const ServedRequest& r : s.Requests()) {
    // QRZ form posts carry the record URL-encoded after "ADIF=", so they are unescaped first. eQSL
    // multipart bodies are read as they are, and a failed unescape also falls back to the raw
    // body.
    const std::string body = r.body.find("ADIF=") != std::string::npos
                                 ? text::QueryUnescape(r.body).value_or(r.body)
                                 : r.body;
    out.push_back(CallIn(body));
  }
  return out;
}

// Both loopback servers answer with the current qrz_reply_ or eqsl_reply_, so a test changes the
// answer by assigning to those strings before pushing. Members are initialised in declaration
// order. The reply strings precede their servers, and clock_ precedes services_, which is handed
// its address. PushPause is zero so cycles don't wait between requests.
class PushTest : public ::testing::Test {
 protected:
  PushTest()
      : qrz_([this](const ServedRequest&) { return Reply{.body = qrz_reply_}; }),
        eqsl_([this](const ServedRequest&) { return Reply{.body = eqsl_reply_}; }),
        services_(LogServices{.QRZBase = qrz_.URL("/api"),
                              .EQSLBase = eqsl_.URL("/qslcard/ImportADIF.cfm"),
                              .TimeSource = &clock_,
                              .PushPause = Duration::zero()}) {
    // Each test gets its own empty in-memory store.
    auto s = store::Open(":memory:");
    EXPECT_TRUE(s);
    db_ = std::move(*s);
    // Everything down to debug goes to the memory sink, where tests look for lines with Contains.
    logger_ = log::Logger({logs_}, log::Level::kDebug);
  }

  // Starts from the saved config rather than defaults, so settings from an earlier Configure call
  // persist unless f overrides them. The station call and grid are set every time, before f runs.
  void Configure(std::function<void(store::RadioConfig&)> f) {
    store::RadioConfig rc = db_->LoadConfig().value();
    rc.MyCall = "N0CALL";
    rc.MyGrid = "FN31";
    f(rc);
    ASSERT_TRUE(db_->SaveConfig(rc));
  }
  // Contacts one minute apart, oldest first, named by `prefix` and a number.
  std::vector<store::QSO> AddMany(const std::string& prefix, int n,
                                  const std::function<void(store::QSO&)>& set = nullptr) {
    std::vector<store::QSO> out;
    for (int i = 0; i < n; ++i) {
      // Calls run prefix100, prefix101, …, so the numbers climb with the start time. Each contact
      // is i minutes after the base time, and `set` may change it before it is stored.
      store::QSO q = Contact(prefix + std::to_string(100 + i), "2024-03-01T00:00:00Z");
      q.StartedAt += std::chrono::minutes(i);
      if (set) set(q);
      // Add returns the stored contact, whose ID later lookups need.
      out.push_back(Add(*db_, q));
    }
    return out;
  }

  // The default answers report success, so a test only sets these to make a service fail.
  std::string qrz_reply_ = "RESULT=OK&LOGID=1";
  std::string eqsl_reply_ = "Result: 1 out of 1 records added";
  TestServer qrz_;
  TestServer eqsl_;
  // Every successful push stamps this clock's day as YYYYMMDD; that is where the expected
  // "20240320" comes from.
  FakeClock clock_{At("2024-03-20T12:00:00Z")};
  ScopedServices services_;
  std::unique_ptr<store::Store> db_;
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
};

// K100 is oldest and K102 newest. K101 is due nowhere, because its QRZ status is "skip" and its
// eQSL status is a date. K100 is out of QRZ tries but still due for eQSL. K102 is due for both, so
// QRZ gets one request and eQSL two, newest first.
TEST_F(PushTest, SendsNewestFirstAndMarksTheDate) {
  Configure([](auto& rc) {
    rc.QRZAPIKey = "KEY";
    rc.EQSLUser = "n0call";
    rc.EQSLPass = "pw";
  });
  auto qsos = AddMany("K", 3);
  // Not due: sent already, never to be sent, or out of tries.
  Add(*db_, Contact("W1SENT", "2024-03-02T00:00:00Z"));
  ASSERT_TRUE(db_->SetQRZLog(qsos[1].ID, "skip"));
  ASSERT_TRUE(db_->SetEQSLLog(qsos[1].ID, "20240301"));
  ASSERT_TRUE(db_->SetQRZLog(qsos[0].ID, "err: try 5: qrz logbook: bad"));
  // W1SENT was added last and starts latest, so it is the last contact listed.
  const int64_t sent_id = db_->AllQSOs().value().back().ID;
  ASSERT_TRUE(db_->SetQRZLog(sent_id, "20240302"));
  ASSERT_TRUE(db_->SetEQSLLog(sent_id, "20240302"));

  // The two flags say whether QRZ and eQSL are tried this cycle, in that order.
  PushOutcome out = PushOnce(db_.get(), logger_, true, true);
  EXPECT_FALSE(out.QRZFailed);
  EXPECT_FALSE(out.EQSLFailed);
  EXPECT_EQ(Calls(qrz_), (std::vector<std::string>{"K102"}));
  EXPECT_EQ(Calls(eqsl_), (std::vector<std::string>{"K102", "K100"}));
  EXPECT_EQ(Get(*db_, qsos[2].ID).QRZLog, "20240320");
  EXPECT_EQ(Get(*db_, qsos[2].ID).EQSLLog, "20240320");
  EXPECT_EQ(Get(*db_, qsos[1].ID).QRZLog, "skip");
  EXPECT_EQ(Get(*db_, qsos[0].ID).QRZLog, "err: try 5: qrz logbook: bad");
  EXPECT_EQ(Get(*db_, qsos[0].ID).EQSLLog, "20240320");
  // The record carries the station's own call and grid.
  EXPECT_THAT(text::QueryUnescape(qrz_.Requests()[0].body).value_or(""),
              HasSubstr("<station_callsign:6>N0CALL"));
  // The cycle logs its total of three requests across both services.
  EXPECT_TRUE(logs_->Contains("msg=\"qsl push cycle\" requests=3"));
  EXPECT_TRUE(HealthOf("QRZ Logbook").OK);
  EXPECT_EQ(HealthOf("QRZ Logbook").Detail, "pushed K102");
}

// With 30 contacts due and newest first, the first cycle sends K129 down to K110. K100–K109 are
// left untouched, and the next cycle sends those ten.
TEST_F(PushTest, ACycleStopsAfter20Requests) {
  Configure([](auto& rc) { rc.QRZAPIKey = "KEY"; });
  auto qsos = AddMany("K", 30);
  PushOnce(db_.get(), logger_, true, true);
  EXPECT_EQ(qrz_.Requests().size(), 20u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Get(*db_, qsos[i].ID).QRZLog, i >= 10 ? "20240320" : "") << i;
  }
  PushOnce(db_.get(), logger_, true, true);
  EXPECT_EQ(qrz_.Requests().size(), 30u);
}

// A100 and B100 share a start time, so B100 comes before A100 only by being added later. The 19 Q
// contacts use 19 requests, and B100 adds one for each service, making 21. A100 is then left, as
// the limit is checked before each contact and not before each request.
TEST_F(PushTest, AContactDueForBothCanTakeTheCycleTo21) {
  Configure([](auto& rc) {
    rc.QRZAPIKey = "KEY";
    rc.EQSLUser = "n0call";
    rc.EQSLPass = "pw";
  });
  auto oldest = AddMany("A", 1);
  auto both = AddMany("B", 1);
  // 19 newer contacts due for QRZ only.
  AddMany("Q", 19, [](store::QSO& q) {
    q.StartedAt += 1h;
    q.EQSLLog = "skip";
  });
  PushOnce(db_.get(), logger_, true, true);
  EXPECT_EQ(qrz_.Requests().size() + eqsl_.Requests().size(), 21u);
  EXPECT_EQ(Calls(eqsl_), (std::vector<std::string>{"B100"}));
  EXPECT_EQ(Get(*db_, both[0].ID).QRZLog, "20240320");
  EXPECT_EQ(Get(*db_, oldest[0].ID).QRZLog, "");
  EXPECT_EQ(Get(*db_, oldest[0].ID).EQSLLog, "");
}

// No service is usable here, so the cycle neither sends anything nor reports a failure.
TEST_F(PushTest, ServicesNeedTheirCredentials) {
  AddMany("K", 2);
  // A user name without a password does not make eQSL usable; no key, no QRZ.
  Configure([](auto& rc) { rc.EQSLUser = "n0call"; });
  PushOutcome out = PushOnce(db_.get(), logger_, true, true);
  EXPECT_FALSE(out.QRZFailed || out.EQSLFailed);
  EXPECT_TRUE(qrz_.Requests().empty());
  EXPECT_TRUE(eqsl_.Requests().empty());

  // A service that is not tried this cycle is not used either.
  Configure([](auto& rc) {
    rc.QRZAPIKey = "KEY";
    rc.EQSLUser = "n0call";
    rc.EQSLPass = "pw";
  });
  // QRZ has a key but is not tried, so only eQSL gets both contacts.
  PushOnce(db_.get(), logger_, false, true);
  EXPECT_TRUE(qrz_.Requests().empty());
  EXPECT_EQ(eqsl_.Requests().size(), 2u);

  // A null store is a no-op, not a failure.
  EXPECT_FALSE(PushOnce(nullptr, logger_, true, true).QRZFailed);
}

// A rejection is an answer from the service, so each contact's status records its own next
// attempt. The REASON is form-decoded, turning "bad+QSO+date" into "bad QSO date".
TEST_F(PushTest, ARejectionCountsAnAttemptForEachContact) {
  Configure([](auto& rc) { rc.QRZAPIKey = "KEY"; });
  qrz_reply_ = "RESULT=FAIL&REASON=bad+QSO+date";
  auto fresh = AddMany("K", 1);
  auto fourth = AddMany("W", 1, [](store::QSO& q) { q.QRZLog = "err: try 4: old reason"; });
  auto vague = AddMany("N", 1, [](store::QSO& q) { q.QRZLog = "err: timeout"; });

  PushOutcome out = PushOnce(db_.get(), logger_, true, false);
  EXPECT_TRUE(out.QRZFailed);
  // Every due contact was still tried after the first failure.
  EXPECT_EQ(qrz_.Requests().size(), 3u);
  // The fresh contact goes from no attempts to try 1, and the one at try 4 moves to try 5. "err:
  // timeout" has no try count, so it counts as 1 and becomes try 2.
  EXPECT_EQ(Get(*db_, fresh[0].ID).QRZLog, "err: try 1: qrz logbook: bad QSO date");
  EXPECT_EQ(Get(*db_, fourth[0].ID).QRZLog, "err: try 5: qrz logbook: bad QSO date");
  EXPECT_EQ(Get(*db_, vague[0].ID).QRZLog, "err: try 2: qrz logbook: bad QSO date");
  EXPECT_FALSE(HealthOf("QRZ Logbook").OK);
  EXPECT_EQ(HealthOf("QRZ Logbook").Detail, "qrz logbook: bad QSO date");
  // Failures are logged with the call of the contact that failed.
  EXPECT_TRUE(logs_->Contains("msg=\"qrz logbook push failed\" call=K100"));

  // The one at five tries is left alone from now on.
  PushOnce(db_.get(), logger_, true, false);
  EXPECT_EQ(qrz_.Requests().size(), 5u);
  EXPECT_EQ(Get(*db_, fourth[0].ID).QRZLog, "err: try 5: qrz logbook: bad QSO date");
}

// Failures that never reach a real answer (no listener, or an HTTP 503 page) leave each status as
// it was. An empty QRZ status stays empty and eQSL stays at try 4, however many cycles fail.
TEST_F(PushTest, AnOutageDoesNotUseUpTries) {
  auto qsos = AddMany("K", 2, [](store::QSO& q) { q.EQSLLog = "err: try 4: eqsl: rejected"; });
  // eQSL unreachable: nothing listens on its port. QRZ answers with a proxy's error page.
  TestServer down([](const ServedRequest&) {
    return Reply{.status = 503, .body = "<html><h1>503 Service Unavailable</h1></html>"};
  });
  // Services() changes the endpoints of the fixture's ScopedServices after construction. The free
  // port has no listener, so the connection is refused.
  Services().EQSLBase = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) + "/x";
  Services().QRZBase = down.URL("/api");
  Configure([](auto& rc) {
    rc.QRZAPIKey = "KEY";
    rc.EQSLUser = "n0call";
    rc.EQSLPass = "pw";
  });
  for (int cycle = 0; cycle < 3; ++cycle) {
    PushOutcome out = PushOnce(db_.get(), logger_, true, true);
    EXPECT_TRUE(out.QRZFailed);
    EXPECT_TRUE(out.EQSLFailed);
  }
  for (const store::QSO& q : qsos) {
    EXPECT_EQ(Get(*db_, q.ID).QRZLog, "");
    EXPECT_EQ(Get(*db_, q.ID).EQSLLog, "err: try 4: eqsl: rejected");
  }
  EXPECT_FALSE(HealthOf("eQSL").OK);
  EXPECT_TRUE(logs_->Contains("eqsl push failed"));
}

// Unlike PushOnce, QSLPushTask remembers a failure and rests that service. eQSL keeps going
// meanwhile and sends the new N100.
TEST_F(PushTest, AFailingServiceRestsWhileTheOtherGoesOn) {
  Configure([](auto& rc) {
    rc.QRZAPIKey = "KEY";
    rc.EQSLUser = "n0call";
    rc.EQSLPass = "pw";
  });
  qrz_reply_ = "RESULT=AUTH";
  AddMany("K", 2);
  QSLPushTask task(db_.get(), logger_);

  PushOutcome first = task.Cycle();
  EXPECT_TRUE(first.QRZFailed);
  EXPECT_EQ(qrz_.Requests().size(), 2u);
  EXPECT_EQ(eqsl_.Requests().size(), 2u);

  AddMany("N", 1, [](store::QSO& q) { q.StartedAt += 1h; });
  // The newer N100 is due for both, but QRZ is resting.
  clock_.Advance(60s);
  task.Cycle();
  EXPECT_EQ(qrz_.Requests().size(), 2u);  // resting
  EXPECT_EQ(eqsl_.Requests().size(), 3u);

  // 30 minutes after the failure QRZ is still resting, and 31 minutes 1 second after it QRZ is
  // tried again.
  clock_.Advance(29min);
  task.Cycle();
  EXPECT_EQ(qrz_.Requests().size(), 2u);

  qrz_reply_ = "RESULT=OK";
  clock_.Advance(61s);
  PushOutcome later = task.Cycle();
  EXPECT_FALSE(later.QRZFailed);
  // After the rest QRZ sends the three contacts still due: K100, K101 and N100.
  EXPECT_EQ(qrz_.Requests().size(), 5u);
}

// StartQSLPush hands back an owner holding two tasks. Both wait on the fake clock, and destroying
// the owner stops them.
TEST_F(PushTest, TheTaskStartsAfter20SecondsAndStopsWithItsOwner) {
  Configure([](auto& rc) { rc.QRZAPIKey = "KEY"; });
  AddMany("K", 1);
  auto tasks = StartQSLPush(db_.get(), logger_);
  EXPECT_EQ(tasks->Size(), 2u);
  // Waiting until both tasks sleep on the fake clock keeps the 19 s advance from being missed by a
  // task that has not started waiting yet.
  clock_.BlockUntilWaiters(2);
  clock_.Advance(19s);
  EXPECT_TRUE(qrz_.Requests().empty());
  clock_.Advance(1s);
  EXPECT_TRUE(qm::testing::Eventually([&] { return qrz_.Requests().size() == 1; }, 30s));
  AddMany("N", 1, [](store::QSO& q) { q.StartedAt += 1h; });
  // The next cycle comes 60 s after the end of the first, which logs its requests.
  ASSERT_TRUE(qm::testing::Eventually([&] { return logs_->Contains("qsl push cycle"); }, 30s));
  // Both tasks must be asleep again before the clock moves, so the 60 s counts from the end of the
  // first cycle.
  clock_.BlockUntilWaiters(2);
  clock_.Advance(59s);
  EXPECT_EQ(qrz_.Requests().size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(qm::testing::Eventually([&] { return qrz_.Requests().size() == 2; }, 30s));
  // Measured in real time: shutting down must not wait out the tasks' fake-clock sleeps.
  const auto start = std::chrono::steady_clock::now();
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---------------------------------------------------------------------------------------
// LoTW uploads through TQSL

class LotwUploadTest : public PushTest {
 protected:
  // The certificate-password warning is given once per process, so each test resets that state
  // before it runs.
  void SetUp() override {
    ForgetCertPassWarning();
    // Each TQSL run writes into seen_/N, where N is the number of earlier runs, so the runs are
    // numbered 0, 1, 2 and so on.
    seen_ = dir_.File("seen");
    // Keeps a copy of what it was given and how the file was made, then exits with the code
    // in the file "code" (0 when absent).
    tqsl_ = FakeTQSL(dir_, "bin",
                     "seen='" + seen_ +
                         "'\n"
                         "for a in \"$@\"; do last=\"$a\"; done\n"
                         "n=$(ls \"$seen\" 2>/dev/null | wc -l)\n"
                         "mkdir -p \"$seen/$n\"\n"
                         "printf '%s\\n' \"$@\" > \"$seen/$n/args\"\n"
                         "cp \"$last\" \"$seen/$n/file\"\n"
                         "stat -c %a \"$last\" > \"$seen/$n/mode\"\n"
                         "ls -A \"$(dirname \"$last\")\" > \"$seen/$n/dir\"\n"
                         "code=0; [ -f '" +
                         dir_.File("code") + "' ] && code=$(cat '" + dir_.File("code") +
                         "')\n"
                         "echo \"Final Status: ($code)\" >&2\n"
                         "exit $code\n");
    // Runs after the fixture constructor, so the station call and grid are set here as well.
    Configure([this](auto& rc) {
      rc.LotwLocation = "Home";
      rc.TQSLPath = tqsl_;
    });
  }
  // The fake program reads this file to choose its exit code.
  void ExitWith(int code) { std::ofstream(dir_.File("code")) << code; }
  // A missing seen folder gives an error code and so a count of zero.
  int Runs() const {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(seen_, ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  // Returns what run `run` recorded under `what`: "args", "file", "mode" or "dir".
  std::string Seen(int run, const std::string& what) const {
    return ReadFile(seen_ + "/" + std::to_string(run) + "/" + what);
  }

  qm::testing::TempDir dir_;
  std::string seen_;
  std::string tqsl_;
};

// Goes through the HTTP endpoint of the test harness, so it works on the harness's store. The
// fixture store is dropped, while the fake TQSL, clock and services still apply. Of 250 due
// contacts, the 200 oldest go in one signed file.
TEST_F(LotwUploadTest, TakesThe200OldestAndTheEndpointSaysSo) {
  testing::Harness h;
  db_ = nullptr;
  store::Store& st = *h.db;
  store::RadioConfig rc;
  rc.MyCall = "N0CALL";
  rc.MyGrid = "FN31";
  rc.LotwLocation = "Home";
  rc.TQSLPath = tqsl_;
  ASSERT_TRUE(st.SaveConfig(rc));
  std::vector<store::QSO> qsos;
  for (int i = 0; i < 250; ++i) {
    store::QSO q = Contact("K" + std::to_string(1000 + i), "2024-03-01T00:00:00Z");
    q.StartedAt += std::chrono::minutes(i);
    qsos.push_back(Add(st, q));
  }

  Response w = h.Do("POST", "/api/lotw/upload");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"pending\":0,\"sent\":200}\n");
  ASSERT_EQ(Runs(), 1);
  // The file is readable by its owner only and is the sole entry in its folder.
  EXPECT_EQ(Seen(0, "mode"), "600\n");
  EXPECT_EQ(Seen(0, "dir"), "upload.adi\n");
  const std::string file = Seen(0, "file");
  ASSERT_TRUE(file.starts_with("Quillmoor LoTW upload\n<adif_ver:5>3.1.4\n<eoh>\n"));
  std::vector<std::string> lines = text::Split(file, "\n");
  // Splitting on "\n" leaves one empty string after the final newline.
  ASSERT_EQ(lines.size(), 3u + 200u + 1u);  // header, records, and the empty rest after the last
  for (int i = 0; i < 200; ++i) {
    // Records come oldest first, each one built exactly as adif::Record writes it.
    EXPECT_EQ(lines[3 + i], adif::Record(qsos[i], "N0CALL", "FN31")) << i;
  }
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(Get(st, qsos[i].ID).LotwSent, i < 200 ? "20240320" : "") << i;
  }
  // The folder the file lay in is gone.
  const std::string args = Seen(0, "args");
  // The file path is the last argument, and args ends with a newline. Searching back from size−2
  // finds the newline before that argument: for "x\n/tmp/d/upload.adi\n" it yields
  // "/tmp/d/upload.adi\n", and TrimSpace removes the newline.
  const std::string path = args.substr(args.rfind('\n', args.size() - 2) + 1);
  EXPECT_FALSE(fs::exists(fs::path(text::TrimSpace(path)).parent_path()));
  EXPECT_THAT(std::string(text::TrimSpace(path)), HasSubstr("/quillmoor-lotw-"));
  EXPECT_TRUE(HealthOf("LoTW upload").OK);
  EXPECT_EQ(HealthOf("LoTW upload").Detail, "200 signed and sent");

  // The second upload sends the 50 left over. The third finds nothing due and does not run TQSL,
  // so Runs stays at 2.
  w = h.Do("POST", "/api/lotw/upload");
  EXPECT_EQ(w.body, "{\"pending\":0,\"sent\":50}\n");
  w = h.Do("POST", "/api/lotw/upload");
  EXPECT_EQ(w.body, "{\"pending\":0,\"sent\":0}\n");
  EXPECT_EQ(Runs(), 2);
}

// Exit code 8 means every record was a duplicate, which is treated as success and dates each
// contact as sent.
TEST_F(LotwUploadTest, AllDuplicatesStillCountsAsSent) {
  auto qsos = AddMany("K", 2);
  ExitWith(8);
  auto got = LotwUploadOnce(db_.get(), logger_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sent, 2);
  for (const auto& q : qsos) EXPECT_EQ(Get(*db_, q.ID).LotwSent, "20240320");
  EXPECT_TRUE(logs_->Contains("msg=\"lotw upload\" qsos=2 allDuplicates=true"));
}

// Exit code 2 is a rejection. The error joins the exit code, its meaning and TQSL's "Final Status"
// stderr line, and each contact moves one step from its own count, so 0 becomes 1 and 3 becomes 4.
TEST_F(LotwUploadTest, ARejectionMarksEachContactWithItsOwnAttempt) {
  auto fresh = AddMany("K", 1);
  auto third = AddMany("W", 1, [](store::QSO& q) { q.LotwSent = "err: try 3: lotw: old"; });
  ExitWith(2);
  auto got = LotwUploadOnce(db_.get(), logger_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lotw: TQSL exit 2: rejected by LoTW Final Status: (2)");
  EXPECT_EQ(Get(*db_, fresh[0].ID).LotwSent,
            "err: try 1: lotw: TQSL exit 2: rejected by LoTW Final Status: (2)");
  EXPECT_EQ(Get(*db_, third[0].ID).LotwSent,
            "err: try 4: lotw: TQSL exit 2: rejected by LoTW Final Status: (2)");
  EXPECT_FALSE(HealthOf("LoTW upload").OK);
}

// Exit code 11 means no connection, so no attempt is counted and the status stays at try 4.
TEST_F(LotwUploadTest, NoConnectionOrABadProgramLeavesTheContactsAlone) {
  auto qsos = AddMany("K", 1, [](store::QSO& q) { q.LotwSent = "err: try 4: lotw: old"; });
  ExitWith(11);
  auto got = LotwUploadOnce(db_.get(), logger_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "lotw: TQSL exit 11: could not connect to LoTW Final Status: (11)");
  EXPECT_EQ(Get(*db_, qsos[0].ID).LotwSent, "err: try 4: lotw: old");

  // A program others could have changed is not run at all.
  ::chmod(tqsl_.c_str(), 0777);
  // The mode check happens before running, so the program is not run and Runs stays at 1.
  got = LotwUploadOnce(db_.get(), logger_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "lotw: the TQSL program must not be writable by its group or by others");
  EXPECT_EQ(Get(*db_, qsos[0].ID).LotwSent, "err: try 4: lotw: old");
  EXPECT_EQ(Runs(), 1);
}

// A missing location, a missing program or a null store gives ErrNoTQSL before TQSL is ever run.
TEST_F(LotwUploadTest, WithoutTQSLOrALocationThereIsNothingToDo) {
  AddMany("K", 1);
  struct Case {
    std::string name;
    std::function<void(store::RadioConfig&)> set;
  };
  const std::vector<Case> cases = {
      {"no station location", [](auto& rc) { rc.LotwLocation = ""; }},
      {"a program path that does not exist",
       [this](auto& rc) { rc.TQSLPath = dir_.File("missing/tqsl"); }},
  };
  for (const Case& c : cases) {
    // Each case starts from a working setup and breaks one setting.
    Configure([&](auto& rc) {
      rc.LotwLocation = "Home";
      rc.TQSLPath = tqsl_;
      c.set(rc);
    });
    auto got = LotwUploadOnce(db_.get(), logger_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrNoTQSL)) << c.name;
  }
  EXPECT_TRUE(Is(LotwUploadOnce(nullptr, logger_), ErrNoTQSL));
  EXPECT_EQ(Runs(), 0);
}

// The password reaches TQSL as the argument after "-p". It never appears in a log line, and the
// process-list warning is logged once across two uploads.
TEST_F(LotwUploadTest, TheCertificatePasswordWarningIsGivenOnce) {
  Configure([this](auto& rc) {
    rc.LotwLocation = "Home";
    rc.TQSLPath = tqsl_;
    rc.LotwCertPass = "hunter2-cert";
  });
  AddMany("K", 1);
  ASSERT_TRUE(LotwUploadOnce(db_.get(), logger_));
  AddMany("W", 1);
  ASSERT_TRUE(LotwUploadOnce(db_.get(), logger_));
  EXPECT_THAT(Seen(0, "args"), HasSubstr("-p\nhunter2-cert\n"));
  int warnings = 0;
  for (const std::string& line : logs_->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("hunter2-cert")));
    if (line.find("process list") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// Two uploads run at once on one store. The contacts each one sends must not overlap, and between
// them they must send all five.
TEST_F(LotwUploadTest, TheEndpointAndTheTaskNeverSendTheSameContacts) {
  // A slow TQSL, so that the two runs overlap if nothing keeps them apart.
  tqsl_ = FakeTQSL(dir_, "slow",
                   "for a in \"$@\"; do last=\"$a\"; done\n"
                   "cat \"$last\" >> '" +
                       dir_.File("all") +
                       "'\n"
                       "sleep 0.5\nexit 0\n");
  Configure([this](auto& rc) {
    rc.LotwLocation = "Home";
    rc.TQSLPath = tqsl_;
  });
  AddMany("K", 5);
  // Atomic because both threads add to it.
  std::atomic<int64_t> sent{0};
  auto run = [&] {
    auto got = LotwUploadOnce(db_.get(), logger_);
    EXPECT_TRUE(got) << got.error().message();
    if (got) sent += got->Sent;
  };
  std::jthread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(sent.load(), 5);
  const std::string all = ReadFile(dir_.File("all"));
  for (int i = 0; i < 5; ++i) {
    const std::string call = "<call:4>K" + std::to_string(100 + i);
    // find and rfind agree when the call tag occurs once in everything TQSL was given.
    EXPECT_EQ(all.find(call), all.rfind(call)) << call << " went twice";
  }
}

// In these cases Cycle returns false just when the task is resting after a failure. A failed
// upload logs a warning and rests the task: still resting 60 s later, running again 30 minutes
// after that.
TEST_F(LotwUploadTest, TheTaskRestsAfterAFailureButNotWhenUnconfigured) {
  AddMany("K", 1);
  LotwUploadTask task(db_.get(), logger_);
  ExitWith(2);
  EXPECT_TRUE(task.Cycle());
  EXPECT_TRUE(logs_->Contains("level=WARN msg=\"lotw upload\""));
  clock_.Advance(60s);
  EXPECT_FALSE(task.Cycle());
  clock_.Advance(30min);
  ExitWith(0);
  EXPECT_TRUE(task.Cycle());
  EXPECT_EQ(Runs(), 2);

  // Unconfigured is not a failure. Each cycle returns true without resting and logs nothing.
  LotwUploadTask unconfigured(db_.get(), logger_);
  Configure([](auto& rc) { rc.LotwLocation = ""; });
  const size_t lines = logs_->Lines().size();
  EXPECT_TRUE(unconfigured.Cycle());
  clock_.Advance(60s);
  EXPECT_TRUE(unconfigured.Cycle());  // not resting
  EXPECT_EQ(logs_->Lines().size(), lines);
}

// ---------------------------------------------------------------------------------------
// LoTW confirmation sync

class SyncTest : public ::testing::Test {
 protected:
  SyncTest()
      : lotw_([this](const ServedRequest&) { return Reply{.body = report_}; }),
        services_(
            LogServices{.LotwBase = lotw_.URL("/lotwuser/lotwreport.adi"), .TimeSource = &clock_}) {
    store::RadioConfig rc;
    rc.LotwUser = "n0call";
    rc.LotwPass = "s3cret";
    EXPECT_TRUE(h_.db->SaveConfig(rc));
  }
  // Parses the query string of the latest request into a map, with later duplicate keys
  // overwriting earlier ones. A target without '?' is parsed whole, since npos+1 is 0.
  std::map<std::string, std::string> LastQuery() {
    std::map<std::string, std::string> out;
    const std::string target = lotw_.Requests().back().target;
    auto pairs = text::ParseQuery(target.substr(target.find('?') + 1));
    EXPECT_TRUE(pairs) << target;
    for (auto& [k, v] : pairs.value_or(std::vector<std::pair<std::string, std::string>>{})) {
      out[k] = v;
    }
    return out;
  }

  // A report with no records: only the end-of-header tag.
  std::string report_ = "<eoh>\n";
  TestServer lotw_;
  FakeClock clock_{At("2024-03-20T12:00:00Z")};
  ScopedServices services_;
  testing::Harness h_;
};

// Builds one ADIF record with upper-case tags, field lengths taken from the values, and MODE fixed
// at FT8. QSLRDATE is left out when empty: Record("K1ABC", d, t, "") carries no confirmation date.
std::string Record(std::string_view call, std::string_view date, std::string_view time,
                   std::string_view qslrdate, std::string_view band = "20M") {
  std::string r = fmt::format("<CALL:{}>{}<BAND:{}>{}<MODE:3>FT8<QSO_DATE:8>{}<TIME_ON:6>{}",
                              call.size(), call, band.size(), band, date, time);
  if (!qslrdate.empty()) r += fmt::format("<QSLRDATE:{}>{}", qslrdate.size(), qslrdate);
  return r + "<eor>\n";
}

// The since parameter is the stored last-sync day minus one, across month, year and leap-day
// boundaries. A missing, empty or invalid stored value leaves it out and asks for all
// confirmations.
TEST_F(SyncTest, SinceTheDayBeforeTheLastSync) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> since;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"2024-03-10", "2024-03-09"}, {"2024-03-01", "2024-02-29"},
      {"2024-01-01", "2023-12-31"}, {"garbage", std::nullopt},    {"2024-02-30", std::nullopt},
      {"+024-03-10", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      // Rows run in order and share the store. Every row after the first stores its own value
      // first, so the day written by the previous row's sync never decides the result.
      ASSERT_TRUE(h_.db->SetSetting("lotw.lastSync", *c.stored));
    }
    auto got = LotwSyncStore(h_.db.get(), h_.logger);
    ASSERT_TRUE(got) << got.error().message();
    auto q = LastQuery();
    EXPECT_EQ(q["qso_qsl"], "yes");
    if (c.since) {
      EXPECT_EQ(q["qso_qslsince"], *c.since) << c.stored.value_or("(none)");
    } else {
      EXPECT_FALSE(q.contains("qso_qslsince")) << c.stored.value_or("(none)");
    }
    // A completed sync remembers today.
    EXPECT_EQ(h_.db->GetSetting("lotw.lastSync", "").value(), "2024-03-20");
  }
}

// Matching takes the call, band and a start time within the same or adjacent half-hour. A
// confirmation without QSLRDATE takes the clock's day, an already confirmed contact keeps its
// date, and a contact reported twice takes the first date.
TEST_F(SyncTest, ConfirmationsFindTheirContacts) {
  store::Store& st = *h_.db;
  // Logged at 12:14; LoTW has 12:34, 20 minutes off and in the next half-hour.
  const auto late = Add(st, Contact("K1ABC", "2024-03-01T12:14:00Z"));
  const auto undated = Add(st, Contact("W2XY", "2024-03-02T08:00:00Z"));
  store::QSO done = Contact("N3DEF", "2024-03-03T15:30:00Z");
  done = Add(st, done);
  ASSERT_TRUE(st.SetLotwQSL(done.ID, "20240305"));
  const auto twice = Add(st, Contact("VE3AA", "2024-03-04T10:00:00Z"));
  // 7074000 Hz puts this contact in 40 m, so the report's 20 m record does not match it.
  const auto other_band = Add(st, Contact("JA1ZZ", "2024-03-05T10:00:00Z", 7074000));

  report_ = "ARRL Logbook of the World Status Report\n<eoh>\n" +
            Record("K1ABC", "20240301", "123400", "20240310") +
            Record("W2XY", "20240302", "080000", "") +
            Record("N3DEF", "20240303", "153000", "20240320") +
            Record("VE3AA", "20240304", "100000", "20240311") +
            Record("VE3AA", "20240304", "100500", "20240312") +
            Record("JA1ZZ", "20240305", "100000", "20240313") +  // 20 m there, 40 m here
            Record("ZZ9ZZ", "20240305", "100000", "20240313");

  // Of the seven reported records, K1ABC, W2XY and VE3AA are newly confirmed. N3DEF was already
  // confirmed, JA1ZZ differs in band and ZZ9ZZ was never logged.
  Response w = h_.Do("POST", "/api/lotw/sync");
  ASSERT_EQ(w.status, 200) << w.body;
  // Each contact counts once, however many confirmations LoTW reports for it.
  EXPECT_EQ(w.body, "{\"confirmed\":3,\"reported\":7}\n");
  EXPECT_EQ(Get(st, late.ID).LotwQSL, "20240310");
  EXPECT_EQ(Get(st, undated.ID).LotwQSL, "20240320");
  EXPECT_EQ(Get(st, done.ID).LotwQSL, "20240305");
  EXPECT_EQ(Get(st, twice.ID).LotwQSL, "20240311");
  EXPECT_EQ(Get(st, other_band.ID).LotwQSL, "");
  EXPECT_TRUE(HealthOf("LoTW sync").OK);
  EXPECT_EQ(HealthOf("LoTW sync").Detail, "7 reported, 3 newly confirmed");
  EXPECT_TRUE(h_.logs->Contains("msg=\"LoTW sync\" reported=7 newlyConfirmed=3"));
}

// Every failure answers 502 with a JSON error and marks the sync unhealthy.
TEST_F(SyncTest, Failures) {
  // The service refuses the login.
  report_ = "<html>Username/password incorrect</html>";
  Response w = h_.Do("POST", "/api/lotw/sync");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(json::Json::parse(w.body)["error"], "lotw: username or password incorrect");
  EXPECT_FALSE(HealthOf("LoTW sync").OK);
  // A failed sync does not record a last-sync day, so the default comes back.
  EXPECT_EQ(h_.db->GetSetting("lotw.lastSync", "none").value(), "none");

  // Unreachable: the answer never shows the address, which holds the password.
  Services().LotwBase = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) + "/r";
  w = h_.Do("POST", "/api/lotw/sync");
  EXPECT_EQ(w.status, 502);
  EXPECT_THAT(w.body, HasSubstr("lotw: Get failed: "));
  EXPECT_THAT(w.body, Not(HasSubstr("s3cret")));
  EXPECT_THAT(HealthOf("LoTW sync").Detail, Not(HasSubstr("s3cret")));

  // Not set up.
  ASSERT_TRUE(h_.db->SaveConfig(store::RadioConfig{}));
  w = h_.Do("POST", "/api/lotw/sync");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(json::Json::parse(w.body)["error"], ErrNoLotw.text);
  EXPECT_TRUE(Is(LotwSyncStore(nullptr, h_.logger), ErrNoLotw));
}

// Once started, the task syncs after 30 s, then does a history pull 10 minutes later with
// qso_qsl=no, then syncs again every 24 hours. The history pull added the reported K1ABC to an
// empty store.
TEST_F(SyncTest, TheDailyTaskSyncsThenPullsOnceADay) {
  report_ = "<eoh>\n" + Record("K1ABC", "20240301", "120000", "20240305");
  auto tasks = StartLotwAutoSync(h_.db.get(), h_.logger);
  // One task waits on the fake clock, so each advance waits until it sleeps again.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(29s);
  EXPECT_TRUE(lotw_.Requests().empty());
  clock_.Advance(1s);
  ASSERT_TRUE(qm::testing::Eventually([&] { return lotw_.Requests().size() == 1; }, 30s));
  EXPECT_EQ(LastQuery()["qso_qsl"], "yes");

  // Ten minutes later, the history pull asks for everything.
  clock_.BlockUntilWaiters(1);
  clock_.Advance(10min);
  ASSERT_TRUE(qm::testing::Eventually([&] { return lotw_.Requests().size() == 2; }, 30s));
  EXPECT_EQ(LastQuery()["qso_qsl"], "no");
  clock_.BlockUntilWaiters(1);
  EXPECT_TRUE(h_.logs->Contains("msg=\"history pull\" lotw=1"));
  EXPECT_EQ(h_.db->AllQSOs().value().size(), 1u);

  // And again a day later, from the day before the last sync.
  clock_.Advance(24h - 1s);
  EXPECT_EQ(lotw_.Requests().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(qm::testing::Eventually([&] { return lotw_.Requests().size() == 3; }, 30s));
  // The first sync stored the clock's day, so a day later the query asks from the day before that.
  EXPECT_EQ(LastQuery()["qso_qslsince"], "2024-03-19");
  tasks.reset();
  // The successful runs log no warning under either name.
  EXPECT_FALSE(h_.logs->Contains("LoTW auto-sync"));
  EXPECT_FALSE(h_.logs->Contains("history reconcile"));
}

// With no login set, neither the sync nor the history pull sends anything or warns. A refused
// login at the first sync logs a warning.
TEST_F(SyncTest, TheDailyTaskIsQuietWhenNothingIsSetUp) {
  ASSERT_TRUE(h_.db->SaveConfig(store::RadioConfig{}));
  auto tasks = StartLotwAutoSync(h_.db.get(), h_.logger);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(30s);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(10min);
  clock_.BlockUntilWaiters(1);
  tasks.reset();
  EXPECT_TRUE(lotw_.Requests().empty());
  EXPECT_FALSE(h_.logs->Contains("LoTW auto-sync"));
  EXPECT_FALSE(h_.logs->Contains("history reconcile"));

  // A failing service is worth a warning.
  store::RadioConfig rc;
  rc.LotwUser = "n0call";
  rc.LotwPass = "s3cret";
  ASSERT_TRUE(h_.db->SaveConfig(rc));
  report_ = "password incorrect";
  tasks = StartLotwAutoSync(h_.db.get(), h_.logger);
  clock_.BlockUntilWaiters(1);
  clock_.Advance(30s);
  clock_.BlockUntilWaiters(1);
  EXPECT_TRUE(h_.logs->Contains(
      "level=WARN msg=\"LoTW auto-sync\" err=\"lotw: username or password incorrect\""));
  tasks.reset();
}

// Each of the three log-service endpoints answers any method other than POST with 405 and a JSON
// error.
TEST(LogServiceEndpoints, OnlyPost) {
  testing::Harness h;
  for (const char* path : {"/api/lotw/sync", "/api/lotw/upload", "/api/log/pull"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      Response w = h.Do(method, path);
      EXPECT_EQ(w.status, 405) << method << " " << path;
      EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n") << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace qm::server
