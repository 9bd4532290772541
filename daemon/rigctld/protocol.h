// The text of Hamlib's rigctld network protocol as the bridge speaks it: reply codes, the
// capabilities reply, mode names both ways, the frequency argument, and the lines that are not
// the protocol at all but a web browser's request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::rigctld {

// Hamlib's published reply codes.
inline constexpr int kRprtOK = 0;
inline constexpr int kRprtInvalidParam = -1;  // a missing or malformed argument
inline constexpr int kRprtRejected = -9;      // the radio (the session) refused the command
inline constexpr int kRprtUnavailable = -11;  // no such command here

// "RPRT <code>\n".
std::string Rprt(int code);

// The capabilities reply: Hamlib's dump_state layout, protocol version 0, 25 lines, each
// ending in a line feed. Clients read the rig model, the frequency ranges and the mode masks
// from it when they open the connection.
std::string_view DumpState();

// The protocol's name for a session mode: PKT names for AM, FM, LSB and USB in data mode,
// "CWR" and "RTTYR" for the reversed modes, every other name as it is.
std::string HamlibMode(std::string_view mode, bool data_mode);

// A protocol mode name as the session takes it: the session's mode and whether data mode is
// on. Only the 12 names the bridge knows; anything else (WFM, lower case, ...) is none.
struct ModeSetting {
  std::string Mode;
  bool DataMode = false;
};
std::optional<ModeSetting> RadioMode(std::string_view name);

// The argument of set-frequency: a decimal number (fractions and exponents allowed) whose whole
// hertz are taken, the fraction dropped. `Refusal` is 0 when `Hz` holds the frequency, else the
// code to answer: kRprtInvalidParam for a missing, unparsable, not-a-number, zero or negative
// value; kRprtRejected for one too large for 64 bits (an infinity included), which no radio
// can tune to.
struct FreqArg {
  uint64_t Hz = 0;
  int Refusal = 0;
};
FreqArg ParseFreq(std::string_view arg);

// Whether a line is part of an HTTP request rather than the protocol: a request line
// ("POST / HTTP/1.1"), a status line, or a header line ("Host: ...", "Content-Type:text/plain").
// A web page can make a browser send a request to the bridge's port; the body of such a request
// must never be read as commands.
bool LooksLikeHTTP(std::string_view line);

}  // namespace qm::rigctld
