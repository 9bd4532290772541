/*
 * Prepares text for the radio's built-in keyer. ExpandCW puts call signs into a macro template.
 * ValidateCW trims and upper-cases a message, then refuses it if it is empty, too long, or holds a
 * character outside Sendable's set. CharLen widens a refused byte to its whole UTF-8 sequence so
 * the error quotes a full character.
 */
#include "civ/cw.h"

#include "base/text.h"

namespace qm::civ {

std::string ExpandCW(std::string_view tmpl, std::string_view myCall, std::string_view theirCall) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A '%' at the very end, or before any other character, is copied as it stands. In "%%C" the
    // first '%' is copied and the second starts the placeholder, giving "%A".
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      char k = tmpl[i + 1];
      if (k == 'C' || k == 'c') {
        out += text::ToUpper(myCall);
        // Skipping the letter and appending the call to out, never to tmpl, keeps expansion to one
        // pass.
        ++i;
        continue;
      }
      if (k == 'R' || k == 'r') {
        out += text::ToUpper(theirCall);
        ++i;
        continue;
      }
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

namespace {

bool Sendable(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return true;
  for (char s : std::string_view("/?.,:'-()=+*@\"")) {
    if (c == s) return true;
  }
  return false;
}

// The length of the UTF-8 sequence starting at s[i], so that an error quotes a whole
// character rather than a fragment of one.
size_t CharLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) counts as one. For 0xC3 0xA9 the lead byte gives 2
  // and the next byte checks as a continuation.
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end shrinks to one byte: the 0xFF in "x\xff" claims 4 but only 1
  // remains.
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

Result<std::string> ValidateCW(std::string_view input) {
  std::string t = text::ToUpper(text::TrimSpace(input));
  if (t.empty()) return Fail("civ: nothing to send");
  // The length is checked after trimming and before the characters. So 30 letters padded with
  // spaces pass, and an over-long message with bad characters reports its length.
  if (t.size() > MaxCWLength) {
    return Fail(
        Errorf("civ: message is {} characters, the radio accepts {}", t.size(), MaxCWLength));
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if (!Sendable(t[i])) {
      return Fail(Errorf("civ: {} cannot be sent as CW", text::Quote(t.substr(i, CharLen(t, i)))));
    }
  }
  return t;
}

}  // namespace qm::civ
