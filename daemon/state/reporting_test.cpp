// The session's reporters: PSK Reporter (reports of what is decoded, the query of who hears
// us, the switch) and decode sharing (selection, queue, uploads).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/http_test_server.h"
#include "base/json.h"
#include "health/health.h"
#include "state/pskfeed.h"
#include "state/session.h"
#include "state/sharing.h"
#include "state/testutil.h"
#include "testing/net.h"
#include "testing/udp.h"
#include "testing/wait.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using qm::testing::Eventually;

FT8Decode D(std::string text, uint64_t rfHz = 14074500, int snr = -12, bool tx = false) {
  FT8Decode d;
  d.Text = std::move(text);
  d.RFHz = rfHz;
  d.SNR = snr;
  d.TX = tx;
  d.FreqHz = 500;
  return d;
}

// --- Which station a message reports -----------------------------------------------------

TEST(PSKHeardIn, MessageShapes) {
  struct Case {
    const char* text;
    std::optional<std::string> call;
    std::string grid;
  } cases[] = {
      {"CQ DX W1AW FN43", "W1AW", "FN43"},
      {"CQ W1AW FN43", "W1AW", "FN43"},
      {"CQ W1AW", "W1AW", ""},
      {"K1ABC W1AW RR73", "W1AW", ""},
      {"K1ABC W1AW FN43", "W1AW", "FN43"},
      {"K1ABC W1AW -12", "W1AW", ""},
      {"K1ABC <W1AW> R-05", "W1AW", ""},
      {"<K1ABC> W1AW/P", "W1AW/P", ""},
      {"K1ABC <...> RR73", std::nullopt, ""},
      {"W1AW", std::nullopt, ""},
      {"", std::nullopt, ""},
      // Free text names no station.
      {"TNX BOB 73", std::nullopt, ""},
      {"HELLO WORLD", std::nullopt, ""},
      {"CQ POTA", std::nullopt, ""},
      {"CQ FN43", std::nullopt, ""},
      {"  K1ABC   W1AW   FN43  ", "W1AW", "FN43"},
  };
  for (const Case& c : cases) {
    auto got = PSKHeardIn(c.text);
    ASSERT_EQ(got.has_value(), c.call.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->Call, *c.call) << c.text;
    EXPECT_EQ(got->Grid, c.grid) << c.text;
  }
}

// --- PSK Reporter in the session ----------------------------------------------------------

// Reads the receiver call and the sender calls of one message.
struct Message {
  std::string receiver;
  std::vector<std::string> calls;
  std::vector<uint32_t> freqs;
};

Message Read(const std::vector<uint8_t>& b) {
  Message m;
  size_t at = 16;
  auto field = [&](size_t& r) {
    std::string s(b.begin() + static_cast<ptrdiff_t>(r + 1),
                  b.begin() + static_cast<ptrdiff_t>(r + 1 + b[r]));
    r += 1 + b[r];
    return s;
  };
  while (at + 4 <= b.size()) {
    const int id = (b[at] << 8) | b[at + 1];
    const size_t len = static_cast<size_t>((b[at + 2] << 8) | b[at + 3]);
    if (len == 0) break;
    size_t r = at + 4;
    if (id == 0x9992) m.receiver = field(r);
    if (id == 0x9993) {
      while (at + len - r >= 14) {
        m.calls.push_back(field(r));
        m.freqs.push_back((uint32_t{b[r]} << 24) | (uint32_t{b[r + 1]} << 16) |
                          (uint32_t{b[r + 2]} << 8) | b[r + 3]);
        r += 6;
        field(r);
        r += 1;
        field(r);
        r += 4;
      }
    }
    at += len;
  }
  return m;
}

std::string Answer(int n) {
  std::string xml = "<receptionReports>";
  for (int i = 0; i < n; ++i) {
    xml += fmt::format(
        "<receptionReport receiverCallsign=\"R{}\" receiverLocator=\"JO22xx\" "
        "frequency=\"14074{:03}\" mode=\"FT8\" sNR=\"-{}\" flowStartSeconds=\"{}\"/>",
        i, i, i, 1704067200 + i);
  }
  return xml + "</receptionReports>";
}

struct PSKFixture {
  FakeClock clock;
  TestLog log;
  health::Registry registry{clock};
  qm::testing::UDPListener collector;
  std::atomic<int> answers{55};
  TestServer query{[this](const ServedRequest&) {
    int n = answers.load();
    if (n < 0) return Reply{500, {}, "down"};
    return Reply{200, {}, Answer(n)};
  }};
  std::unique_ptr<Session> s;

