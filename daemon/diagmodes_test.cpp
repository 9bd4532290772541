// The serial and network diagnostic modes: what they print for each thing a port or a radio
// can say, against fake ports and the fake network radio.
#include "diagmodes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "icom/fakeradio.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// A PortInfo carrying only a name; its other fields keep their defaults, so its label is just the
// name.
transport::PortInfo Plain(std::string name) {
  transport::PortInfo p;
  p.Name = std::move(name);
  return p;
}

// Fake ports: each port answers CI-V at one baud and address, or CAT with an identity, or
// nothing; one may fail to open. Every probe is recorded.
struct FakePorts {
  // How one fake port behaves; the defaults describe a port that opens and never answers.
  struct Port {
    int civ_baud = 0;  // 0: no CI-V answer
    uint8_t addr = 0;
    uint64_t hz = 0;
    int cat_baud = 0;  // 0: no CAT answer
    std::string dialect{};
    std::string ident{};
    bool open_fails = false;
  };
  // A std::map, so List returns names in sorted order, which fixes the probe order the tests
  // check.
  std::map<std::string, Port> ports;
  // Each probe is logged as "civ <port> <baud>" or "cat <port> <baud>", in call order.
  std::vector<std::string> calls;

  // The lambdas capture `this`, so this FakePorts must outlive the SerialPorts returned, and every
  // call lands in its `calls`.
  SerialPorts Make() {
    SerialPorts s;
    s.List = [this]() -> Result<std::vector<transport::PortInfo>> {
      std::vector<transport::PortInfo> out;
      for (auto& [name, p] : ports) out.push_back(Plain(name));
      return out;
    };
    s.Probe = [this](std::string_view port, int baud, std::span<const uint8_t> candidates,
                     Duration per) -> Result<std::optional<transport::ProbeResult>> {
      calls.push_back(fmt::format("civ {} {}", port, baud));
      // Checks that ProbeCIV passes the 400 ms wait and the whole common address list.
      EXPECT_EQ(per, 400ms);
      EXPECT_EQ(candidates.size(), transport::CommonCIVAddresses.size());
      // at() throws for a port the test did not set up, so a probe of an unexpected port stops the
      // test.
      const Port& p = ports.at(std::string(port));
      if (p.open_fails) return Fail(Errorf("open {}: no such device", port));
      // A fake port answers CI-V only at its exact rate; every other rate looks like silence.
      if (p.civ_baud != baud) return std::nullopt;
      return transport::ProbeResult{.Port = std::string(port), .Addr = p.addr, .FreqHz = p.hz};
    };
    s.ProbeCAT = [this](std::string_view port, int baud,
                        Duration) -> Result<std::optional<transport::CATProbeResult>> {
      calls.push_back(fmt::format("cat {} {}", port, baud));
      const Port& p = ports.at(std::string(port));
      if (p.open_fails) return Fail(Errorf("open {}: no such device", port));
      // The CAT side mirrors the CI-V side, answering only at cat_baud with the configured dialect
      // and identity.
      if (p.cat_baud != baud) return std::nullopt;
      return transport::CATProbeResult{
          .Port = std::string(port), .Dialect = p.dialect, .Ident = p.ident, .Model = ""};
    };
    return s;
  }
};

// Covers three cases: an empty list with the WSL2 hint, labelled ports, and a failing list.
TEST(PrintPorts, ListsLabelsOrSaysWhatToDo) {
  std::ostringstream none;
  SerialPorts empty;
  empty.List = [] {
    return Result<std::vector<transport::PortInfo>>(std::vector<transport::PortInfo>{});
  };
  ASSERT_TRUE(PrintPorts(none, empty));
  EXPECT_EQ(none.str(),
            "No serial ports found.\n"
            "On WSL2 a USB device must be attached with usbipd-win before Linux can see it.\n");

  std::ostringstream some;
  SerialPorts two;
  two.List = [] {
    // A USB port with vendor, product and name is labelled as the likely radio, while the plain
    // port shows only its name.
    transport::PortInfo usb = Plain("/dev/ttyUSB0");
    usb.IsUSB = true;
    usb.VID = "10C4";
    usb.PID = "EA60";
    usb.Product = "CP2102";
    return Result<std::vector<transport::PortInfo>>(
        std::vector<transport::PortInfo>{Plain("/dev/ttyS0"), usb});
  };
  ASSERT_TRUE(PrintPorts(some, two));
  EXPECT_EQ(some.str(),
            "/dev/ttyS0\n"
            "/dev/ttyUSB0  CP2102 (VID:PID 10C4:EA60)  <-- likely the radio\n"
            "\n"
            "Not sure which one? Run with -probe to ask each port what is on it.\n");

  SerialPorts broken;
  // The list failure comes back wrapped as "list serial ports: …", and nothing else is reported.
  broken.List = [] { return Result<std::vector<transport::PortInfo>>(Fail("permission denied")); };
  std::ostringstream out;
  Status st = PrintPorts(out, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "list serial ports: permission denied");
}

