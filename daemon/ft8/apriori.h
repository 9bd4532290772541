// A-priori decoding: when a candidate's soft bits do not decode, assume it is a message the
// station expects (a reply to its own call, the current partner's, a CQ), fix the payload
// bits such a message must have, and try again.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ft8/coding.h"
#include "ft8/message.h"

namespace qm::ft8 {

enum Protocol : int { ProtocolFT8 = 0, ProtocolFT4 = 1 };

// Magnitude given to a soft bit the hypothesis fixes.
inline constexpr float kAPKnownMagnitude = 8.0f;

struct APHypothesis {
  std::string Label;  // "qso", "mycall" or "cq"
  Payload mask{};     // payload bits the hypothesis fixes
  Payload bits{};     // their values; 0 outside the mask

  bool Matches(const Payload& payload) const;
};

// Hypotheses in the order "qso", "mycall", "cq", leaving out those that cannot be built.
// Either call may be empty. The calls are packed (and so stored in `table`).
std::vector<APHypothesis> APHypotheses(std::string_view myCall, std::string_view partner,
                                       HashTable* table);

// A hypothesis fixing the first callsign field (and the second, when given) and the type.
std::optional<APHypothesis> APStd(std::string label, std::string_view first,
                                  std::string_view second, HashTable* table);

// Tries each hypothesis in order on 174 normalised soft bits; returns the first payload whose
// BP decode passes the CRC and agrees with its hypothesis.
std::optional<Payload> APDecode(const SoftBits& soft, int iterations,
                                std::span<const APHypothesis> hypotheses, Protocol protocol);

}  // namespace qm::ft8
