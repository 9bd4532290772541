#include "host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/log.h"
#include "instance.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

// A fake environment: any name not in the map reads as the empty string, the same as an unset
// variable. The lambda captures the map by move, so it keeps its own copy after the caller's map
// is gone.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Each test gets its own sink at debug level, so messages of every level are kept and Contains
// checks only that test's output.
struct Logs {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{{sink}, log::Level::kDebug};
};

// A parse that asks to exit (help or a bad flag) fails the test and prints its message, but the
// options are still returned so the test can go on.
Options Parse(std::vector<std::string> args) {
  ParseResult r = ParseOptions(args);
  EXPECT_FALSE(r.exit_status.has_value()) << r.message;
  return r.options;
}

TEST(OpenStore, DefaultPathAndRunningWithout) {
  testing::TempDir tmp;
  Logs logs;
  // The default file in the application folder of the configuration directory.
  auto st = OpenStore("", logs.logger, EnvOf({{"XDG_CONFIG_HOME", tmp.path().string()}}));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_NE(*st, nullptr);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "quillmoor" / "quillmoor.db"));
  EXPECT_TRUE(logs.sink->Contains("settings database"));

  // No configuration directory at all: no store, no error.
  Logs none;
  auto without = OpenStore("", none.logger, EnvOf({}));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, nullptr);
  EXPECT_TRUE(none.sink->Contains("no user config directory; running without saved presets"));

  // A configuration directory whose folder cannot be made: no store either.
  std::string file = tmp.File("plain-file");
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  Logs blocked;
  auto cannot = OpenStore("", blocked.logger, EnvOf({{"XDG_CONFIG_HOME", file}}));
  ASSERT_TRUE(cannot.has_value());
  EXPECT_EQ(*cannot, nullptr);
  EXPECT_TRUE(blocked.sink->Contains(
      "could not create the config directory; running without saved presets"));

  // A database that cannot be opened is an error.
  auto bad = OpenStore(tmp.File("no/such/dir/") + "/", logs.logger, EnvOf({}));
  EXPECT_FALSE(bad.has_value());
}

TEST(SessionConfig, CIVAddressThroughTheHost) {
  struct Case {
    std::vector<std::string> args;
    uint8_t stored;
    uint8_t want;
  };
  // A stored 0 counts as unset and gives the default 0xB6. The flag is read as hexadecimal when it
  // has a 0x prefix or a hex letter, and as decimal otherwise, so "94" gives 94 (0x5E), not 0x94.
  // When the flag is given, it wins over the stored address.
  const Case cases[] = {
      {{"-mock"}, 0, 0xB6},     // nothing anywhere: the IC-7300 MK2 default
      {{"-mock"}, 0x94, 0x94},  // the stored address stands
      {{"-mock", "-civ-addr", "b6"}, 0x94, 0xB6},
      {{"-mock", "-civ-addr", "0x88"}, 0x94, 0x88},
      {{"-mock", "-civ-addr", "94"}, 0, 94},  // decimal without letters
      {{"-mock", "-civ-addr", "0xB6"}, 0x70, 0xB6},
  };
  Logs logs;
  for (const Case& c : cases) {
    // A fresh in-memory store for each case, so one case's saved address cannot carry into the
    // next.
    auto db = store::Open(":memory:");
    ASSERT_TRUE(db.has_value());
    store::RadioConfig rc = store::DefaultConfig();
    rc.CIVAddr = c.stored;
    ASSERT_TRUE((*db)->SaveConfig(rc));
    Options opts = Parse(c.args);
    store::RadioConfig in_hand =
        ConfigInHand(db->get(), FlagOverridesFrom(opts), logs.logger, EnvOf({}));
    // No dial is passed: these cases read only the fields SessionConfig copies and never connect.
    state::Config sc = SessionConfig(in_hand, opts, db->get(), nullptr, logs.logger);
    EXPECT_EQ(sc.RadioAddr, c.want) << c.args.back();
    EXPECT_EQ(sc.Kind, "mock");
    EXPECT_TRUE(sc.Configured);
  }
}

TEST(SessionConfig, FieldsFromTheConfigurationInHand) {
  Logs logs;
  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "serial";
  rc.SerialPort = "/dev/ttyUSB0";
  rc.Baud = 19200;
  rc.AllowTX = true;
  rc.AudioOutDevice = "System default output";
  rc.MyCall = "K1ABC";
  rc.MyGrid = "FN42";
  rc.CATProtocol = "kenwood";
  Options opts = Parse({});
  state::Config sc = SessionConfig(rc, opts, nullptr, nullptr, logs.logger);
  EXPECT_EQ(sc.Kind, "serial");
  EXPECT_EQ(sc.Baud, 19200);
  EXPECT_EQ(sc.Protocol, "kenwood");
  // TXAudio is on here because transmit is allowed and an output device is named; clearing the
  // device or passing -no-tx turns it off.
  EXPECT_TRUE(sc.TXAudio);
  EXPECT_TRUE(sc.AllowTX);
  EXPECT_FALSE(sc.ForceNoTX);
  EXPECT_EQ(sc.MyCall, "K1ABC");

  Options no_tx = Parse({"-no-tx"});
  state::Config hard = SessionConfig(rc, no_tx, nullptr, nullptr, logs.logger);
  EXPECT_FALSE(hard.TXAudio);
  EXPECT_TRUE(hard.ForceNoTX);

  rc.AudioOutDevice.clear();
  EXPECT_FALSE(SessionConfig(rc, opts, nullptr, nullptr, logs.logger).TXAudio);
  // An unknown transport falls back to the serial kind but leaves the session not configured.
  rc.Transport = "something else";
  EXPECT_EQ(SessionConfig(rc, opts, nullptr, nullptr, logs.logger).Kind, "serial");
  EXPECT_FALSE(SessionConfig(rc, opts, nullptr, nullptr, logs.logger).Configured);
}