// The radio answers at 9600 while 19200 is requested, so 19200 is probed twice (as requested, then
// first in the list) before 9600 answers. Address 0x94 is named IC-7300, and 14074000 Hz prints as
// 14.074000 MHz.
TEST(ProbePorts, FindsACIVRadioAndSaysHowToStart) {
  FakePorts fake;
  fake.ports["/dev/ttyUSB0"] = {.civ_baud = 9600, .addr = 0x94, .hz = 14074000};
  std::ostringstream out;
  ASSERT_TRUE(ProbePorts(out, "", 19200, fake.Make()));
  EXPECT_EQ(out.str(),
            "Probing 1 port(s) across common baud rates. This takes a minute.\n\n"
            "  /dev/ttyUSB0 RADIO FOUND at 9600 baud, CI-V address 0x94 (looks like an IC-7300), "
            "tuned to 14.074000 MHz\n"
            "               start it with: -port /dev/ttyUSB0 -baud 9600 -civ-addr 0x94\n");
  // The given rate is tried first and again in its place in the list.
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"civ /dev/ttyUSB0 19200", "civ /dev/ttyUSB0 19200",
                                      "civ /dev/ttyUSB0 9600"}));
}

// ttyA's identity resolves to a model, ttyB's unknown identity prints as "(ID 1234)", and ttyC
// never answers. The requested 115200 is not in the list, so it is tried only once.
TEST(ProbePorts, CATRadiosNoReplyAndOpenErrors) {
  FakePorts fake;
  fake.ports["/dev/ttyA"] = {.cat_baud = 4800, .dialect = "yaesu", .ident = "0670"};
  fake.ports["/dev/ttyB"] = {.cat_baud = 38400, .dialect = "yaesu", .ident = "1234"};
  fake.ports["/dev/ttyC"] = {};
  std::ostringstream out;
  ASSERT_TRUE(ProbePorts(out, "", 115200, fake.Make()));
  EXPECT_EQ(out.str(),
            "Probing 3 port(s) across common baud rates. This takes a minute.\n\n"
            "  /dev/ttyA    CAT RADIO FOUND at 4800 baud: Yaesu FT-991A\n"
            "               this is a yaesu-protocol radio; full support is in progress,\n"
            "               and this fingerprint confirms the wiring already works\n"
            "  /dev/ttyB    CAT RADIO FOUND at 38400 baud: Yaesu (ID 1234)\n"
            "               this is a yaesu-protocol radio; full support is in progress,\n"
            "               and this fingerprint confirms the wiring already works\n"
            "  /dev/ttyC    opened, no reply at any baud\n");
  // Every CI-V rate before the CAT rates, in their orders.
  std::vector<std::string> want_c = {
      "civ /dev/ttyC 115200", "civ /dev/ttyC 19200", "civ /dev/ttyC 9600",  "civ /dev/ttyC 57600",
      "civ /dev/ttyC 38400",  "civ /dev/ttyC 4800",  "cat /dev/ttyC 38400", "cat /dev/ttyC 9600",
      "cat /dev/ttyC 4800",   "cat /dev/ttyC 57600"};
  // Only ttyC's calls are compared, so the calls made on the other ports don't affect the check.
  std::vector<std::string> got_c;
  for (auto& c : fake.calls) {
    if (c.find("ttyC") != std::string::npos) got_c.push_back(c);
  }
  EXPECT_EQ(got_c, want_c);
}

