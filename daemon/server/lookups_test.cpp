// The callbook, POTA and decode-sharing endpoints against loopback stand-ins for the services.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_test_server.h"
#include "base/json.h"
#include "base/text.h"
#include "pota/spotcache.h"
#include "server/testutil.h"
#include "testing/net.h"
#include "testing/wait.h"
#include "transport/mock.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using testing::Harness;
using testing::HarnessOptions;

json::Json Body(const Response& w) { return json::Json::parse(w.body, nullptr, false); }

void SaveConfig(Harness& h, const std::function<void(store::RadioConfig&)>& change) {
  store::RadioConfig rc = store::DefaultConfig();
  change(rc);
  ASSERT_TRUE(h.db->SaveConfig(rc));
}

// --- Callbook ------------------------------------------------------------------------------

std::string QRZAnswer(const ServedRequest& r) {
  if (r.target.find("username=") != std::string::npos) {
    if (r.target.find("password=right") == std::string::npos) {
      return "<QRZDatabase><Session><Error>Username/password incorrect</Error></Session>"
             "</QRZDatabase>";
    }
    return "<QRZDatabase><Session><Key>abc</Key></Session></QRZDatabase>";
  }
  if (r.target.find("callsign=ZZ9ZZZ") != std::string::npos) {
    return "<QRZDatabase><Session><Error>Not found: ZZ9ZZZ</Error></Session></QRZDatabase>";
  }
  return "<QRZDatabase><Callsign><call>W1AW</call><fname>Hiram</fname><name>Maxim</name>"
         "<state>CT</state><country>United States</country><grid>FN31pr</grid></Callsign>"
         "</QRZDatabase>";
}

TEST(LookupEndpoint, AnswersAndFailures) {
  TestServer qrz([](const ServedRequest& r) { return Reply{200, {}, QRZAnswer(r)}; });
  Harness h(HarnessOptions{.configure = [&](Options& o) { o.Services.QRZ = qrz.URL("/x/"); }});

  EXPECT_EQ(h.Do("GET", "/api/lookup?call=%20").status, 400);
  EXPECT_EQ(Body(h.Do("GET", "/api/lookup"))["error"], "which callsign?");
  Response none = h.Do("GET", "/api/lookup?call=w1aw");
  EXPECT_EQ(none.status, 501);
  EXPECT_TRUE(qrz.Requests().empty());

  SaveConfig(h, [](store::RadioConfig& rc) {
    rc.QRZUser = "me";
    rc.QRZPass = "right";
  });
  Response ok = h.Do("GET", "/api/lookup?call=+w1aw+");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"call":"W1AW","name":"Hiram Maxim","state":"CT","country":"United States",)"
            R"("grid":"FN31pr"})"
            "\n");
  // From the cache the second time.
  const size_t asked = qrz.Requests().size();
  EXPECT_EQ(h.Do("GET", "/api/lookup?call=W1AW").status, 200);
  EXPECT_EQ(qrz.Requests().size(), asked);

  Response missing = h.Do("GET", "/api/lookup?call=zz9zzz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Body(missing)["error"], "qrz: ZZ9ZZZ is not in the callbook");

  // A new password: a new client, whose cache is empty and whose login now fails. That is the
  // service refusing, not a missing callsign.
  SaveConfig(h, [](store::RadioConfig& rc) {
    rc.QRZUser = "me";
    rc.QRZPass = "wrong";
  });
  Response refused = h.Do("GET", "/api/lookup?call=W1AW");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(Body(refused)["error"], "qrz: Username/password incorrect");
  EXPECT_GT(qrz.Requests().size(), asked);
}

TEST(LookupEndpoint, UnreachableCallbookIs502WithoutTheAddress) {
  const std::string base = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) + "/";
  Harness h(HarnessOptions{.configure = [&](Options& o) { o.Services.QRZ = base; }});
  SaveConfig(h, [](store::RadioConfig& rc) {
    rc.QRZUser = "me";
    rc.QRZPass = "hunter2";
  });
  Response w = h.Do("GET", "/api/lookup?call=W1AW");
  EXPECT_EQ(w.status, 502);
  const std::string err = Body(w)["error"];
  EXPECT_TRUE(err.starts_with("qrz: Get failed: ")) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
}

// --- POTA ----------------------------------------------------------------------------------

