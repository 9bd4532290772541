/*
 * Checks the daemon's command-line handling end to end. ParseOptions turns an argument list into a
 * ParseResult. Its exit_status is empty on success, 2 with an error line plus usage on a bad
 * command line, and 0 with bare usage for help. OptionTable drives both the parsing and UsageText.
 * Later tests pass parsed Options onward: FlagOverridesFrom and ApplyFlagOverrides lay given
 * options over a stored radio config, ResolveLANCredentials fills credentials from an injected
 * environment, and ApplyServerOptions lays options over a stored server config and validates the
 * result.
 */
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "testutil.h"

namespace qm::daemon {
namespace {

using testing::FakeEnv;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The list holds only options, with no program name; the argc/argv overload tested further down
// skips argv[0] itself.
ParseResult Parse(std::vector<std::string> args) { return ParseOptions(args); }

// The expected list pins the table order, and the usage text must follow that same order.
TEST(OptionTableTest, ListsEveryOptionInOrderWithDefaults) {
  std::vector<std::string_view> names;
  for (const auto& o : OptionTable()) names.push_back(o.name);
  EXPECT_THAT(
      names, ElementsAre("listen", "port", "lan", "baud", "civ-addr", "model", "mock", "mock-radio",
                         "list-ports", "probe", "lan-probe", "lan-scan", "lan-login", "lan-connect",
                         "lan-disconnect", "lan-user", "lan-pass", "dev", "db", "allow-tx", "no-tx",
                         "call", "tls-cert", "tls-key", "tls-self-signed", "hostname", "open",
                         "quiet", "v", "tray", "record-audio", "radio-report", "tx-tone",
                         "tx-ident", "mock-ft8", "mock-services"));

  // With no arguments every field keeps its default and no option is recorded as given.
  Options o = Parse({}).options;
  EXPECT_EQ(o.listen, ":7300");
  EXPECT_EQ(o.baud, 115200);
  EXPECT_EQ(o.civ_addr, "0xB6");
  EXPECT_EQ(o.model, "IC-7300 MK2");
  EXPECT_EQ(o.open, "auto");
  EXPECT_EQ(o.tray, "auto");
  EXPECT_EQ(o.tx_tone, 0);
  EXPECT_FALSE(o.mock);
  EXPECT_TRUE(o.given.empty());
}

TEST(OptionTableTest, UsageListsEachOptionWithHelpAndDefault) {
  std::string usage = UsageText();
  size_t last = 0;
  for (const auto& o : OptionTable()) {
    // Value options are printed as "  -name " followed by a placeholder, and switches as "  -name"
    // alone. The trailing space keeps a value option such as lan from matching the longer
    // lan-probe line.
    size_t at = usage.find("  -" + std::string(o.name) + (o.kind == OptionKind::kBool ? "" : " "));
    ASSERT_NE(at, std::string::npos) << o.name;
    // Each match must sit at or after the previous one, so the help lines appear in table order;
    // the first comparison is against 0.
    EXPECT_GE(at, last) << o.name << " is out of order";
    last = at;
    EXPECT_THAT(usage, HasSubstr(std::string(o.help))) << o.name;
  }
  // These lines fix the help format: string defaults are quoted, integer defaults are bare, and a
  // switch with no default is followed by a tab and its help.
  EXPECT_THAT(usage, HasSubstr("for example 172.24.50.0/24, or \"auto\" for every local network"));
  EXPECT_THAT(usage, HasSubstr("HTTP listen address (default \":7300\")"));
  EXPECT_THAT(usage, HasSubstr("(default 115200)"));
  EXPECT_THAT(usage, HasSubstr("  -v\tverbose logging\n"));
}

TEST(ParseOptionsTest, BooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{"-mock"}, true},
           {{"--mock"}, true},
           {{"-mock=true"}, true},
           {{"-mock=1"}, true},
           {{"-mock=T"}, true},
           {{"-mock=false"}, false},
           {{"--mock=False"}, false},
           {{"-mock=0"}, false},
           {{"-mock", "-mock=false"}, false},
       }) {
    // The last occurrence wins, so "-mock -mock=false" ends false, and case or spelling variants
    // such as "T" and "False" are accepted.
    ParseResult r = Parse(c.args);
    ASSERT_FALSE(r.exit_status) << c.args[0] << ": " << r.message;
    EXPECT_EQ(r.options.mock, c.want) << c.args[0];
    // An option counts as given whatever value it ended with, false included.
    EXPECT_TRUE(r.options.Given("mock"));
  }
}

