/*
 * Parses the daemon's command line and turns the result into radio and web-server settings.
 * kOptions holds each option's name, kind, default text and help; TargetOf maps the same names to
 * the Options member that receives the value. ParseOptions walks the arguments, looks each name up
 * with Find, converts the value by kind, stores it through that member pointer and records the
 * name in `given`. FlagOverridesFrom, ApplyFlagOverrides and ApplyServerOptions then use `given`
 * so that only options actually typed replace stored configuration. UsageText renders the same
 * table for -h and for errors.
 */
#include "options.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace qm::daemon {
namespace {

// The defaults here are only shown in the usage text; the values actually used come from the
// member initializers in Options, so the two must be changed together. kTargets is sized from this
// array, so a new option needs a row there too.
constexpr std::array<OptionSpec, 36> kOptions{{
    {"listen", OptionKind::kText, ":7300", "HTTP listen address"},
    {"port", OptionKind::kText, "", "radio serial port, for example /dev/ttyUSB0 or COM3"},
    {"lan", OptionKind::kText, "", "radio IP address, to run over Ethernet instead of USB"},
    {"baud", OptionKind::kInt, "115200", "CI-V baud rate; use 115200 or the scope will starve"},
    {"civ-addr", OptionKind::kText, "0xB6", "radio CI-V address (0xB6 is the IC-7300 MK2 default)"},
    {"model", OptionKind::kText, "IC-7300 MK2", "radio model name, shown in the UI"},
    {"mock", OptionKind::kBool, "false", "run against a simulated radio instead of hardware"},
    {"mock-radio", OptionKind::kText, "",
     "which radio the simulated one imitates: ic706, or empty for the IC-7300 MK2"},
    {"list-ports", OptionKind::kBool, "false", "list serial ports and exit"},
    {"probe", OptionKind::kBool, "false", "ask each serial port which radio is on it, then exit"},
    {"lan-probe", OptionKind::kText, "",
     "test the network handshake against a radio at this IP, then exit"},
    {"lan-scan", OptionKind::kText, "",
     "scan a network for radios, for example 172.24.50.0/24, or \"auto\" for every local "
     "network"},
    {"lan-login", OptionKind::kText, "",
     "authenticate against a radio at this IP and report its capabilities, then exit"},
    {"lan-connect", OptionKind::kText, "",
     "authenticate and negotiate the data streams against a radio at this IP, then exit"},
    {"lan-disconnect", OptionKind::kText, "",
     "clear a session a radio still believes is open, then exit"},
    {"lan-user", OptionKind::kText, "", "network user ID (or set QUILLMOOR_LAN_USER)"},
    {"lan-pass", OptionKind::kText, "",
     "network password (prefer QUILLMOOR_LAN_PASS: flags are visible to other processes)"},
    {"dev", OptionKind::kBool, "false",
     "relax the WebSocket origin check for a separate frontend dev server"},
    {"db", OptionKind::kText, "",
     "settings and presets database (default: a file under your user config directory)"},
    {"allow-tx", OptionKind::kBool, "false", "permit commands that key the transmitter"},
    {"no-tx", OptionKind::kBool, "false",
     "hard-disable transmit; nothing in the interface can override this"},
    {"call", OptionKind::kText, "", "your callsign, used to expand CW macros"},
    {"tls-cert", OptionKind::kText, "", "certificate file, to serve over HTTPS"},
    {"tls-key", OptionKind::kText, "", "private key file, to serve over HTTPS"},
    {"tls-self-signed", OptionKind::kBool, "false",
     "serve HTTPS with a generated certificate; browsers will warn"},
    {"hostname", OptionKind::kText, "",
     "a hostname to answer to in addition to IP addresses, for remote access"},
    {"open", OptionKind::kText, "auto", "open a browser at startup: auto, yes or no"},
    {"quiet", OptionKind::kBool, "false", "log only, without the startup banner"},
    {"v", OptionKind::kBool, "false", "verbose logging"},
    {"tray", OptionKind::kText, "auto", "show a notification area icon: auto, yes or no"},
    {"record-audio", OptionKind::kText, "",
     "write received audio to a WAV file, for working on the CW decoder"},
    {"radio-report", OptionKind::kText, "",
     "connect, run a read-only probe of the radio, write a report to this file, and exit; for "
     "adding support for untested models"},
    {"tx-tone", OptionKind::kInt, "0",
     "TRANSMIT a test tone for this many seconds, then stop; for diagnosing transmit audio into "
     "a dummy load"},
    {"tx-ident", OptionKind::kText, "",
     "override the transmit audio ident field, for example 0x0680; for diagnosing transmit "
     "audio"},
    {"mock-ft8", OptionKind::kText, "",
     "for testing: an FT8 message the simulated radio hears at 1200 Hz in every even slot"},
    {"mock-services", OptionKind::kText, "",
     "for testing: a loopback http:// address standing in for the callbook, POTA, PSK Reporter "
     "and the decode-sharing service"},
}};

// Where each option's value lands in Options.
struct Target {
  // For each option, only the member matching its kind is set; the other two stay null.
  std::string Options::*text = nullptr;
  int Options::*integer = nullptr;
  bool Options::*boolean = nullptr;
};

// A linear search over a static table. A name that is not found gives a Target with all three
// members null, so ParseOptions calls it only after Find has accepted the name.
Target TargetOf(std::string_view name) {
  static const std::array<std::pair<std::string_view, Target>, kOptions.size()> kTargets{{
      {"listen", {.text = &Options::listen}},
      {"port", {.text = &Options::port}},
      {"lan", {.text = &Options::lan}},
      {"baud", {.integer = &Options::baud}},
      {"civ-addr", {.text = &Options::civ_addr}},
      {"model", {.text = &Options::model}},
      {"mock", {.boolean = &Options::mock}},
      {"mock-radio", {.text = &Options::mock_radio}},
      {"list-ports", {.boolean = &Options::list_ports}},
      {"probe", {.boolean = &Options::probe}},
      {"lan-probe", {.text = &Options::lan_probe}},
      {"lan-scan", {.text = &Options::lan_scan}},
      {"lan-login", {.text = &Options::lan_login}},
      {"lan-connect", {.text = &Options::lan_connect}},
      {"lan-disconnect", {.text = &Options::lan_disconnect}},
      {"lan-user", {.text = &Options::lan_user}},
      {"lan-pass", {.text = &Options::lan_pass}},
      {"dev", {.boolean = &Options::dev}},
      {"db", {.text = &Options::db}},
      {"allow-tx", {.boolean = &Options::allow_tx}},
      {"no-tx", {.boolean = &Options::no_tx}},
      {"call", {.text = &Options::call}},
      {"tls-cert", {.text = &Options::tls_cert}},
      {"tls-key", {.text = &Options::tls_key}},
      {"tls-self-signed", {.boolean = &Options::tls_self_signed}},
      {"hostname", {.text = &Options::hostname}},
      {"open", {.text = &Options::open}},
      {"quiet", {.boolean = &Options::quiet}},
      {"v", {.boolean = &Options::verbose}},
      {"tray", {.text = &Options::tray}},
      {"record-audio", {.text = &Options::record_audio}},
      {"radio-report", {.text = &Options::radio_report}},
      {"tx-tone", {.integer = &Options::tx_tone}},
      {"tx-ident", {.text = &Options::tx_ident}},
      {"mock-ft8", {.text = &Options::mock_ft8}},
      {"mock-services", {.text = &Options::mock_services}},
  }};
  for (const auto& [n, t] : kTargets) {
    if (n == name) return t;
  }
  return {};
}

// A linear search of the table. "h" and "help" are not in it, so they get nullptr here and are
// handled by the caller.
const OptionSpec* Find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// ASCII-only lowering that ignores the locale, so the parsing below behaves the same everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Boolean spellings the option parser accepts, as Go's strconv.ParseBool does.
std::optional<bool> ParseBoolText(std::string_view s) {
  // Exactly these twelve spellings are accepted; "yes", "on" or "TrUe" give nullopt and become a
  // parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Whether underscores in an integer literal only ever separate digits (or follow the base
// prefix), as in "1_000" or "0x_ff".
bool UnderscoreOK(std::string_view s) {
  // `saw` is the class of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  // The sign is dropped, because ParseIntLiteral passes the text as typed.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_ff" passes. "0_7" also passes, through its leading 0
  // digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a to f count as digits only after 0x. In other bases ParseIntLiteral has already
    // refused letters before this is reached.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore at the start or right after another fails: "_1" and "1__0" are refused.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails, as in "1_".
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// An integer option value in any of the literal forms the command line accepts: decimal,
// 0x hexadecimal, 0o or leading-0 octal, 0b binary, with an optional sign and underscores
// between digits.
IntError ParseIntLiteral(std::string_view s0, int& out) {
  // The unchanged text is kept for UnderscoreOK, which checks underscore placement on the whole
  // literal, sign and prefix included.
  std::string_view s = s0;
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::kSyntax;
  }
  int base = 10;
  // A prefix needs at least one character after it. "0x" alone falls to leading-0 octal with "x"
  // left over, whose digit value 33 is refused; "0" alone leaves nothing to read and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A plain leading zero means octal: "010" is 8.
      base = 8, s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      // Underscores are skipped while reading digits; whether they sit in allowed places is
      // checked once, after the loop.
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    // n * base + d fits in uint64 exactly when n <= (max - d) / base. The range error is returned
    // as soon as this fails, before any later character is looked at.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return IntError::kRange;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) return IntError::kSyntax;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int>::max());
  if (neg) {
    // A negative value may reach INT_MAX + 1, so "-2147483648" gives INT_MIN; "2147483648" without
    // a sign is out of range.
    if (n > kMax + 1) return IntError::kRange;
    // INT_MIN is assigned directly because negating the int form of its magnitude would overflow.
    out = n == kMax + 1 ? std::numeric_limits<int>::min() : -static_cast<int>(n);
  } else {
    if (n > kMax) return IntError::kRange;
    out = static_cast<int>(n);
  }
  return IntError::kNone;
}

// Decides whether the usage text shows "(default ...)". An option whose default is empty, 0 or
// false shows none.
bool IsZeroDefault(const OptionSpec& o) {
  switch (o.kind) {
    case OptionKind::kText:
      return o.default_value.empty();
    case OptionKind::kInt:
      return o.default_value == "0";
    case OptionKind::kBool:
      return o.default_value == "false";
  }
  // Reached only for a kind outside the enum.
  return true;
}

}  // namespace

// A view of the static table, valid for the life of the program.
std::span<const OptionSpec> OptionTable() { return kOptions; }

std::string UsageText(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    std::string line = fmt::format("  -{}", o.name);
    if (o.kind == OptionKind::kText) line += " string";
    if (o.kind == OptionKind::kInt) line += " int";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.help;
    if (!IsZeroDefault(o)) {
      if (o.kind == OptionKind::kText) {
        // Text defaults are quoted with text::Quote so an empty-looking or spaced value stays
        // visible. Int and bool defaults appear bare, as in "(default 115200)".
        line += fmt::format(" (default {})", text::Quote(o.default_value));
      } else {
        line += fmt::format(" (default {})", o.default_value);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

ParseResult ParseOptions(std::span<const std::string> args, std::string_view program) {
  ParseResult r;
  Options& opts = r.options;
  // Every command-line error exits with status 2 and prints the error followed by the full usage
  // text.
  auto fail = [&](std::string message) {
    r.exit_status = 2;
    r.message = message + "\n" + UsageText(program);
    return std::move(r);
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that does not start with '-', and at a lone "-". That
    // argument and everything after it go to `rest`.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Names such as "---x", "-=x" and "--=x" are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // The search starts at index 1 because name[0] is known not to be '='. The value runs from the
    // first '=', so "-tx-ident=a=b" gives "a=b", and "-port=" sets an empty value that still
    // counts as given.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionSpec* spec = Find(name);
    if (spec == nullptr) {
      // -h and -help are recognised only after the table lookup fails. They end parsing with
      // status 0, whatever came before them.
      if (name == "h" || name == "help") {
        r.exit_status = 0;
        r.message = UsageText(program);
        return r;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Target target = TargetOf(name);
    switch (spec->kind) {
      case OptionKind::kBool: {
        // A bool without "=" is true and never takes the next argument. "-mock false" therefore
        // sets mock and stops parsing at "false", which lands in `rest`.
        std::optional<bool> b = has_value ? ParseBoolText(value) : std::optional<bool>(true);
        if (!b) {
          return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  text::Quote(value), name));
        }
        opts.*target.boolean = *b;
        break;
      }
      case OptionKind::kText:
      case OptionKind::kInt: {
        // A text or int option takes the next argument even when it starts with '-': "-port -mock"
        // sets port to "-mock".
        if (!has_value && i < args.size()) {
          value = args[i++];
          has_value = true;
        }
        if (!has_value) return fail(fmt::format("flag needs an argument: -{}", name));
        if (spec->kind == OptionKind::kText) {
          opts.*target.text = std::string(value);
        } else {
          int n = 0;
          IntError e = ParseIntLiteral(value, n);
          if (e != IntError::kNone) {
            return fail(fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name,
                                    e == IntError::kRange ? "value out of range" : "parse error"));
          }
          opts.*target.integer = n;
        }
        break;
      }
    }
    // A repeated option overwrites its earlier value; the set keeps the name once.
    opts.given.emplace(name);
  }
  // `i` is at the first non-option argument, or just past a consumed "--".
  opts.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

ParseResult ParseOptions(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  // A null or missing argv[0] falls back to "quillmoor". Only '/' is treated as a path separator,
  // so "/usr/local/bin/quillmoor" gives "quillmoor".
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "quillmoor";
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  return ParseOptions(args, program);
}

std::string ProcessGetenv(std::string_view name) {
  // getenv's result is copied at once. An unset variable becomes "", so it looks the same as one
  // set to empty.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Result<uint8_t> ParseCIVAddr(std::string_view input) {
  std::string_view s = text::TrimSpace(input);
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    s.remove_prefix(2);
    base = 16;
  } else if (s.find_first_of("abcdefABCDEF") != std::string_view::npos) {
    base = 16;
  }
  auto invalid = [&] {
    // The quoted text is the trimmed input with any "0x" removed, so "0x1FF" is reported as "1FF".
    return Fail(
        fmt::format("invalid CI-V address {} (try 0xB6 for the IC-7300 MK2)", text::Quote(s)));
  };
  if (s.empty()) return invalid();
  unsigned value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      d = Lower(c) - 'a' + 10;
    } else {
      return invalid();
    }
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checking after each digit keeps `value` at most 255 × 16 + 15, so it cannot overflow however
    // long the input is.
    if (value > 0xFF) return invalid();
  }
  // Decimal "224" is 0xE0 and is refused here too.
  if (value == 0x00 || value == 0xE0) {
    return Fail(fmt::format("CI-V address 0x{:02X} is reserved", value));
  }
  return static_cast<uint8_t>(value);
}

Result<LANCredentials> ResolveLANCredentials(std::string_view user, std::string_view pass,
                                             const Getenv& getenv) {
  LANCredentials c{std::string(user), std::string(pass)};
  // Each of the two is filled from the environment on its own, and an empty flag counts as not
  // given.
  if (c.user.empty()) c.user = getenv(kEnvLANUser);
  if (c.pass.empty()) c.pass = getenv(kEnvLANPass);
  if (c.user.empty() || c.pass.empty()) {
    return Fail(
        "network credentials required; set QUILLMOOR_LAN_USER and QUILLMOOR_LAN_PASS, or pass "
        "-lan-user and -lan-pass");
  }
  return c;
}

FlagOverrides FlagOverridesFrom(const Options& opts) {
  FlagOverrides f;
  f.mock = opts.mock;
  // Port, baud, LAN host, model and CI-V address are copied only when typed; otherwise they stay
  // empty or 0. The other fields are copied as they are, because their defaults (empty or false)
  // already mean "no override" to ApplyFlagOverrides.
  if (opts.Given("port")) f.portName = opts.port;
  if (opts.Given("baud")) f.baud = opts.baud;
  if (opts.Given("lan")) f.lanHost = opts.lan;
  f.lanUser = opts.lan_user;
  f.lanPass = opts.lan_pass;
  if (opts.Given("model")) f.model = opts.model;
  if (opts.Given("civ-addr")) f.civAddr = opts.civ_addr;
  f.myCall = opts.call;
  f.allowTX = opts.allow_tx;
  return f;
}

store::RadioConfig ApplyFlagOverrides(store::RadioConfig cfg, const FlagOverrides& f,
                                      const Getenv& getenv) {
  // The connection kind is chosen in order mock, then network, then serial. With none given, the
  // stored kind and addresses stay, and choosing one kind leaves the other kind's stored address
  // in place.
  if (f.mock) {
    cfg.Transport = "mock";
  } else if (!f.lanHost.empty()) {
    cfg.Transport = "lan";
    cfg.LANHost = f.lanHost;
  } else if (!f.portName.empty()) {
    cfg.Transport = "serial";
    cfg.SerialPort = f.portName;
  }
  if (!f.lanUser.empty()) cfg.LANUser = f.lanUser;
  if (!f.lanPass.empty()) cfg.LANPass = f.lanPass;
  // The environment is read only when neither the flag nor the stored configuration gave a value.
  if (cfg.LANUser.empty()) cfg.LANUser = getenv(kEnvLANUser);
  if (cfg.LANPass.empty()) cfg.LANPass = getenv(kEnvLANPass);
  // baud is 0 when -baud was not typed, so the stored rate stays.
  if (f.baud > 0) cfg.Baud = f.baud;
  if (!f.myCall.empty()) cfg.MyCall = f.myCall;
  // A missing flag never turns off a stored permission.
  if (f.allowTX) cfg.AllowTX = true;
  if (!f.model.empty()) cfg.Model = f.model;
  // An invalid address is refused at start-up; here it simply leaves the stored one.
  if (auto addr = ParseCIVAddr(f.civAddr); addr) cfg.CIVAddr = *addr;
  return cfg;
}

Result<store::ServerConfig> ApplyServerOptions(store::ServerConfig cfg, const Options& opts) {
  if (opts.Given("listen")) cfg.Listen = opts.listen;
  // Either TLS file option selects file mode, taking both paths as given even if one is empty;
  // Validate decides whether that pair is usable. Files win over -tls-self-signed.
  if (opts.Given("tls-cert") || opts.Given("tls-key")) {
    cfg.TLSMode = "files";
    cfg.CertPath = opts.tls_cert;
    cfg.KeyPath = opts.tls_key;
  } else if (opts.Given("tls-self-signed") && opts.tls_self_signed) {
    cfg.TLSMode = "self-signed";
    cfg.CertPath.clear();
    cfg.KeyPath.clear();
  }
  if (opts.Given("hostname")) cfg.Hostname = opts.hostname;
  QM_RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

}  // namespace qm::daemon
