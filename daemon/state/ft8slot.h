// The FT8/FT4 slot clock and the reading of message words that the receive task, the
// sequencer and the transmit path share. Slots are UTC-aligned: 15 s for FT8, 7.5 s for FT4;
// a slot's parity is even (0) or odd (1) counted from the Unix epoch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "ft8/apriori.h"

namespace qm::state {

// How long one slot of the protocol lasts.
Duration SlotLength(ft8::Protocol p);

// The start of the slot holding `t`.
Time SlotStartAt(Time t, Duration slot);
// The parity of the slot holding `t`: whole milliseconds since the epoch divided by the slot's
// milliseconds, modulo 2. 64-bit throughout, so no date overflows it.
int ParityAt(Time t, Duration slot);
// A slot start as HHMMSS in UTC.
std::string SlotLabel(Time slotStart);

// Whether a transmission of parity `parity` may still start in the slot holding `now`: the
// slot has that parity and no more than 16/100 of it has passed. Gives the slot's start.
std::optional<Time> FT8CanStartNow(Time now, Duration slot, int parity);

// The words of a message, split at white space.
std::vector<std::string> MessageWords(std::string_view text);
// A word with its leading and trailing angle brackets taken off (a hashed call's marks).
std::string TrimCallMarks(std::string_view word);

// Word classes of the exchange.
// Four characters: two letters A to R, two digits; "RR73" is not one.
bool IsGridWord(std::string_view w);
// "+" or "-" followed by at least one digit and nothing else.
bool IsReportWord(std::string_view w);
// "R" followed by a report.
bool IsRogerReportWord(std::string_view w);
// "RRR", "RR73" or "73".
bool IsClosingWord(std::string_view w);
// Shaped like a callsign: 3 to 11 letters, digits and slashes with at least one letter and
// one digit, and not a grid or a closing word.
bool IsCallsignShaped(std::string_view w);

// The station that sent a message: after "CQ" the first following word with a digit that is
// not a grid (else the second word), otherwise the second word; without angle brackets. Empty
// for fewer than two words, and when the word taken is not shaped like a callsign (free text
// such as "TNX BOB 73" names nobody).
std::string FT8SenderOf(std::string_view text);

// A signal report for the other station: limited to -30 ... +30 dB, always signed, at least
// two digits ("-05", "+12", "+00").
std::string ReportText(int snr);

}  // namespace qm::state