TEST(MockServices, EveryServiceUnderOneLoopbackServer) {
  // The trailing slash on the base is dropped, so the joined paths have no doubled slash. The
  // collector gets only host and port, since it is reached over UDP.
  auto m = MockServicesAt("http://127.0.0.1:4567/");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->QRZ, "http://127.0.0.1:4567/qrz/xml/current/");
  EXPECT_EQ(m->POTA, "http://127.0.0.1:4567/pota");
  EXPECT_EQ(m->Reporter, "http://127.0.0.1:4567/reporter");
  EXPECT_EQ(m->PSKQuery, "http://127.0.0.1:4567/psk");
  EXPECT_EQ(m->PSKCollector, "127.0.0.1:4567");
  EXPECT_TRUE(MockServicesAt("http://[::1]:80").has_value());
  EXPECT_TRUE(MockServicesAt("http://localhost:80").has_value());

  // The callbook password goes along: nothing but this machine, and nothing but a port.
  for (std::string_view bad :
       {"https://127.0.0.1:4567", "http://10.0.0.1:4567", "http://example.com:80",
        "http://127.0.0.1", "http://127.0.0.1:80/path", "127.0.0.1:4567", "http://127.0.0.1:x"}) {
    auto r = MockServicesAt(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("-mock-services"), std::string::npos) << bad;
  }
}

TEST(MockServices, TheSessionReportsAndAsksThere) {
  Logs logs;
  store::RadioConfig rc = store::DefaultConfig();
  state::Config plain = SessionConfig(rc, Parse({}), nullptr, nullptr, logs.logger);
  // Without the hook the reporting bases stay empty and the first-query delay stays zero.
  EXPECT_EQ(plain.Reporting.PSKQueryBase, "");
  EXPECT_EQ(plain.Reporting.SharingBase, "");
  EXPECT_EQ(plain.Reporting.PSKFirstQuery, Duration::zero());

  state::Config sc = SessionConfig(rc, Parse({"-mock-services", "http://127.0.0.1:4567"}), nullptr,
                                   nullptr, logs.logger);
  EXPECT_EQ(sc.Reporting.PSKQueryBase, "http://127.0.0.1:4567/psk");
  EXPECT_EQ(sc.Reporting.PSKCollector, "127.0.0.1:4567");
  EXPECT_EQ(sc.Reporting.SharingBase, "http://127.0.0.1:4567/reporter");
  EXPECT_EQ(sc.Reporting.PSKFirstQuery, kMockPSKFirstQuery);
}

TEST(ConfigInHand, UnreadableStoredConfigurationStartsFromDefaults) {
  Logs logs;
  auto db = store::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  // Stored text that is not valid JSON is a read failure.
  ASSERT_TRUE((*db)->SetSetting("radio.config", "{not json"));
  store::RadioConfig rc =
      ConfigInHand(db->get(), FlagOverridesFrom(Parse({"-call", "W1AW"})), logs.logger, EnvOf({}));
  EXPECT_TRUE(logs.sink->Contains("stored configuration is unreadable, starting from defaults"));
  // The baud rate and model are the DefaultConfig values, and the -call flag is still applied over
  // them.
  EXPECT_EQ(rc.Baud, 115200);
  EXPECT_EQ(rc.Model, "IC-7300 MK2");
  EXPECT_EQ(rc.MyCall, "W1AW");
}

