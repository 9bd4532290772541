// Text helpers whose output other programs and browsers already expect: quoting as %q,
// durations as "1.5s" or "2m0s", RFC 3339 times, host:port pairs, cleaned paths, URL
// escaping and spaced hex dumps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::text {

// Double-quoted with Go-style escapes: \" \\ \n \t, \xNN for invalid UTF-8 and control
// bytes, \uNNNN for other unprintable characters. Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// A duration the way operators see it in messages: "0s", "850ms", "1.5s", "8s", "2m0s",
// "1h0m0s", "1.234ms", "-3s".
std::string FormatDuration(Duration d);

// Bytes as lower-case hex pairs separated by spaces: "fe fe 94 e0".
std::string HexSpaced(std::span<const uint8_t> bytes);
std::string HexSpaced(std::string_view bytes);

// "2024-05-01T12:00:00Z": UTC, whole seconds. The zero Time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);
// As FormatRFC3339 with the fraction of a second, trailing zeros trimmed.
std::string FormatRFC3339Nano(Time t);
// Reads RFC 3339 with an optional fraction and a "Z" or numeric offset.
// "0001-01-01T00:00:00Z" reads as the zero Time.
Result<Time> ParseRFC3339(std::string_view s);
// The calendar date in UTC as eight digits, "20240501".
std::string FormatDate8(Time t);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[::1]:80" or ":7300". A missing port is an error.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins, bracketing an IPv6 host: "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port);

// The shortest equivalent slash-separated path: "a/../b/" becomes "b", "" becomes ".".
std::string CleanPath(std::string_view path);

// Escapes for a query component: space becomes "+".
std::string QueryEscape(std::string_view s);
// Escapes for one path segment: space becomes "%20".
std::string PathEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space). Bad "%" sequences are an error.
Result<std::string> QueryUnescape(std::string_view s);
// "a=1&b=two+words" in the order given.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& values);
// Parses "a=1&b=2" into pairs in order; a bad escape is an error.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);

// Numbers read strictly, as Go's strconv reads them: no blanks, nothing after the number, and
// nullopt for anything else or a value out of range. ParseInt and ParseFloat take one
// optional sign ("+5", "-5"; "+-5" is refused); ParseUint takes digits only.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<uint64_t> ParseUint(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);

// ASCII case helpers (radio and service texts are ASCII; other bytes pass through).
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// Splits on every occurrence of `sep`; an empty `sep` splits after each UTF-8 character.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);

// UTF-8 validity and repair.
bool ValidUTF8(std::string_view s);
// Each invalid byte sequence becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Whether `s` is one non-empty word of visible ASCII characters: no space, control character
// (CR, LF, ...), DEL or byte beyond ASCII (a telnet command byte among them), so that it can be
// written as one line of a text protocol without saying anything else.
bool VisibleASCIIWord(std::string_view s);
// Text from a source that may send Latin-1 or broken UTF-8 (telnet feeds): valid UTF-8 stays
// as it is, and each byte that is not part of a valid character is read as the Latin-1
// character of that number ("J\xfcrgen" becomes "Jürgen").
std::string Latin1Repaired(std::string_view s);
// At most `max_bytes` bytes of `s`, cut before a character that would not fit whole.
std::string TruncateUTF8(std::string_view s, size_t max_bytes);

// Appends code point `cp` as UTF-8. `cp` must be a valid scalar value (not a surrogate, at
// most U+10FFFF).
void AppendRune(std::string& out, int32_t cp);

}  // namespace qm::text