TEST(ParseOptionsTest, BooleanTakesNoSeparateValue) {
  // "false" after a switch is the first non-option, not the switch's value.
  ParseResult r = Parse({"-allow-tx", "false", "-mock"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_TRUE(r.options.allow_tx);
  EXPECT_FALSE(r.options.mock);
  // Parsing stops at "false", so rest holds it and every later argument unparsed, including the
  // "-mock" that therefore stays false.
  EXPECT_THAT(r.options.rest, ElementsAre("false", "-mock"));
}

// A value option takes its value after "=" or from the next argument, with one or two leading
// dashes.
TEST(ParseOptionsTest, ValueForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-listen", "127.0.0.1:8080"},
           {"-listen=127.0.0.1:8080"},
           {"--listen", "127.0.0.1:8080"},
           {"--listen=127.0.0.1:8080"},
       }) {
    ParseResult r = Parse(args);
    ASSERT_FALSE(r.exit_status) << args[0];
    EXPECT_EQ(r.options.listen, "127.0.0.1:8080") << args[0];
  }
  // A value may itself start with a dash or be empty, and may contain "=".
  ParseResult r = Parse({"-call", "-x", "-lan-pass=a=b", "-db="});
  ASSERT_FALSE(r.exit_status) << r.message;
  // -call takes "-x" because a value option always consumes the next argument, -lan-pass splits at
  // the first "=" only, and -db= sets an empty string.
  EXPECT_EQ(r.options.call, "-x");
  EXPECT_EQ(r.options.lan_pass, "a=b");
  EXPECT_EQ(r.options.db, "");
  // An empty value still marks the option as given.
  EXPECT_TRUE(r.options.Given("db"));
}

// Integers take a 0x, 0o or 0b prefix, a leading 0 for octal, a sign, and single underscores
// between digits. For example, 0x4B00 is 4·4096 + 11·256 = 19200, and 045400 is 4·4096 + 5·512 +
// 4·64 = 19200.
TEST(ParseOptionsTest, IntegerForms) {
  struct Case {
    std::string value;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"19200", 19200},
           {"0x4B00", 19200},
           {"0o45400", 19200},
           {"045400", 19200},
           {"0b100101100000000", 19200},
           {"19_200", 19200},
           {"+7", 7},
           {"-3", -3},
           {"0", 0},
       }) {
    ParseResult r = Parse({"-baud", c.value});
    ASSERT_FALSE(r.exit_status) << c.value << ": " << r.message;
    EXPECT_EQ(r.options.baud, c.want) << c.value;
  }
  // The same integer rules apply to tx-tone given with "=".
  ParseResult r = Parse({"-tx-tone=5"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_EQ(r.options.tx_tone, 5);
}

// Every case exits with status 2 and a message whose first line names the problem, followed by the
// full usage. 9999999999 is a number that does not fit an int, so it reports "value out of range"
// rather than a parse error. A doubled underscore, a bare 0x and an empty value are parse errors.
TEST(ParseOptionsTest, BadCommandLineExitsTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {{"-nope"}, "flag provided but not defined: -nope"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"-baud", "fast"}, "invalid value \"fast\" for flag -baud: parse error"},
           {{"-baud", "9999999999"},
            "invalid value \"9999999999\" for flag -baud: value out of range"},
           {{"-baud", "1__0"}, "invalid value \"1__0\" for flag -baud: parse error"},
           {{"-baud", "0x"}, "invalid value \"0x\" for flag -baud: parse error"},
           {{"-baud="}, "invalid value \"\" for flag -baud: parse error"},
           {{"-mock=maybe"}, "invalid boolean value \"maybe\" for -mock: parse error"},
           {{"-listen"}, "flag needs an argument: -listen"},
           {{"---listen"}, "bad flag syntax: ---listen"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    ParseResult r = Parse(c.args);
    ASSERT_TRUE(r.exit_status) << c.args[0];
    EXPECT_EQ(*r.exit_status, 2) << c.args[0];
    // The error line ends in a newline, and the usage follows it.
    EXPECT_THAT(r.message, StartsWith(c.first_line + "\n")) << c.args[0];
    EXPECT_THAT(r.message, HasSubstr(UsageText())) << c.args[0];
  }
}

