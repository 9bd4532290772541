// The command line: the option table, its parser, and the helpers that turn options into
// radio settings (CI-V address, network-radio credentials).
//
// Options use one leading dash ("-listen :8080"); two dashes are accepted too. A value follows
// as the next argument or after "=". A boolean option is switched on by its name alone and
// switched off with "=false". Parsing stops at the first argument that is not an option.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/config.h"
#include "store/server_config.h"

namespace qm::daemon {

enum class OptionKind { kText, kInt, kBool };

// One row of the option table.
struct OptionSpec {
  std::string_view name;  // without the dash
  OptionKind kind;
  std::string_view default_value;  // as text; "" for an empty text, "0" or "false" otherwise
  std::string_view help;
};

// Every option, in the order the usage text lists them.
std::span<const OptionSpec> OptionTable();

// The parsed command line.
struct Options {
  std::string listen = ":7300";
  std::string port;
  std::string lan;
  int baud = 115200;
  std::string civ_addr = "0xB6";
  std::string model = "IC-7300 MK2";
  bool mock = false;
  std::string mock_radio;
  std::string mock_ft8;
  std::string mock_services;
  bool list_ports = false;
  bool probe = false;
  std::string lan_probe;
  std::string lan_scan;
  std::string lan_login;
  std::string lan_connect;
  std::string lan_disconnect;
  std::string lan_user;
  std::string lan_pass;
  bool dev = false;
  std::string db;
  bool allow_tx = false;
  bool no_tx = false;
  std::string call;
  std::string tls_cert;
  std::string tls_key;
  bool tls_self_signed = false;
  std::string hostname;
  std::string open = "auto";
  bool quiet = false;
  bool verbose = false;  // -v
  std::string tray = "auto";
  std::string record_audio;
  std::string radio_report;
  int tx_tone = 0;
  std::string tx_ident;

  // Names (without the dash) of every option that appeared on the command line, whatever
  // its value: an option given with its default value counts as given.
  std::set<std::string, std::less<>> given;
  // The arguments left after the first one that is not an option.
  std::vector<std::string> rest;

  bool Given(std::string_view name) const { return given.contains(name); }
};

// What parsing decided. When `exit_status` is set the process prints `message` to standard
// error and ends with that status (0 after -h, 2 for a bad command line) without starting.
struct ParseResult {
  Options options;
  std::optional<int> exit_status;
  std::string message;
};

// Parses the arguments that follow the program name.
ParseResult ParseOptions(std::span<const std::string> args, std::string_view program = "quillmoor");
// The same for main()'s arguments (argv[0] is the program).
ParseResult ParseOptions(int argc, const char* const* argv);

// Every option with its kind, help text and default, in table order.
std::string UsageText(std::string_view program = "quillmoor");

// Reads one environment variable; unset and empty both give "".
using Getenv = std::function<std::string(std::string_view name)>;
// The process's own environment.
std::string ProcessGetenv(std::string_view name);

inline constexpr std::string_view kEnvLANUser = "QUILLMOOR_LAN_USER";
inline constexpr std::string_view kEnvLANPass = "QUILLMOOR_LAN_PASS";

// The radio's CI-V address from "0xB6", "b6" or decimal "94". 0x00 and 0xE0 are reserved.
Result<uint8_t> ParseCIVAddr(std::string_view text);

struct LANCredentials {
  std::string user;
  std::string pass;
};

// The network radio's user and password: the given ones, else the environment's. Both must end
// up non-empty.
Result<LANCredentials> ResolveLANCredentials(std::string_view user, std::string_view pass,
                                             const Getenv& getenv = ProcessGetenv);

// The option values that may be laid over a stored radio configuration. Options that only
// count when given ("portName", "baud", "lanHost", "model", "civAddr") are empty or 0 when they
// were not on the command line, so their defaults never overwrite a stored setting.
struct FlagOverrides {
  bool mock = false;
  std::string portName;
  int baud = 0;
  std::string lanHost;
  std::string lanUser;
  std::string lanPass;
  std::string model;
  std::string civAddr;
  std::string myCall;
  bool allowTX = false;

  bool operator==(const FlagOverrides&) const = default;
};

// The overrides of a parsed command line; the same record every time it is asked.
FlagOverrides FlagOverridesFrom(const Options& opts);

// `cfg` with the options laid over it: connection kind and address, network credentials (from
// the options, else the environment), baud, call, transmit permission (only ever switched on),
// model and CI-V address (when it parses). Nothing else changes.
store::RadioConfig ApplyFlagOverrides(store::RadioConfig cfg, const FlagOverrides& f,
                                      const Getenv& getenv = ProcessGetenv);

// The web-server configuration with the explicitly given -listen, -tls-cert/-tls-key,
// -tls-self-signed and -hostname laid over the stored one, then validated: an invalid result
// gives the validation error unchanged.
Result<store::ServerConfig> ApplyServerOptions(store::ServerConfig cfg, const Options& opts);

}  // namespace qm::daemon
