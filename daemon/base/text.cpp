/*
 * Provides text helpers that follow Go's standard library. UTF-8 decoding drives quoting,
 * validation, repair, splitting and truncation. Durations and RFC 3339 times are formatted and
 * parsed with plain integer arithmetic. Host:port pairs, URL escapes, query strings and slash
 * paths are split, escaped and cleaned, and numbers are parsed only when the whole text is a
 * number. The anonymous helpers hold the shared rules, the public functions are loops around them,
 * and no state is kept between calls.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace qm::text {
namespace {

// Decodes one UTF-8 character at s[i]. Returns the code point and its length, or
// {-1, 1} for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // An ASCII byte decodes as itself. Otherwise the lead byte's top bits fix the length and the
  // bits it contributes, and `min` is the smallest code point that length may carry, so an
  // overlong form such as C0 80, which would give 0, is rejected.
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text is invalid too. Like every failure it consumes only
  // the lead byte, so callers resume at the next byte.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogate halves and values past the last code point are rejected as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Close to Unicode's printable set: control characters, format characters, private-use
// characters, non-characters and the separators other than the ASCII space are not printable.
bool IsPrint(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  // Spaces other than U+0020 look like it, or like nothing, once printed.
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x3000) {
    return false;
  }
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x8E2 ||
      cp == 0x180E || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
    return false;
  }
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Catches the last two code points of every plane, e.g. 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp == 0x110BD || cp == 0x110CD || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
      (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F) ||
      cp >= 0xF0000) {
    return false;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the point when the
// fraction is zero) in front of buf[w:], returning the new start and v / 10^prec.
std::pair<size_t, uint64_t> FmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Digits come off the least significant end, and `print` turns on at the first non-zero one, so
  // trailing zeros are dropped. Example: v=1500 with prec=3 writes "5" and then ".", and returns
  // v=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

// Writes backwards so that the result ends just before index w; zero still gets one digit.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// The zero time's instant in seconds since 1970, for reading it back with any offset.
constexpr int64_t kZeroTimeUnixSeconds = -62'135'596'800;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A Time split into whole days since 1970, the second of the day and the nanosecond of the
// second, all rounded towards the past. Done in plain integers: chrono's floor would scale its
// result back to nanoseconds, which overflows within a day of the earliest Time.
struct TimeParts {
  std::chrono::sys_days day;
  int64_t second_of_day;
  int64_t nanos;
};

TimeParts SplitTime(Time t) {
  // Integer division truncates towards zero, so a negative remainder is raised by one unit and the
  // quotient lowered. Example: ns=-1 gives secs=-1 and frac=999999999, then days=-1 and second
  // 86399, that is 1969-12-31T23:59:59.999999999.
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  return {std::chrono::sys_days(std::chrono::days(days)), sod, frac};
}

std::string FormatTime(Time t, bool nanos) {
  // A zero Time prints as kZeroTimeText, which ParseRFC3339 maps back to Time{}.
  if (IsZero(t)) return std::string(kZeroTimeText);
  TimeParts p = SplitTime(t);
  std::chrono::year_month_day ymd(p.day);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  p.second_of_day / 3600, p.second_of_day / 60 % 60, p.second_of_day % 60);
  if (nanos && p.nanos > 0) {
    // Nine digits with the trailing zeros dropped, so 500 ms gives ".5"; a whole second writes no
    // point at all.
    std::string digits = fmt::format("{:09d}", p.nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

// Exactly n ASCII digits starting at pos, with no sign; false when the text is too short.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Example: "a b/c" gives "a+b%2Fc" as a query component and "a%20b%2Fc" as a path segment, where
// $&+:=@ also pass through unchanged.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ' && query) {
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      out += c;
    } else {
      // Each byte is escaped, not each character, so a multi-byte UTF-8 character becomes several
      // upper-case %XX groups.
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Encodes a code point in one to four bytes. It makes no range check; in Quote it only receives
// code points that DecodeRune accepted.
void AppendRune(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    if (IsPrint(cp)) {
      AppendRune(out, cp);
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < ' ' || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  // 32 bytes hold the longest result, "-2562047h47m16.854775808s", which is 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negate in unsigned arithmetic so the most negative duration is well defined.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  // Below one second the unit is ns, µs or ms, with 0, 3 or 6 fraction digits: 1500 ns gives
  // "1.5µs".
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Seconds keep up to nine fraction digits, then minutes and hours are peeled off, and hours
    // are not split further. Example: 5400 s gives "0s", then 90 minutes gives "30m" and one hour
    // "1h", for "1h30m0s".
    std::tie(w, u) = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Lower-case hex pairs separated by single spaces: {0x01, 0xAB} gives "01 ab", and no bytes give
// an empty string.
std::string HexSpaced(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string HexSpaced(std::string_view bytes) {
  return HexSpaced(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string FormatRFC3339(Time t) { return FormatTime(t, false); }
std::string FormatRFC3339Nano(Time t) { return FormatTime(t, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time {}: not RFC 3339", Quote(s))); };
  int year, month, day, hour, minute, second;
  // The shortest valid text, with a Z zone, has 20 characters, which also keeps every fixed index
  // checked here inside the text.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Fraction digits are weighted from 10^8 down. After the ninth digit `scale` is 0, so further
    // digits are accepted but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // An offset must be exactly a sign, two hour digits, a colon and two minute digits.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // +02:00 gives 120, which is subtracted from the minutes below, so 10:00+02:00 reads as
    // 08:00Z.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // As Go's time package: a leap second (":60") is out of range.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Rejects days the month does not have, such as February 30, or February 29 outside leap years.
  if (!ymd.ok()) return bad();
  // Four-digit years keep the seconds well inside 64 bits.
  int64_t secs = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 +
                 hour * 3600 + (minute - offset_minutes) * 60 + second;
  // The year-1 instant reads as Time{} whatever offset wrote it, e.g. 0001-01-01T01:00:00+01:00.
  if (secs == kZeroTimeUnixSeconds && nanos == 0) return Time{};
  // Time counts nanoseconds in 64 bits, from 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z; every Time written in this range reads back.
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= kNanosPerSecond;
  }
  int64_t total;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return Fail(fmt::format("parsing time {}: year out of range", Quote(s)));
  }
  return Time{Duration(total)};
}

// The calendar date in UTC as YYYYMMDD, taken from SplitTime so that instants before 1970 still
// fall on the right day.
std::string FormatDate8(Time t) {
  std::chrono::year_month_day ymd(SplitTime(t).day);
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Example: "[::1]:80" gives host "::1" and port "80", while "a:b:80" is refused for too many
// colons. An empty port after the last colon is accepted.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    if (hostport.empty()) return Fail(std::string(why));
    return Fail(fmt::format("address {}: {}", hostport, why));
  };
  // No '[' may follow position j nor ']' position k: past the brackets of an IPv6 host.
  size_t j = 0, k = 0;
  // The last colon separates the port, so the colons inside a bracketed IPv6 host do not count.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addr_err("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err("missing port in address");
    // The ']' must be followed directly by the last colon: "[::1]:1:2" has too many colons and
    // "[::1]80" lacks its port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addr_err("too many colons in address");
      return addr_err("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addr_err("too many colons in address");
  }
  // For a bracketed host the searches start past its own pair of brackets, so only stray extra
  // ones are refused.
  if (hostport.find('[', j) != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_err("unexpected ']' in address");
  std::string_view port = hostport.substr(colon + 1);
  return HostPort{std::string(host), std::string(port)};
}

// Brackets any host that contains a colon so that SplitHostPort reverses it: "::1" and "80" give
// "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Works on the text alone, without touching the file system. Empty and "." elements vanish, ".."
// removes the element before it, and a ".." with nothing to remove is kept in a relative path but
// dropped at the root. Examples: "/../a/./b/../c/" gives "/a/c", "../x/../../y" gives "../../y",
// and "a/.." gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// '+' reads as a space, and each % needs two hex digits of either case. A bad or cut-off escape
// fails the whole text and quotes up to three bytes of it: "a%4" fails on "%4".
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(fmt::format("invalid URL escape {}", Quote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs keep their given order, duplicates included; nothing is sorted.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// Empty pieces from "&&" are skipped, a piece without '=' gets an empty value, and one bad escape
// fails the whole query: "a=1&&b" gives (a, 1) and (b, "").
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : Split(query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = std::string_view(part).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    QM_ASSIGN_OR_RETURN(std::string k, QueryUnescape(key));
    QM_ASSIGN_OR_RETURN(std::string v, QueryUnescape(value));
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

namespace {

// from_chars over the whole of `s`, after one optional "+" (from_chars takes only "-").
template <typename T>
std::optional<T> ParseWhole(std::string_view s) {
  // One leading '+' is stripped because from_chars refuses it; "+-5" and "++5" are still refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial read such as "12x" fails, and so does a value out of T's range.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) { return ParseWhole<int64_t>(s); }

std::optional<uint64_t> ParseUint(std::string_view s) {
  // A leading digit is required, so unlike ParseInt a '+' or '-' sign is refused.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  return ParseWhole<uint64_t>(s);
}

std::optional<double> ParseFloat(std::string_view s) { return ParseWhole<double>(s); }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters fold; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// Trims ASCII whitespace only, and the result is a view into s.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// With a non-empty sep, n separators give n+1 pieces, so "a,,b" split at "," gives "a", "" and
// "b", and an empty s gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // As Go does: one piece per UTF-8 character (an invalid byte is a piece of its own),
    // rather than looping for ever on a separator found everywhere.
    for (size_t i = 0; i < s.size();) {
      size_t len = DecodeRune(s, i).second;
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

// Runs of ASCII whitespace separate the fields. Leading and trailing runs add no empty field, and
// text of spaces only gives no fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp < 0) return false;
    i += len;
  }
  return true;
}

// Each invalid byte is replaced on its own by the three-byte sequence below, since DecodeRune
// consumes a single byte when it fails.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool VisibleASCIIWord(std::string_view s) {
  if (s.empty()) return false;
  // Bytes from 0x80 up fail the test just as space and control characters do, whether char is
  // signed or not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Valid UTF-8 is kept, and each byte outside it is read as the Latin-1 character of that number:
// 0xE9 becomes C3 A9.
std::string Latin1Repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp < 0) {
      // The byte as the Latin-1 character of the same number, two bytes in UTF-8.
      auto b = static_cast<uint8_t>(s[i]);
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Cuts to at most max_bytes without splitting a character. Example: "h", the two bytes C3 A9 and
// then "llo", cut at 2, steps back from the continuation byte at index 2 to index 1 and gives "h";
// s[cut] is in range because s is longer than max_bytes.
std::string TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

}  // namespace qm::text
