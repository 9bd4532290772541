// The partial report: the note for a radio that is not a network radio, and the one login to
// a network radio that records its capabilities or why the login failed.
#include "report/partial.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "icom/fakeradio.h"

namespace qm::report {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Keys(const json::OrderedJson& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(PartialReport, NoNetworkRadioGivesTheNote) {
  struct Case {
    const char* name;
    std::string transport;
    std::string host;
  } cases[] = {
      {"serial", "serial", "192.0.2.1"},
      {"simulated", "mock", ""},
      {"not set up", "", ""},
      {"network radio without a host", "lan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::RadioConfig rc;
    rc.Transport = c.transport;
    rc.LANHost = c.host;
    FakeClock clock;
    PartialOptions o;
    o.Clock = &clock;
    json::OrderedJson j = Partial(rc, "serial: open /dev/ttyUSB0: permission denied", o);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"generatedAt", "partial", "whatFailed",
                                                 "linkError", "note"}));
    EXPECT_EQ(j["generatedAt"], text::FormatRFC3339Nano(clock.Now()));
    EXPECT_EQ(j["partial"], true);
    EXPECT_EQ(j["whatFailed"], "the full session did not form");
    EXPECT_EQ(j["linkError"], "serial: open /dev/ttyUSB0: permission denied");
    EXPECT_EQ(j["note"], "no network radio is configured, so there was no handshake to record");
  }
}

store::RadioConfig LANConfig(const icom::testing::FakeRadio& radio, std::string pass) {
  store::RadioConfig rc;
  rc.Transport = "lan";
  rc.LANHost = radio.host();
  rc.LANUser = "user";
  rc.LANPass = std::move(pass);
  return rc;
}

TEST(PartialReport, NetworkRadioCapabilitiesAfterOneLogin) {
  icom::testing::FakeRadio radio;
  PartialOptions o;
  o.Env = icom::testing::QuickEnv(radio, 2s, 5ms);
  o.LoginTimeout = 5s;
  json::OrderedJson j = Partial(LANConfig(radio, "secret"), "icom: civ stream: no answer", o);
  ASSERT_TRUE(j.contains("radios")) << j.dump();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"generatedAt", "partial", "whatFailed", "linkError",
                                               "connectionType", "radios"}));
  EXPECT_EQ(j["whatFailed"], "login succeeded but the full session did not form");
  EXPECT_EQ(j["linkError"], "icom: civ stream: no answer");
  EXPECT_EQ(j["connectionType"], "FTTH");
  ASSERT_EQ(j["radios"].size(), 1u);
  const auto& r = j["radios"][0];
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"name", "civAddr", "commonCap", "usesMAC",
                                               "rxSampleBits", "txSampleBits", "raw"}));
  EXPECT_EQ(r["name"], "IC-705");
  EXPECT_EQ(r["civAddr"], "0xA4");
  EXPECT_TRUE(std::regex_match(r["commonCap"].get<std::string>(), std::regex("0x[0-9A-F]{4}")))
      << r["commonCap"];
  EXPECT_TRUE(r["usesMAC"].is_boolean());
  EXPECT_TRUE(r["rxSampleBits"].is_number());
  // The record's 102 bytes as spaced lower-case hex.
  EXPECT_TRUE(
      std::regex_match(r["raw"].get<std::string>(), std::regex("[0-9a-f]{2}( [0-9a-f]{2}){101}")));
  // The password never shows.
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
}

TEST(PartialReport, FailedLoginIsRecorded) {
  {
    icom::testing::FakeRadio radio;
    PartialOptions o;
    o.Env = icom::testing::QuickEnv(radio, 2s, 5ms);
    o.LoginTimeout = 5s;
    json::OrderedJson j = Partial(LANConfig(radio, "wrong"), "icom: login refused", o);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"generatedAt", "partial", "whatFailed",
                                                 "linkError", "loginError"}));
    EXPECT_EQ(j["whatFailed"], "the full session did not form");
    EXPECT_FALSE(j["loginError"].get<std::string>().empty());
    EXPECT_EQ(j.dump().find("wrong"), std::string::npos);
  }
  {
    // A radio that is switched off: the login times out.
    icom::testing::FakeRadioOptions off;
    off.answerControl = false;
    icom::testing::FakeRadio radio(off);
    PartialOptions o;
    o.Env = icom::testing::QuickEnv(radio, 2s, 5ms);
    o.LoginTimeout = 300ms;
    json::OrderedJson j = Partial(LANConfig(radio, "secret"), "", o);
    ASSERT_TRUE(j.contains("loginError")) << j.dump();
    EXPECT_FALSE(j.contains("radios"));
  }
}

}  // namespace
}  // namespace qm::report