  PSKFixture() {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.Reporting.Clock = &clock;
    c.Reporting.PSKCollector = collector.Addr();
    c.Reporting.PSKQueryBase = query.URL("");
    c.Reporting.Health = &registry;
    s = NewSession(nullptr, c);
    SessionTestPeer(*s).Locked([](State& st) { st.FreqHz = 14074000; });
  }
  PSKFeed& psk() { return SessionTestPeer(*s).PSK(); }
  // Both the send loop and the query loop wait on the clock.
  void Advance(Duration d) {
    clock.BlockUntilWaiters(2);
    clock.Advance(d);
  }
};

TEST(PSKFeedTest, ReportsDecodesAndShowsWhoHeardUs) {
  PSKFixture f;
  f.psk().Sync(true, "W1AW", "FN43");
  EXPECT_TRUE(f.s->Snapshot().PSKOn);
  std::vector<FT8Decode> batch = {
      D("CQ K1ABC FN42", 14074500),
      D("W1AW K2DEF -05", 0),                 // no radio frequency: the dial plus its audio offset
      D("CQ W1AW FN43", 14074800, -3, true),  // our own transmission
      D("TNX BOB 73"),                        // free text
  };
  batch[1].FreqHz = 1234.9;
  // Without a radio frequency, an audio offset that is no usable number of hertz gives none.
  for (double bad : {std::nan(""), -5.0, std::numeric_limits<double>::infinity(), 1e30}) {
    batch.push_back(D("CQ K9BAD FN42", 0));
    batch.back().FreqHz = bad;
  }
  f.psk().ReportDecodes(batch);

  f.Advance(90s);
  auto msg = f.collector.Next();
  ASSERT_TRUE(msg);
  Message m = Read(*msg);
  EXPECT_EQ(m.receiver, "W1AW");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"K1ABC", "K2DEF"}));
  EXPECT_EQ(m.freqs, (std::vector<uint32_t>{14074500, 14075234}));

  // The query ran at 90 s too: the last 40 of 55, the last one first.
  ASSERT_TRUE(Eventually([&] { return f.s->Snapshot().PSKSpots != nullptr; }, 10s));
  auto spots = f.s->Snapshot().PSKSpots;
  ASSERT_EQ(spots->size(), 40u);
  EXPECT_EQ(spots->front(), (PSKHeard{"R54", "JO22", 14074054, "FT8", -54,
                                      Time{} + std::chrono::seconds(1704067254)}));
  EXPECT_EQ(spots->back().Receiver, "R15");
  auto req = f.query.Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].target, "/query?flowStartSeconds=-900&rronly=true&senderCallsign=W1AW");
}

TEST(PSKFeedTest, FailedQueryKeepsTheSpotsShown) {
  PSKFixture f;
  f.psk().Sync(true, "W1AW", "FN43");
  f.Advance(90s);
  ASSERT_TRUE(Eventually([&] { return f.s->Snapshot().PSKSpots != nullptr; }, 10s));
  f.answers = -1;
  // Queries then run every 360 s counted from the start.
  f.Advance(270s);
  ASSERT_TRUE(Eventually([&] { return f.query.Requests().size() == 2; }, 10s));
  ASSERT_TRUE(Eventually([&] { return f.log.sink->Contains("pskreporter: query failed"); }, 10s));
  EXPECT_EQ(f.s->Snapshot().PSKSpots->size(), 40u);
}

TEST(PSKFeedTest, ANewCallOrGridStartsANewReporter) {
  PSKFixture f;
  f.psk().Sync(true, "W1AW", "FN43");
  f.Advance(90s);
  ASSERT_TRUE(f.collector.Next());
  f.psk().ReportDecodes({D("CQ K1ABC FN42")});

  // The old reporter sends what it holds under the old call; the new one reports under the
  // new call.
  f.psk().Sync(true, "W1AW/P", "FN43");
  EXPECT_TRUE(f.s->Snapshot().PSKOn);
  auto last = f.collector.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(Read(*last).receiver, "W1AW");
  EXPECT_EQ(Read(*last).calls, std::vector<std::string>{"K1ABC"});
  EXPECT_FALSE(f.s->Snapshot().PSKSpots) << "spots of the old call stay shown";

  f.psk().ReportDecodes({D("CQ K2DEF FN42")});
  f.Advance(90s);
  auto next = f.collector.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(Read(*next).receiver, "W1AW/P");
  EXPECT_EQ(Read(*next).calls, std::vector<std::string>{"K2DEF"});

  // A new grid likewise.
  f.psk().Sync(true, "W1AW/P", "FN44");
  ASSERT_TRUE(f.collector.Next());  // the final flush
  f.Advance(90s);
  auto third = f.collector.Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(Read(*third).receiver, "W1AW/P");
  EXPECT_NE(std::string(third->begin(), third->end()).find("FN44"), std::string::npos);
}