// ttyX fails to open: the CI-V side reports that, then the CAT attempts fail quietly, so "no
// reply" is printed for it too. As nothing answered, the help follows.
TEST(ProbePorts, NothingAnsweredGivesTheHelp) {
  FakePorts fake;
  fake.ports["/dev/ttyX"] = {.open_fails = true};
  fake.ports["/dev/ttyY"] = {};
  std::ostringstream out;
  ASSERT_TRUE(ProbePorts(out, "", 19200, fake.Make()));
  EXPECT_EQ(out.str(),
            "Probing 2 port(s) across common baud rates. This takes a minute.\n\n"
            "  /dev/ttyX    could not open: open /dev/ttyX: no such device\n"
            "  /dev/ttyX    opened, no reply at any baud\n"
            "  /dev/ttyY    opened, no reply at any baud\n"
            "\nNothing answered. Check that the radio is on and its CI-V settings:\n"
            "CI-V Transceive ON, and on radios with a USB hub, note that two COM\n"
            "ports appear and only one of them carries CI-V; try the other one.\n");
}

// Both ports would answer, but only ttyB is named, so every recorded call must mention ttyB.
TEST(ProbePorts, OnlyTheGivenPortAndNoPortsAtAll) {
  FakePorts fake;
  fake.ports["/dev/ttyA"] = {.civ_baud = 19200, .addr = 0x02};
  fake.ports["/dev/ttyB"] = {.civ_baud = 19200, .addr = 0x02};
  std::ostringstream out;
  ASSERT_TRUE(ProbePorts(out, "/dev/ttyB", 19200, fake.Make()));
  for (auto& c : fake.calls) EXPECT_NE(c.find("ttyB"), std::string::npos) << c;
  // A frequency of 0 is not shown; an address without a known model names none.
  EXPECT_NE(out.str().find("RADIO FOUND at 19200 baud, CI-V address 0x02\n"), std::string::npos)
      << out.str();

  // A FakePorts with no ports lists nothing, so ProbePorts prints its one line and returns Ok.
  FakePorts empty;
  std::ostringstream none;
  ASSERT_TRUE(ProbePorts(none, "", 19200, empty.Make()));
  EXPECT_EQ(none.str(), "No serial ports to probe.\n");
}

TEST(ScanLAN, RefusesABadNetworkAndAnEmptyAuto) {
  std::ostringstream out;
  // A /33 prefix cannot be parsed. Only the message prefix is checked, since the parser's reason
  // follows it.
  Status bad = ScanLAN(out, "10.0.0.0/33");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "invalid network \"10.0.0.0/33\" (try 172.24.50.0/24 or \"auto\"): "))
      << bad.error().message();

  LANScanner none;
  none.LocalPrefixes = [] { return std::vector<icom::Prefix>{}; };
  Status empty = ScanLAN(out, "auto", none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no local IPv4 networks found to scan");
  // Neither failure writes anything to `out`.
  EXPECT_EQ(out.str(), "");
}

// Scans loopback against a fake radio, with the control port pointed at the fake's own port.
TEST(ScanLAN, FindsTheFakeRadio) {
  icom::testing::FakeRadio radio;
  LANScanner scanner;
  scanner.Env.controlPort = radio.port(icom::testing::Stream::kControl);
  std::ostringstream out;
  // 127.0.0.0/30 probes 127.0.0.1 and 127.0.0.2.
  ASSERT_TRUE(ScanLAN(out, "127.0.0.0/30", scanner));
  std::string port = std::to_string(scanner.Env.controlPort);
  EXPECT_TRUE(out.str().starts_with("Scanning 127.0.0.0/30 on UDP " + port + "...\n\n"))
      << out.str();
  EXPECT_NE(out.str().find("  RADIO FOUND at 127.0.0.1:" + port + "  (round trip "),
            std::string::npos)
      << out.str();
  // 0x5A5A0001 is the session id the fake radio reports, passed through to the summary line.
  EXPECT_NE(out.str().find(", session 0x5A5A0001)\n"), std::string::npos) << out.str();
}