TEST(ParseOptionsTest, HelpExitsZeroWithUsage) {
  for (std::string arg : {"-h", "--h", "-help", "--help"}) {
    // Help wins even after a valid -mock and before the undefined -nope is reached. The exit is
    // therefore 0, and the message is the usage alone with no error line.
    ParseResult r = Parse({"-mock", arg, "-nope"});
    ASSERT_TRUE(r.exit_status) << arg;
    EXPECT_EQ(*r.exit_status, 0) << arg;
    EXPECT_EQ(r.message, UsageText()) << arg;
  }
}

// Each name is recorded once although -baud appears twice, and the last -baud sets the value. The
// switch is recorded under its option name v, while its field is verbose; an option never given,
// like model, keeps its default.
TEST(ParseOptionsTest, ExplicitSetHoldsEveryGivenOptionWhateverItsValue) {
  ParseResult r =
      Parse({"-baud", "115200", "-listen=:7300", "-tls-self-signed=false", "-v", "-baud=9600"});
  ASSERT_FALSE(r.exit_status);
  EXPECT_THAT(r.options.given,
              ElementsAre("baud", "listen", "tls-self-signed", "v"));  // ordered set
  EXPECT_EQ(r.options.baud, 9600);                                     // the last one wins
  EXPECT_TRUE(r.options.verbose);
  EXPECT_FALSE(r.options.Given("model"));
  EXPECT_EQ(r.options.model, "IC-7300 MK2");
}

// A lone "-" and the empty string are non-options kept in rest, while "--" is consumed and
// dropped. A trailing "--" leaves rest empty, and the flags before it still apply.
TEST(ParseOptionsTest, StopsAtFirstNonOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool mock;
  };
  for (const Case& c : std::vector<Case>{
           {{"-v", "serve", "-mock"}, {"serve", "-mock"}, false},
           {{"-v", "-", "-mock"}, {"-", "-mock"}, false},
           {{"-v", "--", "-mock"}, {"-mock"}, false},
           {{"-v", "", "-mock"}, {"", "-mock"}, false},
           {{"-mock", "--"}, {}, true},
       }) {
    ParseResult r = Parse(c.args);
    ASSERT_FALSE(r.exit_status) << r.message;
    EXPECT_EQ(r.options.rest, c.rest);
    EXPECT_EQ(r.options.mock, c.mock);
  }
}

TEST(ParseOptionsTest, FromArgvSkipsProgramName) {
  const char* argv[] = {"/usr/local/bin/quillmoor", "-port", "/dev/ttyUSB0", "-nope", nullptr};
  // argc counts the argv entries before the null, so 4 reaches -nope and fails; the usage header
  // names only the last path component of argv[0].
  ParseResult r = ParseOptions(4, argv);
  ASSERT_TRUE(r.exit_status);
  EXPECT_EQ(*r.exit_status, 2);
  EXPECT_THAT(r.message, HasSubstr("Usage of quillmoor:\n"));

  // With argc 3, parsing ends before -nope and succeeds.
  r = ParseOptions(3, argv);
  ASSERT_FALSE(r.exit_status);
  EXPECT_EQ(r.options.port, "/dev/ttyUSB0");
}