TEST(PSKFeedTest, SwitchingOff) {
  PSKFixture f;
  f.psk().Sync(true, "W1AW", "");
  EXPECT_FALSE(f.s->Snapshot().PSKOn) << "on without a grid";
  f.psk().ReportDecodes({D("CQ K1ABC FN42")});

  f.psk().Sync(true, "W1AW", "FN43");
  f.psk().ReportDecodes({D("CQ K1ABC FN42")});
  // Off within the first 90 s: nothing is sent.
  f.psk().Sync(false, "W1AW", "FN43");
  EXPECT_FALSE(f.s->Snapshot().PSKOn);
  EXPECT_FALSE(f.collector.Next(100ms));

  // Off later: one last flush, and the spots go.
  f.psk().Sync(true, "W1AW", "FN43");
  f.Advance(90s);
  ASSERT_TRUE(f.collector.Next());
  ASSERT_TRUE(Eventually([&] { return f.s->Snapshot().PSKSpots != nullptr; }, 10s));
  f.psk().ReportDecodes({D("CQ K3GHI FN42")});
  f.psk().Sync(false, "W1AW", "FN43");
  auto last = f.collector.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(Read(*last).calls, std::vector<std::string>{"K3GHI"});
  EXPECT_FALSE(f.s->Snapshot().PSKSpots);
  // Decodes after the stop reach no one.
  f.psk().ReportDecodes({D("CQ K4JKL FN42")});
  EXPECT_FALSE(f.collector.Next(100ms));
}

TEST(PSKFeedTest, NoDialFrequencyNoReports) {
  PSKFixture f;
  SessionTestPeer(*f.s).Locked([](State& st) { st.FreqHz = 0; });
  f.psk().Sync(true, "W1AW", "FN43");
  f.psk().ReportDecodes({D("CQ K1ABC FN42")});
  f.Advance(90s);
  auto msg = f.collector.Next();
  ASSERT_TRUE(msg);  // templates only
  EXPECT_TRUE(Read(*msg).calls.empty());
}

// --- Decode sharing ------------------------------------------------------------------------

TEST(CollectShared, SelectsAndConverts) {
  struct Case {
    const char* name;
    FT8Decode d;
    std::optional<SharedDecode> want;
  } cases[] = {
      {"CQ with a grid", D("CQ W1AW FN31", 14074000, -12),
       SharedDecode{"W1AW", "FN31", "20m", "FT8", -12}},
      {"closing word is no grid", D("K1ABC W1AW RR73", 14074000),
       SharedDecode{"W1AW", "", "20m", "FT8", -12}},
      {"report is no grid", D("K1ABC W1AW -05", 7074000),
       SharedDecode{"W1AW", "", "40m", "FT8", -12}},
      {"lower-case grid not taken", D("cq w1aw fn31", 14074000), std::nullopt},
      {"out of every band", D("CQ W1AW FN31", 12000000), std::nullopt},
      {"no radio frequency", D("CQ W1AW FN31", 0), std::nullopt},
      {"our own transmission", D("CQ W1AW FN31", 14074000, -12, true), std::nullopt},
      {"free text", D("TNX BOB 73", 14074000), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = CollectShared({c.d}, "FT8");
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], *c.want) << c.name;
  }
  // The same station in several slots is shared each time.
  EXPECT_EQ(CollectShared({D("CQ W1AW FN31"), D("CQ W1AW FN31")}, "FT4").size(), 2u);
  EXPECT_EQ(CollectShared({D("CQ W1AW FN31")}, "FT4")[0].Mode, "FT4");
}

TEST(SharingBase, OnlyHTTPSIsTaken) {
  EXPECT_EQ(SharingBase("", "https://built.in").value(), "https://built.in");
  EXPECT_EQ(SharingBase("https://mine.example", "https://built.in").value(),
            "https://mine.example");
  for (const char* bad : {"http://192.168.1.1", "file:///etc/passwd", "ftp://x", "HTTP://x",
                          "192.168.1.1", "gopher://127.0.0.1:25/"}) {
    EXPECT_FALSE(SharingBase(bad, "https://built.in")) << bad;
  }
}

