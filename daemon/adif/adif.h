// ADIF, the amateur-radio log interchange format: reading any ADIF text into contacts, writing
// one contact as one record for the outside logbook services, and the duplicate keys by which
// import, history pull, confirmation sync and duplicate merging recognise the same contact.
//
// Everything here is pure: no state, no input or output.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/log.h"

namespace qm::adif {

// Width in seconds of the time bucket of a duplicate key.
inline constexpr int64_t kDedupeBucket = 1800;

// The contacts of every complete record (one ending in <eor>) that has a callsign, in file
// order. Reading starts behind the first <eoh> when there is one. Never fails: malformed tags
// are skipped, an unreadable frequency falls back to the band, an unreadable date leaves the
// zero time.
std::vector<store::QSO> Parse(std::string_view text);

// One contact as one ADIF record: "<call:4>W1AW <freq:9>14.074000 ... <eor>", no line break.
// `my_call` and `my_grid` become station_callsign and my_gridsquare when not empty.
std::string Record(const store::QSO& qso, std::string_view my_call, std::string_view my_grid);

// "CALL|band|mode|bucket": the call as stored, the band holding the frequency (empty when
// none), the folded mode and the bucket number.
std::string DedupeKey(const store::QSO& qso, int64_t bucket);

// The keys of the buckets before, at and after the contact's own, in that order.
std::array<std::string, 3> DedupeKeys(const store::QSO& qso);

// The duplicate-key bucket of a time: Unix seconds divided by kDedupeBucket, truncated toward
// zero (negative before 1970).
int64_t BucketOf(Time t);

// "LSB" and "USB" become "SSB", "CW-R" becomes "CW", "RTTY-R" becomes "RTTY"; every other
// mode, lower-case spellings included, stays as it is.
std::string FoldMode(std::string_view mode);

// The name of the first band of the band plan holding `hz` (edges included), or "".
std::string BandName(uint64_t hz);

// The position of the first occurrence of `needle` in `haystack` ignoring ASCII letter case,
// or npos.
size_t IndexFold(std::string_view haystack, std::string_view needle);

// Maps one record's fields (lower-case names to trimmed values) to a contact; nullopt when the
// record has no callsign.
std::optional<store::QSO> QSOFromFields(const std::map<std::string, std::string, std::less<>>& f);

}  // namespace qm::adif
