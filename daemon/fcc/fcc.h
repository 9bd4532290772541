// The US state or territory a callsign is licensed in, from a table compiled into the
// program: a gzip stream of 8-byte records (6 bytes of callsign in upper case, padded with
// spaces; 2 bytes of state code), sorted by their callsign bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fcc {

inline constexpr size_t kRecSize = 8;

// The two-letter state of `call` (white space around it and letter case ignored), or "" when
// the table does not list it. The table is unpacked on the first call and kept.
std::string StateFor(std::string_view call);

// The records of a packed table; nothing when it does not unpack or its length is not a
// whole number of records.
std::optional<std::vector<uint8_t>> Unpack(std::span<const uint8_t> packed);

// The look-up of StateFor in the records of an unpacked table.
std::string Lookup(std::span<const uint8_t> records, std::string_view call);

}  // namespace qm::fcc