struct SharingFixture {
  FakeClock clock;
  TestLog log;
  health::Registry registry{clock};
  std::atomic<int> status{200};
  // 0: no answer at all.
  TestServer service{[this](const ServedRequest&) {
    Reply r{status.load(), {}, "{}"};
    r.stall = r.status == 0;
    return r;
  }};
  std::unique_ptr<Session> s;

  explicit SharingFixture(Duration limit = 20s) {
    Config c;
    c.Clock = &clock;
    c.Logger = log.logger;
    c.Reporter = true;
    c.MyCall = "W1AW";
    c.MyGrid = "fn31ab";
    c.Reporting.Clock = &clock;
    c.Reporting.SharingBase = service.URL("");
    c.Reporting.SharingLimit = limit;
    c.Reporting.Health = &registry;
    s = NewSession(nullptr, c);
  }
  DecodeSharing& sharing() { return SessionTestPeer(*s).Sharing(); }
  std::optional<health::Status> Health() const {
    for (const auto& h : registry.Snapshot()) {
      if (h.Name == "Quillmoor Reporter") return h;
    }
    return std::nullopt;
  }
  void Set(const std::function<void(Config&, State&)>& fn) {
    SessionTestPeer(*s).LockedConfig([&](State& st, Config& c) { fn(c, st); });
  }
};

TEST(DecodeSharingTest, UploadsTheQueueAsOneDocument) {
  SharingFixture f;
  f.sharing().Feed({D("CQ W1AW FN31", 14074000, -12), D("K1ABC K2DEF RR73", 7074000, 3)});
  f.sharing().Feed({D("CQ K3GHI", 14074000, -1)});
  EXPECT_EQ(f.sharing().Queued(), 3u);
  f.sharing().Upload();
  EXPECT_EQ(f.sharing().Queued(), 0u);
  auto reqs = f.service.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/report");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The own grid, typed in lower case with six characters, goes as its first four in capitals.
  EXPECT_EQ(
      reqs[0].body,
      R"({"decodes":[{"call":"W1AW","grid":"FN31","band":"20m","mode":"FT8","snr":-12},)"
      R"({"call":"K2DEF","band":"40m","mode":"FT8","snr":3},)"
      R"({"call":"K3GHI","band":"20m","mode":"FT8","snr":-1}],"grid":"FN31","receiver":"W1AW"})");
  ASSERT_TRUE(f.Health());
  EXPECT_TRUE(f.Health()->OK);
  EXPECT_EQ(f.Health()->Detail, "3 decodes shared");

  // An empty queue posts nothing.
  f.sharing().Upload();
  EXPECT_EQ(f.service.Requests().size(), 1u);
}

TEST(DecodeSharingTest, KeepsTheNewest2000) {
  SharingFixture f;
  std::vector<FT8Decode> batch;
  for (int i = 0; i < 2100; ++i) batch.push_back(D("CQ W1AW FN31", 14074000, i % 50));
  batch.back() = D("CQ K9ZZZ EN50", 14074000);
  f.sharing().Feed(batch);
  EXPECT_EQ(f.sharing().Queued(), 2000u);
  f.sharing().Upload();
  auto reqs = f.service.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto doc = json::Json::parse(reqs[0].body);
  ASSERT_EQ(doc["decodes"].size(), 2000u);
  EXPECT_EQ(doc["decodes"][0]["snr"], 100 % 50);  // the 101st decode is the oldest kept
  EXPECT_EQ(doc["decodes"][1999]["call"], "K9ZZZ");
}

TEST(DecodeSharingTest, NothingQueuedOrSentWithoutSwitchCallOrGrid) {
  struct Case {
    const char* name;
    std::function<void(Config&, State&)> change;
  } cases[] = {
      {"no grid", [](Config& c, State&) { c.MyGrid = ""; }},
      {"no call", [](Config&, State& st) { st.MyCall = ""; }},
      {"switched off", [](Config& c, State&) { c.Reporter = false; }},
  };
  for (const Case& c : cases) {
    SharingFixture f;
    f.Set(c.change);
    f.sharing().Feed({D("CQ W1AW FN31")});
    EXPECT_EQ(f.sharing().Queued(), 0u) << c.name;
    f.sharing().Upload();
    EXPECT_TRUE(f.service.Requests().empty()) << c.name;
  }
  // Switched off after queueing: the batch is dropped, not posted.
  SharingFixture f;
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.Set([](Config& c, State&) { c.Reporter = false; });
  f.sharing().Upload();
  EXPECT_TRUE(f.service.Requests().empty());
  EXPECT_EQ(f.sharing().Queued(), 0u);
}

