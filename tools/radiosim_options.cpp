#include "radiosim_options.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace qm::tools {
namespace {

bool ParseSimAddr(std::string_view text, uint8_t& out) {
  std::string s(text);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v == 0 || v > 0xFF) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

Result<SimOptions> ParseSimArgs(const std::vector<std::string>& args) {
  SimOptions opts;
  bool addr_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if ((arg == "-civ-addr" || arg == "-mock-radio") && i + 1 < args.size()) {
      value = args[++i];
    }
    if (arg == "-civ-addr") {
      if (!ParseSimAddr(value, opts.radio.Addr)) {
        return Fail(Errorf("bad CI-V address {}", text::Quote(value)));
      }
      addr_given = true;
    } else if (arg == "-mock-radio") {
      opts.radio.Dialect = std::string(value);
    } else if (arg == "-h" || arg == "-help") {
      opts.help = true;
      return opts;
    } else {
      return Fail(Error(ErrUsage, fmt::format("unknown option {}", text::Quote(arg))));
    }
  }
  // An IC-706MKIIG answers at its own address (the simulated radio's default for it).
  if (!addr_given) opts.radio.Addr = opts.radio.Dialect == "ic706" ? 0 : kSimDefaultAddr;
  return opts;
}

}  // namespace qm::tools
