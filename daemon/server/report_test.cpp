// The radio report download: a full report while the radio is connected, the partial report
// with the link's last error while it is not, and the download's headers and layout.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "server/testutil.h"
#include "testing/wait.h"
#include "transport/mock.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using qm::testing::Eventually;
using testing::Harness;
using testing::HarnessOptions;

// Runs the harness's session until the test ends.
struct Running {
  // Runs the session loop on its own thread; its result is ignored because the tests read the
  // outcome through Snapshot.
  explicit Running(state::Session& s) : session(s) {
    task = std::jthread([this](std::stop_token stop) { session.Run(stop).IgnoreError(); });
  }
  // Stops and joins the loop; each test declares its Running after its Harness, so the loop ends
  // before the session is destroyed.
  ~Running() {
    task.request_stop();
    task.join();
  }
  state::Session& session;
  std::jthread task;
};

json::OrderedJson Parsed(const Response& w) {
  // Without exceptions a bad body gives a discarded value, which the is_object assertions then
  // catch.
  return json::OrderedJson::parse(w.body, nullptr, /*allow_exceptions=*/false);
}

TEST(RadioReportEndpoint, PartialReportWhileNotConnected) {
  // The partial report is expected to look the same whether or not a store holds a radio
  // configuration.
  for (bool withStore : {false, true}) {
    SCOPED_TRACE(withStore ? "with a store" : "without a store");
    HarnessOptions o;
    o.with_store = withStore;
    o.configure_session = [](state::Config& c) {
      // Every dial fails naming the missing port, so the session records a link error and never
      // connects.
      c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
        return Fail("serial: open /dev/ttyUSB7: no such file or directory");
      };
    };
    Harness h(o);
    if (withStore) {
      store::RadioConfig rc;
      rc.Transport = "serial";
      rc.SerialPort = "/dev/ttyUSB7";
      // Saved before the session starts running, so the configuration is stored when the report
      // later loads it.
      ASSERT_TRUE(h.db->SaveConfig(rc).has_value());
    }
    Running run(*h.session);
    // Waits up to ten seconds for a failed dial to show; asking earlier could catch the session
    // before any attempt.
    ASSERT_TRUE(Eventually([&] { return !h.session->Snapshot().LinkError.empty(); }, 10s));

    Response w = h.Do("GET", "/api/radio-report");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.header.Get("Content-Disposition"),
              "attachment; filename=\"quillmoor-radio-report-partial.json\"");
    // Indented by two spaces, ending in a line end.
    EXPECT_TRUE(w.body.starts_with("{\n  \"generatedAt\": \"")) << w.body;
    EXPECT_TRUE(w.body.ends_with("}\n"));
    json::OrderedJson j = Parsed(w);
    ASSERT_TRUE(j.is_object()) << w.body;
    std::vector<std::string> keys;
    // Key order is checked as well, since OrderedJson keeps keys in the order the report wrote
    // them.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "partial", "whatFailed", "linkError",
                                              "note"}));
    EXPECT_EQ(j["partial"], true);
    EXPECT_EQ(j["whatFailed"], "the full session did not form");
    EXPECT_NE(j["linkError"].get<std::string>().find("/dev/ttyUSB7"), std::string::npos)
        << j["linkError"];
    EXPECT_EQ(j["note"], "no network radio is configured, so there was no handshake to record");
  }
}

TEST(RadioReportEndpoint, FullReportOfTheSimulatedRadio) {
  HarnessOptions o;
  o.configure_session = [](state::Config& c) {
    c.Kind = "mock";
    c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
      return std::shared_ptr<transport::Transport>(transport::NewMockWith({}));
    };
  };
  Harness h(o);
  Running run(*h.session);
  // A full report is only built while connected, so the test waits for the mock link to come up.
  ASSERT_TRUE(Eventually([&] { return h.session->Snapshot().Connected; }, 10s));

  Response w = h.Do("GET", "/api/radio-report");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.header.Get("Content-Disposition"),
            "attachment; filename=\"quillmoor-radio-report.json\"");
  EXPECT_TRUE(w.body.ends_with("}\n"));
  json::OrderedJson j = Parsed(w);
  ASSERT_TRUE(j.is_object()) << w.body;
  EXPECT_EQ(j["transport"], "mock");
  EXPECT_EQ(j["model"], "IC-7300 MK2");
  EXPECT_EQ(j["civAddr"], "0xB6");
  EXPECT_EQ(j["protocol"], "civ");
  ASSERT_EQ(j["probes"].size(), 42u);
  EXPECT_EQ(j["probes"][0]["sent"], "fe fe b6 e0 03 fd");
  EXPECT_FALSE(j.contains("addressScan"));
  EXPECT_FALSE(j.contains("diagnosis"));
  EXPECT_FALSE(j.contains("radio"));

  // Only GET downloads the report.
  EXPECT_EQ(h.Do("POST", "/api/radio-report", "{}").status, 405);
}

}  // namespace
}  // namespace qm::server
