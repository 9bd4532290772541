// CW text for the radio's own keyer (CI-V 0x17): macro expansion and the check of what the
// keyer can send.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::civ {

inline constexpr size_t MaxCWLength = 30;  // characters the radio takes in one 0x17 command

// Fills the macro placeholders in one left-to-right pass: "%C"/"%c" become my call and
// "%R"/"%r" their call, both upper-cased; the rest is left as written.
std::string ExpandCW(std::string_view tmpl, std::string_view myCall, std::string_view theirCall);

// The text as the radio will be sent it (trimmed, upper case), or an error for the operator:
// "civ: nothing to send", "civ: message is %d characters, the radio accepts %d",
// "civ: %q cannot be sent as CW".
Result<std::string> ValidateCW(std::string_view text);

}  // namespace qm::civ