TEST(POTASpotsEndpoint, ServesTheCachedList) {
  FakeClock clock;
  std::atomic<int> status{500};
  TestServer pota([&](const ServedRequest&) {
    return Reply{status.load(),
                 {},
                 R"([{"activator":"k1abc","frequency":"14074.5","mode":"FT8",)"
                 R"("reference":"US-0001","name":"Acadia","locationDesc":"US-ME",)"
                 R"("comments":"","spotTime":"2024-01-01T00:00:00"}])"};
  });
  auto cache = std::make_shared<pota::SpotCache>(
      [url = pota.URL("")] { return pota::FetchSpots(url); }, clock);
  Harness h(HarnessOptions{.configure = [&](Options& o) { o.Services.POTASpots = cache; }});

  Response first = h.Do("GET", "/api/pota/spots");
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(Body(first)["error"], "pota: spot feed answered 500 Internal Server Error");

  status = 200;
  Response ok = h.Do("GET", "/api/pota/spots");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"spots":[{"activator":"K1ABC","reference":"US-0001","park":"Acadia",)"
            R"("location":"US-ME","mode":"FT8","freqHz":14074500,"at":"2024-01-01T00:00:00"}]})"
            "\n");
  status = 500;
  clock.Advance(61s);
  Response stale = h.Do("GET", "/api/pota/spots");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, ok.body);
  EXPECT_EQ(pota.Requests().size(), 3u);
}

struct RadioHarness {
  TestServer pota{[this](const ServedRequest&) { return Reply{status.load(), {}, answer}; }};
  std::atomic<int> status{200};
  std::string answer = "{}";
  Harness h{HarnessOptions{
      .configure = [this](Options& o) { o.Services.POTA = pota.URL(""); },
      .configure_session =
          [](state::Config& c) {
            c.Kind = "mock";
            c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
              return std::shared_ptr<transport::Transport>(transport::NewMockWith({}));
            };
          }}};
  std::jthread runner{[this](std::stop_token stop) { h.session->Run(stop).IgnoreError(); }};

  bool Ready() {
    return qm::testing::Eventually(
        [&] {
          state::State st = h.session->Snapshot();
          return st.Connected && st.FreqHz != 0 && st.Mode != "unknown";
        },
        10s);
  }
  bool SetMode(const std::string& mode) {
    if (!h.session->SetMode(mode, 0)) return false;
    return qm::testing::Eventually([&] { return h.session->Snapshot().Mode == mode; }, 10s);
  }
};

TEST(POTASelfSpot, PostsTheRadioFrequencyAndMode) {
  RadioHarness r;
  ASSERT_TRUE(r.Ready());
  struct Case {
    std::string mode;
    std::string posted;
  } cases[] = {{"LSB", "SSB"}, {"USB", "SSB"}, {"CW", "CW"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(r.SetMode(c.mode)) << c.mode;
    Response w = r.h.Do("POST", "/api/pota/spot", R"({"reference":"US-0001","comments":"cq"})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    auto body = json::Json::parse(r.pota.Requests().back().body);
    EXPECT_EQ(body["mode"], c.posted) << c.mode;
    EXPECT_EQ(body["activator"], "N0CALL");
    EXPECT_EQ(body["spotter"], "N0CALL");
    EXPECT_EQ(body["reference"], "US-0001");
    EXPECT_EQ(body["comments"], "cq");
    const uint64_t hz = r.h.session->Snapshot().FreqHz;
    EXPECT_EQ(body["frequency"], fmt::format("{:.1f}", static_cast<double>(hz) / 1000));
  }
  EXPECT_TRUE(r.h.logs->Contains("POTA self-spot"));

  r.status = 400;
  r.answer = "unknown park";
  Response rejected = r.h.Do("POST", "/api/pota/spot", R"({"reference":"XX-9"})");
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(Body(rejected)["error"], "pota: spot rejected: 400 Bad Request unknown park");
}

TEST(POTASelfSpot, RefusesWhatCannotBeSpotted) {
  TestServer pota([](const ServedRequest&) { return Reply{200, {}, "{}"}; });
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string myCall;
    int status;
    std::string error;
  } cases[] = {
      {"wrong method", "GET", "", "N0CALL", 405, "method not allowed"},
      {"not JSON", "POST", "{", "N0CALL", 400, "which park reference?"},
      {"no reference", "POST", R"({"comments":"x"})", "N0CALL", 400, "which park reference?"},
      {"reference not text", "POST", R"({"reference":5})", "N0CALL", 400, "which park reference?"},
      {"too long", "POST", R"({"reference":"US-1","comments":")" + std::string(9000, 'x') + "\"}",
       "N0CALL", 400, "which park reference?"},
      {"no call", "POST", R"({"reference":"US-1"})", "", 400,
       "set your callsign in Settings first"},
      // The session never ran: no frequency.
      {"no radio", "POST", R"({"reference":"US-1"})", "N0CALL", 400,
       "no frequency to spot; is the radio connected?"},
  };
  for (const Case& c : cases) {
    Harness h(
        HarnessOptions{.configure = [&](Options& o) { o.Services.POTA = pota.URL(""); },
                       .configure_session = [&](state::Config& sc) { sc.MyCall = c.myCall; }});
    Response w = h.Do(c.method, "/api/pota/spot", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(Body(w)["error"], c.error) << c.name;
  }
  EXPECT_TRUE(pota.Requests().empty());
}

// --- Decode-sharing relay --------------------------------------------------------------------

struct ReporterHarness {
  std::atomic<int> status{200};
  std::string answer = R"({"b":[1,2.5,"<b>&"],"a":{"z":1e2,"y":null}})";
  TestServer service{[this](const ServedRequest&) { return Reply{status.load(), {}, answer}; }};
  Harness h{
      HarnessOptions{.configure = [this](Options& o) { o.Services.Reporter = service.URL(""); }}};
  ReporterHarness() {
    SaveConfig(h, [](store::RadioConfig& rc) {
      rc.Reporter = true;
      rc.MyCall = "W1AW/P";
    });
  }
};

TEST(ReporterRelay, PassesTheServiceJSONOn) {
  ReporterHarness r;
  Response w = r.h.Do("GET", "/api/reporter/heard");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"a":{"y":null,"z":100},"b":[1,2.5,"\u003cb\u003e\u0026"]})"
                    "\n");
  EXPECT_EQ(r.service.Requests().at(0).target, "/heard.json?call=W1AW%2FP");

  // The service's status is not looked at; its JSON is what counts.
  r.status = 404;
  r.answer = "[]";
  Response map = r.h.Do("GET", "/api/reporter/map");
  EXPECT_EQ(map.status, 200);
  EXPECT_EQ(map.body, "[]\n");
  EXPECT_EQ(r.service.Requests().at(1).target, "/map.json");
}