// The dial reads the store at every call and lays the options over what it finds.
TEST(Dial, RereadsTheStoreWithTheOptionsOnTop) {
  auto db = store::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  std::vector<store::RadioConfig> opened;
  std::vector<bool> stopped;  // whether each opening was handed a raised stop
  // The opener records each configuration and whether its stop was already raised, then always
  // fails, so no real link is opened.
  LinkOpener open = [&](const store::RadioConfig& c,
                        std::stop_token stop) -> Result<std::shared_ptr<transport::Transport>> {
    opened.push_back(c);
    stopped.push_back(stop.stop_requested());
    return Fail("fake link: not opened");
  };
  Options opts = Parse({"-baud", "9600", "-call", "N0CALL"});
  store::RadioConfig in_hand = store::DefaultConfig();
  auto dial = NewDial(in_hand, db->get(), FlagOverridesFrom(opts), open,
                      EnvOf({{"QUILLMOOR_LAN_USER", "envuser"}}));

  // Nothing stored: not configured, and the link is never opened.
  auto first = dial({});
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), state::ErrNotConfigured));
  EXPECT_TRUE(opened.empty());

  // The browser saves a radio; the next dial uses it, with -baud and -call on top.
  store::RadioConfig saved = store::DefaultConfig();
  saved.Transport = "serial";
  saved.SerialPort = "/dev/ttyUSB1";
  saved.Baud = 19200;
  saved.MyCall = "K1ABC";
  ASSERT_TRUE((*db)->SaveConfig(saved));
  auto second = dial({});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "fake link: not opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].SerialPort, "/dev/ttyUSB1");
  // The flags win over the stored values: 9600 over 19200 and N0CALL over K1ABC. The LAN user
  // comes from the environment.
  EXPECT_EQ(opened[0].Baud, 9600);
  EXPECT_EQ(opened[0].MyCall, "N0CALL");
  EXPECT_EQ(opened[0].LANUser, "envuser");

  // A stored record that no longer reads: the configuration in hand is used instead.
  ASSERT_TRUE((*db)->SetSetting("radio.config", "[broken"));
  // The broken record makes the dial fall back to the configuration in hand. That is the defaults,
  // so the result is again not configured and the opener count stays at 1.
  EXPECT_TRUE(Is(dial({}).error(), state::ErrNotConfigured));
  EXPECT_EQ(opened.size(), 1u);

  // Without a store every dial works from the configuration in hand.
  store::RadioConfig mock = store::DefaultConfig();
  mock.Transport = "mock";
  // Without a store, the mock configuration in hand is enough to reach the opener.
  auto storeless = NewDial(mock, nullptr, FlagOverridesFrom(Parse({})), open, EnvOf({}));
  (void)storeless({});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].Transport, "mock");

  // The session's stop reaches the opening, so a stop can cut a dial short.
  std::stop_source halt;
  halt.request_stop();
  (void)storeless(halt.get_token());
  ASSERT_EQ(stopped.size(), 3u);
  // The third dial was handed the raised token, so only its entry is true.
  EXPECT_EQ(stopped, (std::vector<bool>{false, false, true}));
}

TEST(Banner, LocalAndNetworkURLs) {
  std::vector<std::string> urls = {"http://localhost:7300", "http://shack.example:7300",
                                   "http://192.168.1.20:7300", "http://100.101.102.103:7300"};
  URLGroups s = SplitURLs(urls);
  EXPECT_EQ(s.local, "http://localhost:7300");
  // The fourth URL is left out because at most two network URLs are kept.
  EXPECT_EQ(s.network,
            (std::vector<std::string>{"http://shack.example:7300", "http://192.168.1.20:7300"}));
  EXPECT_EQ(SplitURLs({}).local, "http://localhost");
  // With no localhost URL, the first URL becomes the local one.
  EXPECT_EQ(SplitURLs({"http://10.0.0.1:7300"}).local, "http://10.0.0.1:7300");

  EXPECT_EQ(Banner({"http://localhost:7302", "http://192.168.1.20:7302"}, true),
            "\n  Quillmoor\n\n"
            "  Open this on this computer:\n      http://localhost:7302\n"
            "\n  Or from a phone or tablet on the same network:\n      http://192.168.1.20:7302\n"
            "\n  Connecting to your radio...\n"
            "\n  Leave this window open. Closing it stops Quillmoor.\n");
  // Without network URLs the phone section is left out, and an unconfigured radio gets the set-up
  // line instead of the connecting line.
  EXPECT_EQ(Banner({"http://localhost:7300"}, false),
            "\n  Quillmoor\n\n"
            "  Open this on this computer:\n      http://localhost:7300\n"
            "\n  No radio set up yet. The browser will walk you through it.\n"
            "\n  Leave this window open. Closing it stops Quillmoor.\n");
}

TEST(DesktopLaunch, OnlyFromInsideAnApplicationBundle) {
  EXPECT_TRUE(DesktopLaunchPath("/Applications/Quillmoor.app/Contents/MacOS/quillmoor"));
  EXPECT_FALSE(DesktopLaunchPath("/usr/local/bin/quillmoor"));
  EXPECT_FALSE(DesktopLaunchPath("/work/build/release/quillmoor"));
  // The test program itself runs outside any bundle.
  EXPECT_FALSE(DesktopLaunch());
}

TEST(InstanceToken, RandomAndEmptyOnFailure) {
  std::string a = NewInstanceToken(), b = NewInstanceToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // All bytes 0xFF: 42 underscores carry 252 one bits and '8' (111100) adds four more, so 256
  // bits, or 32 bytes, in 43 characters.
  EXPECT_EQ(NewInstanceToken([](std::span<uint8_t> out) -> Status {
              std::fill(out.begin(), out.end(), 0xFF);
              return Ok();
            }),
            std::string(42, '_') + "8");
  // A failing random source gives an empty token, not an error.
  EXPECT_EQ(NewInstanceToken([](std::span<uint8_t>) -> Status { return Fail("no entropy"); }), "");
}

}  // namespace
}  // namespace qm::daemon