TEST(ProbeLAN, AnswerAndSilence) {
  icom::testing::FakeRadio radio;
  icom::Env env;
  env.controlPort = radio.port(icom::testing::Stream::kControl);
  std::ostringstream out;
  ASSERT_TRUE(ProbeLAN(out, "127.0.0.1", env));
  std::string port = std::to_string(env.controlPort);
  EXPECT_TRUE(out.str().starts_with("Probing 127.0.0.1 UDP " + port +
                                    " for an Icom control stream...\n\n  RADIO FOUND at "
                                    "127.0.0.1:" +
                                    port + "\n  round trip     "))
      << out.str();
  EXPECT_NE(out.str().find("  radio session  0x5A5A0001\n\n  Network Control is on"),
            std::string::npos)
      << out.str();

  // With answerControl off the fake stays silent, so ProbeLAN prints the checklist and still
  // returns Ok.
  icom::testing::FakeRadioOptions off;
  off.answerControl = false;
  icom::testing::FakeRadio silent(off);
  env.controlPort = silent.port(icom::testing::Stream::kControl);
  std::ostringstream quiet;
  ASSERT_TRUE(ProbeLAN(quiet, "127.0.0.1", env));
  EXPECT_NE(quiet.str().find("\n\n  No reply.\n\n  Check, in order:\n"), std::string::npos)
      << quiet.str();
}

// A wrong password is an answer for both modes: LoginLAN adds the menu hint, while ConnectLAN
// prints only the rejection. The empty FakeEnv means the credentials come only from the arguments.
TEST(LoginLAN, WrongCredentialsAreAnAnswerNotAFailure) {
  icom::testing::FakeRadio radio;
  icom::Env env;
  env.controlPort = radio.port(icom::testing::Stream::kControl);
  std::ostringstream out;
  ASSERT_TRUE(LoginLAN(out, "127.0.0.1", "user", "wrong", env, testing::FakeEnv({})));
  EXPECT_EQ(out.str(),
            "Authenticating to 127.0.0.1 as \"user\"...\n\n"
            "  REJECTED: the radio refused that username or password.\n"
            "  Check MENU > SET > Network > Network User1 ID and Password.\n");

  std::ostringstream conn;
  ASSERT_TRUE(ConnectLAN(conn, "127.0.0.1", "user", "wrong", env, testing::FakeEnv({})));
  EXPECT_EQ(conn.str(),
            "Connecting to 127.0.0.1 as \"user\"...\n\n"
            "  REJECTED: the radio refused that username or password.\n");
}

TEST(LoginLAN, ShowsWhatTheRadioSaysAboutItself) {
  icom::testing::FakeRadio radio;
  icom::Env env;
  env.controlPort = radio.port(icom::testing::Stream::kControl);
  std::ostringstream out;
  // The password from the environment.
  ASSERT_TRUE(LoginLAN(out, "127.0.0.1", "user", "", env,
                       testing::FakeEnv({{std::string(kEnvLANPass), "secret"}})));
  std::string s = out.str();
  EXPECT_NE(s.find("  LOGIN OK\n  round trip       "), std::string::npos) << s;
  // The fake radio reports itself as "IC-705" at CI-V address 0xA4.
  EXPECT_NE(s.find("\n  radio 1\n    name           \"IC-705\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find("    CI-V address   0xA4\n"), std::string::npos) << s;
  EXPECT_NE(s.find("    identity       "), std::string::npos) << s;

  std::ostringstream conn;
  // This time the password is passed directly and the environment is empty.
  ASSERT_TRUE(ConnectLAN(conn, "127.0.0.1", "user", "secret", env, testing::FakeEnv({})));
  std::string c = conn.str();
  EXPECT_NE(c.find("  STREAMS NEGOTIATED\n  device name    \"IC-705\"\n"), std::string::npos) << c;
  // The CI-V port printed must be the fake radio's own CI-V stream port.
  EXPECT_NE(
      c.find("  CI-V port      " + std::to_string(radio.port(icom::testing::Stream::kCIV)) + "\n"),
      std::string::npos)
      << c;
  EXPECT_NE(c.find("  radio          \"IC-705\" at CI-V 0xA4\n"), std::string::npos) << c;
}

// With no user or password in the arguments or the environment, resolution fails before the
// header, so nothing is printed.
TEST(LoginLAN, MissingCredentialsFail) {
  std::ostringstream out;
  Status st = LoginLAN(out, "127.0.0.1", "", "", {}, testing::FakeEnv({}));
  EXPECT_FALSE(st);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm::daemon