// The table shows the accepted forms. Surrounding whitespace is trimmed, a 0x or 0X prefix or a
// hex letter reads as hex, and digits alone read as decimal, so "94" is 94. The value must lie in
// 1..255, and 0x00 and 0xE0 are reported as reserved. Signs and underscores are rejected here, and
// the error quotes the text after the prefix, so "0x100" reports "100".
TEST(ParseCIVAddrTest, Table) {
  struct Case {
    std::string in;
    int want;  // -1: error
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"0xB6", 0xB6, ""},
           {"b6", 0xB6, ""},
           {"B6", 0xB6, ""},
           {"0Xb6", 0xB6, ""},
           {"  0x94\t", 0x94, ""},
           {"94", 94, ""},
           {"1", 1, ""},
           {"255", 255, ""},
           {"0xff", 0xFF, ""},
           {"0x", -1, "invalid CI-V address \"\" (try 0xB6 for the IC-7300 MK2)"},
           {"", -1, "invalid CI-V address \"\" (try 0xB6 for the IC-7300 MK2)"},
           {"300", -1, "invalid CI-V address \"300\" (try 0xB6 for the IC-7300 MK2)"},
           {"0x100", -1, "invalid CI-V address \"100\" (try 0xB6 for the IC-7300 MK2)"},
           {"zz", -1, "invalid CI-V address \"zz\" (try 0xB6 for the IC-7300 MK2)"},
           {"+5", -1, "invalid CI-V address \"+5\" (try 0xB6 for the IC-7300 MK2)"},
           {"1_0", -1, "invalid CI-V address \"1_0\" (try 0xB6 for the IC-7300 MK2)"},
           {"0xe0", -1, "CI-V address 0xE0 is reserved"},
           {"e0", -1, "CI-V address 0xE0 is reserved"},
           {"224", -1, "CI-V address 0xE0 is reserved"},
           {"0", -1, "CI-V address 0x00 is reserved"},
           {"0x00", -1, "CI-V address 0x00 is reserved"},
       }) {
    Result<uint8_t> got = ParseCIVAddr(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      // The streamed message is built only when the assertion fails, so error() is read only for a
      // failed parse.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// User and password resolve separately: each empty option falls back to its own environment
// variable, and a non-empty option is kept.
TEST(LANCredentialsTest, OptionsThenEnvironment) {
  auto env = FakeEnv({{"QUILLMOOR_LAN_USER", "envuser"}, {"QUILLMOOR_LAN_PASS", "envpass"}});
  struct Case {
    std::string user, pass, want_user, want_pass;
  };
  for (const Case& c : std::vector<Case>{
           {"u", "p", "u", "p"},
           {"", "p", "envuser", "p"},
           {"u", "", "u", "envpass"},
           {"", "", "envuser", "envpass"},
       }) {
    auto got = ResolveLANCredentials(c.user, c.pass, env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user, c.want_user);
    EXPECT_EQ(got->pass, c.want_pass);
  }
}

TEST(LANCredentialsTest, MissingEitherIsAnError) {
  const std::string want =
      "network credentials required; set QUILLMOOR_LAN_USER and QUILLMOOR_LAN_PASS, or pass "
      "-lan-user and -lan-pass";
  auto only_user = FakeEnv({{"QUILLMOOR_LAN_USER", "envuser"}});
  // Both must end non-empty. A user from the environment does not make up for a missing password,
  // and every case gives the same message.
  for (auto [user, pass, env] : std::vector<std::tuple<std::string, std::string, Getenv>>{
           {"", "", FakeEnv({})},
           {"u", "", FakeEnv({})},
           {"", "p", FakeEnv({})},
           {"", "", only_user},
       }) {
    auto got = ResolveLANCredentials(user, pass, env);
    ASSERT_FALSE(got.has_value()) << user << "/" << pass;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(LANCredentialsTest, ReadsTheProcessEnvironmentByDefault) {
  ::setenv("QUILLMOOR_LAN_USER", "fromenv", 1);
  ::setenv("QUILLMOOR_LAN_PASS", "secret", 1);
  // With no environment passed, the function reads the process environment.
  auto got = ResolveLANCredentials("", "");
  ::unsetenv("QUILLMOOR_LAN_USER");
  ::unsetenv("QUILLMOOR_LAN_PASS");
  // The variables are removed before the assertions, so a failing assertion cannot leave them set
  // for later tests.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->user, "fromenv");
  EXPECT_EQ(got->pass, "secret");
}

// ---- options over stored settings ----

FlagOverrides OverridesOf(std::vector<std::string> args) {
  // EXPECT is used here because a fatal assertion may only appear in a function returning void.
  ParseResult r = ParseOptions(args);
  EXPECT_FALSE(r.exit_status) << r.message;
  return FlagOverridesFrom(r.options);
}

// Stored radio settings chosen to differ from what the test flags set, so each override, or its
// absence, shows in the comparison.
store::RadioConfig StoredSerial() {
  store::RadioConfig c = store::DefaultConfig();
  c.Transport = "serial";
  c.SerialPort = "/dev/ttyUSB1";
  c.Baud = 19200;
  c.LANHost = "192.168.1.50";
  c.LANUser = "stored-user";
  c.LANPass = "stored-pass";
  c.CIVAddr = 0x94;
  c.Model = "IC-7300";
  c.MyCall = "N0CALL";
  c.AllowTX = false;
  c.MyGrid = "FN31";
  return c;
}

TEST(FlagOverridesTest, DefaultsAreNotOverrides) {
  // No options give a value-initialized FlagOverrides, and applying it returns the stored config
  // unchanged.
  FlagOverrides f = OverridesOf({});
  EXPECT_EQ(f, FlagOverrides{});
  EXPECT_EQ(ApplyFlagOverrides(StoredSerial(), f, FakeEnv({})), StoredSerial());

  // Given explicitly, a value counts even when it equals the default.
  f = OverridesOf({"-baud", "115200", "-model", "IC-7300 MK2", "-civ-addr", "0xB6"});
  // Given explicitly, these are recorded although parsing with no options yields the same values
  // as defaults.
  EXPECT_EQ(f.baud, 115200);
  EXPECT_EQ(f.model, "IC-7300 MK2");
  EXPECT_EQ(f.civAddr, "0xB6");
  // The same record every time it is built.
  ParseResult r = ParseOptions(std::vector<std::string>{"-lan", "10.0.0.2", "-call", "K1ABC"});
  EXPECT_EQ(FlagOverridesFrom(r.options), FlagOverridesFrom(r.options));
}

TEST(FlagOverridesTest, Precedence) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(store::RadioConfig&)> want;  // changes expected over StoredSerial()
  };
  auto env = FakeEnv({});
  // Each case's lambda edits a copy of StoredSerial into the expected result, so an empty lambda
  // means no change. -lan keeps the stored serial port even when -port is given, and -mock changes
  // only the transport. A civ-addr that is reserved or unreadable keeps 0x94, and -baud 0 keeps
  // 19200.
  for (const Case& c : std::vector<Case>{
           {"stored baud stays without -baud",
            {"-port", "/dev/ttyUSB0"},
            [](auto& w) { w.SerialPort = "/dev/ttyUSB0"; }},
           {"explicit -baud overrides", {"-baud", "115200"}, [](auto& w) { w.Baud = 115200; }},
           {"-lan selects the network radio",
            {"-lan", "10.0.0.2", "-port", "/dev/ttyUSB0"},
            [](auto& w) {
              w.Transport = "lan";
              w.LANHost = "10.0.0.2";
            }},
           {"-mock wins and leaves the addresses",
            {"-mock", "-lan", "10.0.0.2", "-port", "/x"},
            [](auto& w) { w.Transport = "mock"; }},
           {"-allow-tx switches transmit on", {"-allow-tx"}, [](auto& w) { w.AllowTX = true; }},
           {"credentials from options",
            {"-lan-user", "u", "-lan-pass", "p"},
            [](auto& w) {
              w.LANUser = "u";
              w.LANPass = "p";
            }},
           {"call, model and address",
            {"-call", "K1ABC", "-model", "IC-705", "-civ-addr", "a4"},
            [](auto& w) {
              w.MyCall = "K1ABC";
              w.Model = "IC-705";
              w.CIVAddr = 0xA4;
            }},
           {"invalid address leaves the stored one", {"-civ-addr", "0xE0"}, [](auto&) {}},
           {"unparsable address leaves the stored one", {"-civ-addr", "zz"}, [](auto&) {}},
           {"-baud 0 changes nothing", {"-baud", "0"}, [](auto&) {}},
       }) {
    store::RadioConfig want = StoredSerial();
    c.want(want);
    EXPECT_EQ(ApplyFlagOverrides(StoredSerial(), OverridesOf(c.args), env), want) << c.name;
  }
}

// The flag can only grant transmit: false over a stored true stays true, and false over a stored
// false stays false.
TEST(FlagOverridesTest, AllowTXFalseNeverRevokesStoredPermission) {
  store::RadioConfig stored = StoredSerial();
  stored.AllowTX = true;
  EXPECT_TRUE(ApplyFlagOverrides(stored, OverridesOf({"-allow-tx=false"}), FakeEnv({})).AllowTX);
  EXPECT_FALSE(
      ApplyFlagOverrides(StoredSerial(), OverridesOf({"-allow-tx=false"}), FakeEnv({})).AllowTX);
}

// Empty stored credentials are filled from the environment even though the link is serial.
TEST(FlagOverridesTest, EnvironmentFillsMissingCredentialsForAnyLink) {
  auto env = FakeEnv({{"QUILLMOOR_LAN_USER", "env-user"}, {"QUILLMOOR_LAN_PASS", "env-pass"}});
  store::RadioConfig stored = StoredSerial();
  stored.LANUser.clear();
  stored.LANPass.clear();
  store::RadioConfig got = ApplyFlagOverrides(stored, OverridesOf({}), env);
  EXPECT_EQ(got.Transport, "serial");
  EXPECT_EQ(got.LANUser, "env-user");
  EXPECT_EQ(got.LANPass, "env-pass");

  // Stored and given credentials come before the environment.
  got = ApplyFlagOverrides(StoredSerial(), OverridesOf({}), env);
  EXPECT_EQ(got.LANUser, "stored-user");
  EXPECT_EQ(got.LANPass, "stored-pass");
  // A given password beats the environment, while the still-empty user comes from it.
  got = ApplyFlagOverrides(stored, OverridesOf({"-lan-pass", "given"}), env);
  EXPECT_EQ(got.LANUser, "env-user");
  EXPECT_EQ(got.LANPass, "given");
}

// A stored server config using certificate files, so the self-signed case shows both paths being
// cleared.
store::ServerConfig StoredServer() {
  store::ServerConfig c;
  c.Listen = "127.0.0.1:8080";
  c.TLSMode = "files";
  c.CertPath = "/etc/q/cert.pem";
  c.KeyPath = "/etc/q/key.pem";
  c.Hostname = "shack";
  c.RigctldPort = 4532;
  return c;
}

// Only options that were given change the server config; -mock is given but is not a server
// option, so it changes nothing. -tls-self-signed=false leaves the stored file mode as it is, and
// a given certificate and key win over -tls-self-signed.
TEST(ServerOptionsTest, OnlyGivenOptionsOverride) {
  struct Case {
    std::string name;
    store::ServerConfig stored;
    std::vector<std::string> args;
    std::function<void(store::ServerConfig&)> want;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing given", StoredServer(), {}, [](auto&) {}},
           {"defaults are not applied", StoredServer(), {"-mock"}, [](auto&) {}},
           {"-listen", StoredServer(), {"-listen", ":7300"}, [](auto& w) { w.Listen = ":7300"; }},
           {"-hostname",
            StoredServer(),
            {"-hostname", "remote"},
            [](auto& w) { w.Hostname = "remote"; }},
           {"-tls-self-signed",
            StoredServer(),
            {"-tls-self-signed"},
            [](auto& w) {
              w.TLSMode = "self-signed";
              w.CertPath.clear();
              w.KeyPath.clear();
            }},
           {"-tls-self-signed=false keeps files",
            StoredServer(),
            {"-tls-self-signed=false"},
            [](auto&) {}},
           {"files win over self-signed",
            store::DefaultServerConfig(),
            {"-tls-self-signed", "-tls-cert", "/c", "-tls-key", "/k"},
            [](auto& w) {
              w.TLSMode = "files";
              w.CertPath = "/c";
              w.KeyPath = "/k";
            }},
       }) {
    store::ServerConfig want = c.stored;
    c.want(want);
    ParseResult r = ParseOptions(c.args);
    ASSERT_FALSE(r.exit_status);
    // A failed apply is reported with its message and the case name.
    auto got = ApplyServerOptions(c.stored, r.options);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << c.name;
  }
}

// ApplyServerOptions validates what it builds, so its error must match Validate on the same config
// made by hand. A certificate alone, for instance, leaves files mode with no key.
TEST(ServerOptionsTest, InvalidResultGivesValidationError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-tls-cert", "/only/cert"},
           {"-listen", "nonsense"},
           {"-hostname", "bad/name"},
       }) {
    ParseResult r = ParseOptions(args);
    auto got = ApplyServerOptions(store::DefaultServerConfig(), r.options);
    ASSERT_FALSE(got) << args[0];
    store::ServerConfig direct = store::DefaultServerConfig();
    // These branches mirror the change ApplyServerOptions makes for each of the three options.
    if (args[0] == "-tls-cert") {
      direct.TLSMode = "files";
      direct.CertPath = args[1];
    } else if (args[0] == "-listen") {
      direct.Listen = args[1];
    } else {
      direct.Hostname = args[1];
    }
    EXPECT_EQ(got.error().message(), direct.Validate().error().message()) << args[0];
  }
}

}  // namespace
}  // namespace qm::daemon