TEST(DecodeSharingTest, AnErrorStatusIsAFailure) {
  SharingFixture f;
  f.status = 500;
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.sharing().Upload();
  ASSERT_EQ(f.service.Requests().size(), 1u);
  ASSERT_TRUE(f.Health());
  EXPECT_FALSE(f.Health()->OK);
  EXPECT_EQ(f.Health()->Detail, "reporter: the service answered 500 Internal Server Error");
  // A redirect is not followed, and not a success either.
  f.status = 302;
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.sharing().Upload();
  EXPECT_EQ(f.service.Requests().size(), 2u);
  EXPECT_EQ(f.Health()->Detail, "reporter: the service answered 302 Found");
}

TEST(DecodeSharingTest, AConfiguredAddressMustBeHTTPS) {
  SharingFixture f;
  f.Set([&](Config& c, State&) { c.ReporterURL = f.service.URL(""); });
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.sharing().Upload();
  EXPECT_TRUE(f.service.Requests().empty());
  ASSERT_TRUE(f.Health());
  EXPECT_FALSE(f.Health()->OK);
  EXPECT_EQ(f.Health()->Detail, "reporter: the service address must begin with https://");
}

TEST(DecodeSharingTest, OutageLogsTwiceAndSuccessResetsTheCount) {
  SharingFixture f(200ms);
  f.status = 0;
  auto logged = [&] {
    size_t n = 0;
    for (const auto& l : f.log.sink->Lines()) n += l.find("reporter: post failed") != l.npos;
    return n;
  };
  for (int i = 0; i < 10; ++i) {
    f.sharing().Feed({D("CQ W1AW FN31")});
    f.sharing().Upload();
    EXPECT_EQ(f.sharing().Queued(), 0u) << "a failed batch is not kept";
  }
  EXPECT_EQ(logged(), 2u);
  ASSERT_TRUE(f.Health());
  EXPECT_FALSE(f.Health()->OK);
  EXPECT_TRUE(f.Health()->Detail.starts_with("reporter: Post failed: ")) << f.Health()->Detail;

  f.status = 200;
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.sharing().Upload();
  EXPECT_TRUE(f.Health()->OK);
  f.status = 0;
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.sharing().Upload();
  EXPECT_EQ(logged(), 3u) << "the first failure after a success is logged again";
  f.service.Stop();
}

TEST(DecodeSharingTest, TheLoopPostsEveryMinute) {
  SharingFixture f;
  std::jthread loop([&](std::stop_token st) { f.sharing().Loop(st); });
  f.sharing().Feed({D("CQ W1AW FN31")});
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(59s);
  EXPECT_TRUE(f.service.Requests().empty());
  f.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return f.service.Requests().size() == 1; }, 10s));
  f.sharing().Feed({D("CQ K1ABC FN42")});
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return f.service.Requests().size() == 2; }, 10s));
  loop.request_stop();
}

}  // namespace
}  // namespace qm::state

namespace qm::state {
namespace {

TEST(ReportersHearTheFT8Station, PublishedAndWorkedDecodesReachThem) {
  PSKFixture f;
  SessionTestPeer peer(*f.s);
  std::vector<std::vector<FT8Decode>> extra;
  // Listeners set from outside come on top of the reporters.
  f.s->SetFT8DecodeListeners({[&](const std::vector<FT8Decode>& d) { extra.push_back(d); }, {}});
  peer.LockedConfig([](State& st, Config& c) {
    c.Reporter = true;
    c.MyGrid = "FN43";
    st.MyCall = "W1AW";
  });
  f.psk().Sync(true, "W1AW", "FN43");
  std::vector<FT8Decode> records = {D("CQ K1ABC FN42", 0)};
  records[0].FreqHz = 1500;
  peer.FT8Publish(records);
  EXPECT_EQ(extra.size(), 1u);
  peer.FT8SlotWork(records, f.clock.Now() + 15s);
  EXPECT_EQ(peer.Sharing().Queued(), 1u);
  f.Advance(90s);
  auto msg = f.collector.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(Read(*msg).calls, std::vector<std::string>{"K1ABC"});
  EXPECT_EQ(Read(*msg).freqs, std::vector<uint32_t>{14075500});
}

}  // namespace
}  // namespace qm::state
