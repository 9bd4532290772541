/*
 * Works out the UTC-aligned slot clock from whole milliseconds since the epoch, and sorts the
 * words of decoded messages into the exchange's classes. SlotStartAt and ParityAt use the same
 * floor division, so a time's slot start and its parity always agree, and FT8CanStartNow builds on
 * both. The word tests build on MessageWords and TrimCallMarks, and FT8SenderOf uses them to pick
 * the sending station out of a message.
 */
#include "state/ft8slot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace qm::state {

using namespace std::chrono_literals;

// FT4 slots are half as long as FT8 slots; any protocol value other than FT4 gets the FT8 length.
Duration SlotLength(ft8::Protocol p) { return p == ft8::ProtocolFT4 ? 7500ms : 15000ms; }

namespace {

int64_t MillisOf(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// Clamped to at least 1 ms, so a zero or sub-millisecond slot never becomes a division by zero in
// the callers.
int64_t SlotMillis(Duration slot) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(slot).count());
}

bool IsUpperAlpha(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Time SlotStartAt(Time t, Duration slot) {
  const int64_t ms = SlotMillis(slot);
  const int64_t at = MillisOf(t);
  // Floor division, so times before the epoch still fall into the slot that holds them.
  int64_t n = at / ms;
  // C++ division truncates toward zero, so a negative remainder means the true floor is one lower:
  // at = -1 with ms = 15000 gives n = 0, which is corrected to -1.
  if (at % ms < 0) --n;
  return Time{} + std::chrono::milliseconds(n * ms);
}

int ParityAt(Time t, Duration slot) {
  const int64_t ms = SlotMillis(slot);
  const int64_t at = MillisOf(t);
  int64_t n = at / ms;
  if (at % ms < 0) --n;
  // The double modulo keeps the result at 0 or 1 for negative slot numbers too: n = -1 gives (-1 +
  // 2) % 2 = 1.
  return static_cast<int>(((n % 2) + 2) % 2);
}

std::string SlotLabel(Time slotStart) {
  auto day = std::chrono::floor<std::chrono::days>(slotStart);
  std::chrono::hh_mm_ss<std::chrono::seconds> hms(
      std::chrono::floor<std::chrono::seconds>(slotStart - day));
  return fmt::format("{:02}{:02}{:02}", hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<Time> FT8CanStartNow(Time now, Duration slot, int parity) {
  Time s = SlotStartAt(now, slot);
  if (ParityAt(s, slot) != parity) return std::nullopt;
  // Scaling both sides avoids fractions: 16/100 of a 15 s slot is 2.4 s, so 2400 ms into the slot
  // still passes and 2500 ms does not; for 7.5 s slots the limit is 1.2 s.
  if ((now - s) * 100 > slot * 16) return std::nullopt;
  return s;
}

std::vector<std::string> MessageWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only non-empty runs are kept, so leading, trailing or repeated white space adds no empty
    // words.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string TrimCallMarks(std::string_view word) {
  size_t b = 0, e = word.size();
  while (b < e && (word[b] == '<' || word[b] == '>')) ++b;
  while (e > b && (word[e - 1] == '<' || word[e - 1] == '>')) --e;
  return std::string(word.substr(b, e - b));
}

bool IsGridWord(std::string_view w) {
  // RR73 has to be refused by name: R and R lie within A to R and 7 and 3 are digits, so it would
  // otherwise pass as a grid.
  if (w.size() != 4 || w == "RR73") return false;
  return w[0] >= 'A' && w[0] <= 'R' && w[1] >= 'A' && w[1] <= 'R' && IsDigit(w[2]) && IsDigit(w[3]);
}

bool IsReportWord(std::string_view w) {
  if (w.size() < 2 || (w[0] != '+' && w[0] != '-')) return false;
  return std::all_of(w.begin() + 1, w.end(), IsDigit);
}

bool IsRogerReportWord(std::string_view w) {
  // "RR73" fails here because its tail "R73" does not start with a sign.
  return w.size() >= 3 && w[0] == 'R' && IsReportWord(w.substr(1));
}

bool IsClosingWord(std::string_view w) { return w == "RRR" || w == "RR73" || w == "73"; }

bool IsCallsignShaped(std::string_view w) {
  if (w.size() < 3 || w.size() > 11) return false;
  // Checked first because grids such as "FN42" and "RR73" would otherwise pass the
  // letter-and-digit test.
  if (IsGridWord(w) || IsClosingWord(w)) return false;
  bool letter = false, digit = false;
  for (char c : w) {
    if (IsUpperAlpha(c)) {
      letter = true;
    } else if (IsDigit(c)) {
      digit = true;
    } else if (c != '/') {
      return false;
    }
  }
  return letter && digit;
}

std::string FT8SenderOf(std::string_view text) {
  std::vector<std::string> words = MessageWords(text);
  if (words.size() < 2) return "";
  std::string pick = words[1];
  if (words[0] == "CQ") {
    // The scan skips modifiers without digits ("DX", "POTA") and grids; when nothing fits, pick
    // stays the second word. "CQ FN43 RR73" picks RR73, which the shape test then refuses.
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      bool hasDigit = std::any_of(w.begin(), w.end(), IsDigit);
      if (hasDigit && !IsGridWord(w)) {
        pick = w;
        break;
      }
    }
  }
  std::string call = TrimCallMarks(pick);
  return IsCallsignShaped(call) ? call : "";
}

// "{:+03d}" pads to a width of three including the sign, so -7 becomes "-07" and 0 becomes "+00".
std::string ReportText(int snr) { return fmt::format("{:+03d}", std::clamp(snr, -30, 30)); }

}  // namespace qm::state