TEST(ReporterRelay, TheBrowserNamesOnlyACall) {
  ReporterHarness r;
  // Whatever the call holds stays one query value on the service's own path.
  ASSERT_EQ(r.h.Do("GET", "/api/reporter/heard?call=K1ABC%26x%3D1%23/../../admin").status, 200);
  EXPECT_EQ(r.service.Requests().at(0).target,
            "/heard.json?call=K1ABC%26x%3D1%23%2F..%2F..%2Fadmin");
  ASSERT_EQ(r.h.Do("GET", "/api/reporter/heard?call=http://10.0.0.1/").status, 200);
  EXPECT_EQ(r.service.Requests().at(1).target, "/heard.json?call=http%3A%2F%2F10.0.0.1%2F");
}

TEST(ReporterRelay, Failures) {
  {
    ReporterHarness r;
    r.answer = "<html>oops</html>";
    Response w = r.h.Do("GET", "/api/reporter/map");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(Body(w)["error"], "unreadable reply from the reporter");
  }
  {
    // A redirect is not followed: its empty body is what gets judged.
    TestServer inside([](const ServedRequest&) { return Reply{200, {}, R"({"secret":1})"}; });
    TestServer redirector([&](const ServedRequest&) {
      return Reply{302, {{"Location", inside.URL("/")}}, ""};
    });
    Harness h(
        HarnessOptions{.configure = [&](Options& o) { o.Services.Reporter = redirector.URL(""); }});
    SaveConfig(h, [](store::RadioConfig& rc) { rc.Reporter = true; });
    Response w = h.Do("GET", "/api/reporter/map");
    EXPECT_EQ(w.status, 502);
    EXPECT_TRUE(inside.Requests().empty());
  }
  {
    ReporterHarness r;
    SaveConfig(r.h, [](store::RadioConfig& rc) { rc.Reporter = false; });
    Response w = r.h.Do("GET", "/api/reporter/heard");
    EXPECT_EQ(w.status, 501);
    EXPECT_EQ(Body(w)["error"], "the Quillmoor Reporter is off; turn it on in Settings");
    EXPECT_TRUE(r.service.Requests().empty());
  }
  {
    // A configured address that is not HTTPS is never reached.
    ReporterHarness r;
    TestServer lan([](const ServedRequest&) { return Reply{200, {}, "{}"}; });
    SaveConfig(r.h, [&](store::RadioConfig& rc) {
      rc.Reporter = true;
      rc.ReporterURL = lan.URL("");
    });
    Response w = r.h.Do("GET", "/api/reporter/heard");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(Body(w)["error"], "reporter: the service address must begin with https://");
    EXPECT_TRUE(lan.Requests().empty());
  }
  {
    const std::string base = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort());
    Harness h(HarnessOptions{.configure = [&](Options& o) { o.Services.Reporter = base; }});
    SaveConfig(h, [](store::RadioConfig& rc) { rc.Reporter = true; });
    Response w = h.Do("GET", "/api/reporter/heard");
    EXPECT_EQ(w.status, 502);
    EXPECT_TRUE(std::string(Body(w)["error"]).starts_with("reporter: Get failed: "));
  }
  {
    Harness h(HarnessOptions{.with_store = false});
    Response w = h.Do("GET", "/api/reporter/map");
    EXPECT_EQ(w.status, 501);
    EXPECT_EQ(Body(w)["error"], "no configuration stored");
  }
}

}  // namespace
}  // namespace qm::server
