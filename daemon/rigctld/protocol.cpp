#include "rigctld/protocol.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace qm::rigctld {

namespace {

struct ModeName {
  std::string_view Protocol;
  std::string_view Session;
  bool DataMode;
};

constexpr std::array<ModeName, 12> kModes = {{
    {"AM", "AM", false},
    {"CW", "CW", false},
    {"FM", "FM", false},
    {"LSB", "LSB", false},
    {"USB", "USB", false},
    {"RTTY", "RTTY", false},
    {"CWR", "CW-R", false},
    {"RTTYR", "RTTY-R", false},
    {"PKTAM", "AM", true},
    {"PKTFM", "FM", true},
    {"PKTLSB", "LSB", true},
    {"PKTUSB", "USB", true},
}};

constexpr std::string_view kDumpState =
    "0\n"
    "3073\n"
    "1\n"
    "100000.000000 60000000.000000 0x1ff -1 -1 0x3 0xf\n"
    "0 0 0 0 0 0 0\n"
    "1800000.000000 60000000.000000 0x1ff 5000 100000 0x3 0xf\n"
    "0 0 0 0 0 0 0\n"
    "0x1ff 1\n"
    "0 0\n"
    "0x1ff 3000\n"
    "0x1ff 2400\n"
    "0x1ff 500\n"
    "0 0\n"
    "9999\n"
    "9999\n"
    "0\n"
    "0\n"
    "12 20 0\n"
    "6 12 18 0\n"
    "0x0\n"
    "0x0\n"
    "0x0\n"
    "0x0\n"
    "0\n"
    "0\n";

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// A character of an HTTP token (a method or a header name).
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string Rprt(int code) { return fmt::format("RPRT {}\n", code); }

std::string_view DumpState() { return kDumpState; }

std::string HamlibMode(std::string_view mode, bool data_mode) {
  if (data_mode && (mode == "AM" || mode == "FM" || mode == "LSB" || mode == "USB")) {
    return "PKT" + std::string(mode);
  }
  if (mode == "CW-R") return "CWR";
  if (mode == "RTTY-R") return "RTTYR";
  return std::string(mode);
}

std::optional<ModeSetting> RadioMode(std::string_view name) {
  for (const ModeName& m : kModes) {
    if (m.Protocol == name) return ModeSetting{std::string(m.Session), m.DataMode};
  }
  return std::nullopt;
}

FreqArg ParseFreq(std::string_view arg) {
  std::optional<double> v = text::ParseFloat(arg);
  // NaN compares false with everything, so it is caught here rather than slipping past the
  // sign test into a conversion.
  if (!v || std::isnan(*v) || *v <= 0) return {0, kRprtInvalidParam};
  // 2^64 exactly as a double: anything at or above it (an infinity included) cannot become a
  // 64-bit frequency.
  constexpr double kTooLarge = 18446744073709551616.0;
  if (*v >= kTooLarge) return {0, kRprtRejected};
  return {static_cast<uint64_t>(*v), 0};
}

bool LooksLikeHTTP(std::string_view line) {
  std::vector<std::string> fields = text::Fields(line);
  if (fields.empty()) return false;
  for (std::string_view m : kMethods) {
    if (fields[0] == m) return true;
  }
  for (const std::string& f : fields) {
    if (f.size() > 5 && f.starts_with("HTTP/") && f[5] >= '0' && f[5] <= '9') return true;
  }
  // A header line: a token followed at once by a colon.
  std::string_view s = text::TrimSpace(line);
  size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  return n > 0 && n < s.size() && s[n] == ':';
}

}  // namespace qm::rigctld
