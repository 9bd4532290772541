/*
 * Converts FT8/FT4 message text to a 77-bit payload and back. EncodeMessage normalises the text,
 * splits off up to three fields and tries the standard two-call form (type 1 or 2), then the
 * nonstandard form (type 4), then free text (type 0.0). It returns the first form that succeeds.
 * DecodeMessage reads the type from bits 74-76 and hands the payload to one decoder per type or
 * subtype. Callsigns pass through a shared HashTable, so a call seen in full can later be shown
 * for a 22-, 12- or 10-bit hash. With no table, hashes are still computed, and every hashed field
 * decodes as "<...>".
 */
#include "ft8/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace qm::ft8 {

// Free text needs 13 base-42 digits, and 42^13 is about 2^70.1. That is more than 64 bits, so it
// is built in 128 bits and stored as 7 + 64 payload bits.
__extension__ typedef unsigned __int128 uint128;

namespace {

// A character's index in an alphabet is its digit value. Blank is 0 in every alphabet that has
// one, so blank padding adds nothing to a packed number. A36 has no blank, so the second base-call
// character must be a digit or letter.
constexpr std::string_view A37 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view A36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view Digits = "0123456789";
constexpr std::string_view A27 = " ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view A38 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ/";
constexpr std::string_view A42 = " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";

// Position of `c` in `alphabet`, or -1.
int indexIn(std::string_view alphabet, char c) {
  auto p = alphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return c >= 'A' && c <= 'Z'; }

// All-blank or empty input gives an empty string.
std::string trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Matches "CQ" alone or "CQ " followed by more, but not a word such as "CQX".
bool isCQ(std::string_view s) { return s == "CQ" || s.starts_with("CQ "); }

bool bracketed(std::string_view s) { return s.size() >= 2 && s.front() == '<' && s.back() == '>'; }

// Without every leading "<" and trailing ">".
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return s;
}

// Whether a word can stand for a station: only callsign characters, at least one letter and
// one digit. Every amateur callsign has both; words such as HELLO or TNX have no digit and
// must go out as free text rather than as unreadable hashes.
bool callsignLike(std::string_view s) {
  // 3 to 11 characters, the range that pack58 and the hash can carry.
  if (s.size() < 3 || s.size() > 11) return false;
  bool digit = false, letter = false;
  for (char c : s) {
    if (isDigit(c)) {
      digit = true;
    } else if (isLetter(c)) {
      letter = true;
    } else if (c != '/') {
      return false;
    }
  }
  return digit && letter;
}

// Without a table the hash is still computed, so callers get the same value and the same failure
// on a bad character; nothing is stored.
std::optional<uint32_t> saveCall(HashTable* table, std::string_view call) {
  if (table) return table->Save(call);
  return HashCall(call);
}

// With no table every hashed field reads as unknown, the same text as a hash that was never saved.
std::string lookupCall(const HashTable* table, int width, uint32_t hash) {
  if (!table) return "<...>";
  return table->Lookup(width, hash);
}

}  // namespace

// ---- bits ----

uint64_t ReadBits(std::span<const uint8_t> bytes, int start, int width) {
  // Bit 0 is the top bit of byte 0, and bits are gathered most significant first. Width must be at
  // most 64, and start + width must stay inside bytes. Example: start 74, width 3 reads byte 9,
  // shifts 5, 4 and 3.
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    int bit = start + i;
    v = (v << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
  }
  return v;
}

// Writes the low `width` bits of value, top bit first. Each target bit is set or cleared, so
// earlier contents of those bits are overwritten, not merged.
void WriteBits(std::span<uint8_t> bytes, int start, int width, uint64_t value) {
  for (int i = 0; i < width; ++i) {
    int bit = start + i;
    uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((value >> (width - 1 - i)) & 1u) {
      bytes[bit / 8] |= mask;
    } else {
      bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

// i3 sits in bits 74-76. n3 in bits 71-73 is a subtype only when i3 is 0; other types use those
// bits for their own fields.
int MessageType(const Payload& payload) { return static_cast<int>(ReadBits(payload, 74, 3)); }
int MessageSubtype(const Payload& payload) { return static_cast<int>(ReadBits(payload, 71, 3)); }

// ---- hash table ----

std::optional<uint32_t> HashCall(std::string_view call) {
  // Up to 11 characters are read as a base-38 number, and short calls are padded on the right with
  // blanks (value 0). A trailing blank therefore does not change the hash. The product wraps
  // modulo 2^64, and shifting right by 42 keeps its top 22 bits, so the result is below 2^22.
  if (call.size() > 11) call = call.substr(0, 11);
  uint64_t n = 0;
  for (size_t i = 0; i < 11; ++i) {
    int v = 0;
    if (i < call.size()) {
      v = indexIn(A38, call[i]);
      if (v < 0) return std::nullopt;
    }
    n = n * 38 + static_cast<uint64_t>(v);
  }
  return static_cast<uint32_t>((n * 47055833459ull) >> 42);
}

std::optional<uint32_t> HashTable::Save(std::string_view call) {
  auto h = HashCall(call);
  if (!h) return h;
  // The exclusive lock serialises writers. A later call with the same hash replaces the earlier
  // one. The 12- and 10-bit keys are the top 12 and top 10 bits of the 22-bit hash, so all three
  // maps agree on any call they share.
  std::unique_lock lock(mu_);
  by22_[*h] = std::string(call);
  by12_[static_cast<uint16_t>(*h >> 10)] = std::string(call);
  by10_[static_cast<uint16_t>(*h >> 12)] = std::string(call);
  return h;
}

std::string HashTable::Lookup(int width, uint32_t hash) const {
  // The shared lock lets several look-ups run together, and it is released before the string is
  // built and returned.
  std::shared_lock lock(mu_);
  const std::string* found = nullptr;
  if (width == 22) {
    auto it = by22_.find(hash);
    if (it != by22_.end()) found = &it->second;
  } else if (width == 12 || width == 10) {
    // A hash above 16 bits would alias after the uint16_t cast, so it counts as not found. Any
    // width other than 10, 12 or 22 also gives "<...>".
    if (hash <= 0xffff) {
      const auto& m = width == 12 ? by12_ : by10_;
      auto it = m.find(static_cast<uint16_t>(hash));
      if (it != m.end()) found = &it->second;
    }
  }
  return found ? "<" + *found + ">" : "<...>";
}

std::shared_ptr<HashTable> NewHashTable() { return std::make_shared<HashTable>(); }

// ---- text preparation ----

std::string Normalise(std::string_view text) {
  // Upper-cases the text and rejoins its words with single blanks, so the later splitting only has
  // to look for ' '.
  auto words = text::Fields(text::ToUpper(text));
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Returns the first blank-separated word and the rest, with the rest's leading blanks removed.
// Blank input gives two empty strings. Example: "K1ABC  W9XYZ -12" gives {"K1ABC", "W9XYZ -12"}.
std::pair<std::string, std::string> NextToken(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  s.remove_prefix(b);
  size_t e = s.find(' ');
  if (e == std::string_view::npos) return {std::string(s), {}};
  std::string_view rest = s.substr(e + 1);
  size_t r = rest.find_first_not_of(' ');
  rest = r == std::string_view::npos ? std::string_view{} : rest.substr(r);
  return {std::string(s.substr(0, e)), std::string(rest)};
}

// The CQ modifier of a text that begins "CQ ": 0-999 for three digits, 1000 + the letters
// as a base-27 number for one to four letters.
std::optional<int> ParseCQModifier(std::string_view s) {
  // `s` still starts with "CQ ", so the word begins at index 3 and ends at the next blank. Mixed
  // words such as "1A", or words of one or two digits, have no modifier.
  if (s.size() < 4) return std::nullopt;
  std::string_view word = s.substr(3);
  word = word.substr(0, word.find(' '));
  if (word.empty() || word.size() > 4) return std::nullopt;
  int digits = 0, letters = 0;
  for (char c : word) {
    if (isDigit(c)) {
      ++digits;
    } else if (isLetter(c)) {
      ++letters;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 3 && letters == 0) {
    return (word[0] - '0') * 100 + (word[1] - '0') * 10 + (word[2] - '0');
  }
  // Letters count from A = 1. Example: "DX" is 4*27 + 24 = 132, giving 1132. "ZZZZ" gives the
  // largest value, 1000 + 531440 = 532440.
  if (letters > 0 && digits == 0) {
    int v = 0;
    for (char c : word) v = v * 27 + (c - 'A' + 1);
    return 1000 + v;
  }
  return std::nullopt;
}

// ---- callsign fields ----

int64_t PackBasecall(std::string_view base) {
  // A base call is fitted into six slots with the call-area digit in slot 2. Example: "K1ABC" goes
  // in shifted right as " K1ABC", giving ((((0*36+20)*10+1)*27+1)*27+2)*27+3 = 3957069. If neither
  // case applies, the slots stay blank, and the blank in slot 2 fails the digit check, so -1 is
  // returned.
  if (base.size() < 3) return -1;
  std::string c(6, ' ');
  auto fill = [&](std::string_view from, size_t at) {
    for (size_t i = 0; i < from.size() && at + i < 6; ++i) c[at + i] = from[i];
  };
  // Calls such as 3DA0XYZ or 3XA1ABC have their call-area digit too far in for a base call:
  // they travel hashed or in the nonstandard form, as other stations' encoders send them, so
  // that every receiver shows the call itself.
  if (isDigit(base[2]) && base.size() < 7) {
    fill(base, 0);
  } else if (isDigit(base[1]) && base.size() < 6) {
    fill(base, 1);
  }
  // Slots 3-5 accept only letters or blanks, so a digit after the call area also fails.
  int i0 = indexIn(A37, c[0]), i1 = indexIn(A36, c[1]), i2 = indexIn(Digits, c[2]);
  int i3 = indexIn(A27, c[3]), i4 = indexIn(A27, c[4]), i5 = indexIn(A27, c[5]);
  if (i0 < 0 || i1 < 0 || i2 < 0 || i3 < 0 || i4 < 0 || i5 < 0) return -1;
  // The largest value is 37*36*10*27^3 - 1 = 262177559. Added to kNTokens + kMax22, every result
  // stays below 2^28.
  int64_t n = i0;
  n = n * 36 + i1;
  n = n * 10 + i2;
  n = n * 27 + i3;
  n = n * 27 + i4;
  n = n * 27 + i5;
  return n;
}

// The value ranges are: 0-2 for DE, QRZ and CQ; 3-532443 for CQ with a modifier; kNTokens onwards
// for 22-bit hashes; and kNTokens + kMax22 onwards for base calls. Example: "CQ DX" gives 1132 + 3
// = 1135. The size limit of 8 allows "CQ " plus up to four characters.
Packed28 Pack28(std::string_view s, HashTable* table) {
  if (s == "DE") return {0, 0};
  if (s == "QRZ") return {1, 0};
  if (s == "CQ") return {2, 0};
  if (s.starts_with("CQ ") && s.size() < 8) {
    auto m = ParseCQModifier(s);
    if (!m) return {};
    return {*m + 3, 0};
  }
  // A call in angle brackets is sent as its hash, as a receiver shows it.
  if (bracketed(s)) {
    std::string_view inner = trimBrackets(s);
    if (inner.size() < 3 || inner.size() > 11) return {};
    auto h = saveCall(table, inner);
    if (!h) return {};
    return {kNTokens + static_cast<int32_t>(*h), 0, true};
  }
  int p1 = 0;
  std::string_view base = s;
  // p1 only marks that a suffix was present. Whether it means /P or /R is carried by i3, which
  // encodeStd chooses.
  if (endsWith(s, "/P") || endsWith(s, "/R")) {
    p1 = 1;
    base = s.substr(0, s.size() - 2);
  }
  int64_t n = PackBasecall(base);
  if (n >= 0) {
    // The full text, suffix included, is stored. A character outside the hash alphabet fails the
    // whole field even though the base call packed.
    if (!saveCall(table, s)) return {};
    return {static_cast<int32_t>(kNTokens + kMax22 + n), p1};
  }
  if (s.size() >= 3 && s.size() <= 11 && callsignLike(s)) {
    auto h = saveCall(table, s);
    if (!h) return {};
    return {kNTokens + static_cast<int32_t>(*h), 0, true};
  }
  return {};
}

// Reverses Pack28's ranges. p1 and i3 matter only for a base call.
std::optional<std::string> Unpack28(uint32_t n, int p1, int i3, HashTable* table) {
  if (n < 3) {
    static constexpr const char* tokens[] = {"DE", "QRZ", "CQ"};
    return std::string(tokens[n]);
  }
  if (n <= 1002) return fmt::format("CQ {:03d}", n - 3);
  // Four base-27 digits with leading blanks dropped. Example: 1135 - 1003 = 132, giving "  DX" and
  // then "CQ DX".
  if (n <= 532443) {
    uint32_t m = n - 1003;
    std::string c(4, ' ');
    for (int i = 3; i >= 0; --i) {
      c[i] = A27[m % 27];
      m /= 27;
    }
    size_t b = c.find_first_not_of(' ');
    return "CQ " + c.substr(b == std::string::npos ? 4 : b);
  }
  // Values between the CQ modifiers and kNTokens are never produced by Pack28 and are rejected.
  if (n < static_cast<uint32_t>(kNTokens)) return std::nullopt;
  if (n < static_cast<uint32_t>(kNTokens + kMax22)) return lookupCall(table, 22, n - kNTokens);

  // The base-call digits are taken off in reverse order of PackBasecall. pick writes '_' for an
  // index outside its alphabet instead of reading past it. A 28-bit n keeps the first digit below
  // 37.
  uint32_t m = n - static_cast<uint32_t>(kNTokens + kMax22);
  auto pick = [](std::string_view alphabet, uint32_t v) {
    return v < alphabet.size() ? alphabet[v] : '_';
  };
  std::string c(6, ' ');
  c[5] = pick(A27, m % 27);
  m /= 27;
  c[4] = pick(A27, m % 27);
  m /= 27;
  c[3] = pick(A27, m % 27);
  m /= 27;
  c[2] = pick(Digits, m % 10);
  m /= 10;
  c[1] = pick(A36, m % 36);
  m /= 36;
  c[0] = pick(A37, m);
  // Shown as packed, as other stations' decoders show it.
  std::string call = trimBlanks(c);
  if (call.size() < 3) return std::nullopt;
  // A suffix comes back as /R under type 1 and as /P under type 2. Any other type with p1 set is
  // rejected.
  if (p1) {
    if (i3 == 1) {
      call += "/R";
    } else if (i3 == 2) {
      call += "/P";
    } else {
      return std::nullopt;
    }
  }
  // The unpacked call, with its suffix, is stored, so its hash can be shown later.
  saveCall(table, call);
  return call;
}

// Brackets are dropped and up to 11 characters become a base-38 number with no padding. unpack58
// restores the leading blanks, which read as 0. 38^11 is about 2.39e17, which is below 2^58.
Result<uint64_t> pack58(std::string_view call, HashTable* table) {
  std::string_view t = trimBrackets(call);
  if (t.size() > 11) t = t.substr(0, 11);
  uint64_t n = 0;
  for (char ch : t) {
    int v = indexIn(A38, ch);
    if (v < 0) return Fail(Errorf("ft8: cannot encode {}", text::Quote(call)));
    n = n * 38 + static_cast<uint64_t>(v);
  }
  saveCall(table, t);
  return n;
}

// Always produces 11 digits and trims the blanks. A result shorter than three characters is
// returned but not stored.
std::string unpack58(uint64_t n, HashTable* table) {
  std::string c(11, ' ');
  for (int i = 10; i >= 0; --i) {
    c[i] = A38[n % 38];
    n /= 38;
  }
  std::string call = trimBlanks(c);
  if (call.size() >= 3) saveCall(table, call);
  return call;
}

// ---- grid or report ----

bool isGrid4(std::string_view s) {
  // Two field letters A-R followed by two digits.
  return s.size() == 4 && s[0] >= 'A' && s[0] <= 'R' && s[1] >= 'A' && s[1] <= 'R' &&
         isDigit(s[2]) && isDigit(s[3]);
}

// The text must start with a sign and then have one or two digits. The check below rejects a third
// digit as soon as it is read.
std::optional<int> ParseSignedDD(std::string_view s) {
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  size_t i = 1;
  int v = 0;
  while (i < s.size() && isDigit(s[i])) {
    v = v * 10 + (s[i] - '0');
    ++i;
    if (i > 3) return std::nullopt;  // more than two digits
  }
  if (i == 1) return std::nullopt;
  return s[0] == '-' ? -v : v;
}

int gridNumber(std::string_view g) {
  // Example: "FN42" gives ((5*18+13)*10+4)*10+2 = 10342. "RR99" gives 32399, the largest value,
  // just below kMaxGrid4.
  return (((g[0] - 'A') * 18 + (g[1] - 'A')) * 10 + (g[2] - '0')) * 10 + (g[3] - '0');
}

// The 16-bit grid-or-report value: R1 in bit 15, g15 below. 32401 means "nothing".
int PackGrid(std::string_view s) {
  // An unknown form also returns 32401. encodeStd treats that as a failure whenever the text was
  // not empty.
  if (s.empty()) return 32401;
  if (s == "73") return 32404;
  if (s == "RRR") return 32402;
  // RR73 goes out as the grid square of that name, as other stations' encoders send it;
  // every decoder shows it as RR73 either way.
  if (isGrid4(s)) return gridNumber(s);
  // A rogered grid, the form the decoder prints for it.
  if (s.size() == 6 && s.starts_with("R ") && isGrid4(s.substr(2))) {
    // Bit 15 is R1. Example: "R FN42" gives 32768 + 10342 = 43110.
    return 32768 + gridNumber(s.substr(2));
  }
  int r1 = 0;
  if (s.size() >= 2 && s[0] == 'R' && (s[1] == '+' || s[1] == '-')) {
    r1 = 32768;
    s.remove_prefix(1);
  }
  auto r = ParseSignedDD(s);
  // Reports below -30 would land on the RRR/RR73/73 values or inside the grid range and
  // decode as something else.
  if (!r || *r < -30) return 32401;
  // Example: "-12" gives 32423, and "R+05" gives 32768 + 32440 = 65208. -30 gives 32405, just
  // above the 73 value, and +99 gives 32534, which still fits the 15-bit field.
  return r1 + 32435 + *r;
}

std::string UnpackGrid(int r1, int g) {
  // Reverses gridNumber. Example: 10342/1800 = 5 gives F, 103 % 18 = 13 gives N, and then 4 and 2.
  if (g <= kMaxGrid4) {
    std::string grid = {static_cast<char>('A' + g / 1800 % 18),
                        static_cast<char>('A' + g / 100 % 18), static_cast<char>('0' + g / 10 % 10),
                        static_cast<char>('0' + g % 10)};
    return r1 ? "R " + grid : grid;
  }
  switch (g) {
    case 32401:
      return "";
    case 32402:
      return "RRR";
    case 32403:
      return "RR73";
    case 32404:
      return "73";
  }
  // A signed report with at least two digits. Example: 32423 gives "-12", and with r1 set 32440
  // gives "R+05".
  return fmt::format("{}{:+03d}", r1 ? "R" : "", g - 32435);
}

// ---- encoders ----

Result<Payload> encodeStd(std::string_view first, std::string_view second, std::string_view third,
                          HashTable* table) {
  // Pack28 stores calls in the table as it goes, so a later failure here still leaves them saved.
  // The layout is: first call in bits 0-28, second call in bits 29-57, grid or report in bits
  // 58-73, i3 in bits 74-76.
  Packed28 a = Pack28(first, table);
  if (a.value < 0) return Fail(Errorf("ft8: cannot encode {}", text::Quote(first)));
  Packed28 b = Pack28(second, table);
  if (b.value < 0) return Fail(Errorf("ft8: cannot encode {}", text::Quote(second)));
  // With both calls hashed a station that has heard neither reads nothing; the nonstandard
  // form carries one of them in full.
  if (a.hashed && b.hashed) return Fail("ft8: both calls would be hashed");
  // A CQ, QRZ or DE exists to make the call known: sent as a hash nobody has heard yet, other
  // stations' decoders drop it altogether. Such a call goes in full, in the nonstandard form
  // for a CQ and as free text otherwise, as other stations' encoders send it.
  if (a.value >= 0 && a.value < kNTokens && b.hashed && !bracketed(second)) {
    return Fail(Errorf("ft8: {} would be hashed after {}", text::Quote(second), first));
  }
  // Type 1 covers plain calls and /R. Any /P switches the whole message to type 2, and the decoder
  // then reads each set p1 bit as /P.
  int i3 = 1;
  bool portable = endsWith(first, "/P") || endsWith(second, "/P");
  bool rover = endsWith(first, "/R") || endsWith(second, "/R");
  if (portable) {
    if (rover) return Fail("ft8: /P and /R cannot mix");
    i3 = 2;
  }
  // A compound call with a slash from index 2 on, other than /P or /R, makes a standard CQ fail,
  // so EncodeMessage goes on to the nonstandard form.
  if (isCQ(first)) {
    size_t slash = second.find('/');
    if (slash != std::string_view::npos && slash >= 2 && !endsWith(second, "/P") &&
        !endsWith(second, "/R")) {
      return Fail(Errorf("ft8: a CQ from {} needs the nonstandard form", text::Quote(second)));
    }
  }
  int g = PackGrid(third);
  if (!third.empty() && g == 32401) {
    return Fail(Errorf("ft8: cannot encode {} as grid or report", text::Quote(third)));
  }
  // Payload p{} starts all-zero, so the three trailing bits of byte 9 stay clear.
  Payload p{};
  WriteBits(p, 0, 28, static_cast<uint32_t>(a.value));
  WriteBits(p, 28, 1, static_cast<uint64_t>(a.p1));
  WriteBits(p, 29, 28, static_cast<uint32_t>(b.value));
  WriteBits(p, 57, 1, static_cast<uint64_t>(b.p1));
  WriteBits(p, 58, 16, static_cast<uint64_t>(g));
  WriteBits(p, 74, 3, static_cast<uint64_t>(i3));
  return p;
}

// The layout is: 12-bit hash in bits 0-11, 58-bit full call in bits 12-69, h1 in bit 70, r2 in
// bits 71-72, CQ flag in bit 73, and 4 in bits 74-76.
Result<Payload> encodeNonStd(std::string_view first, std::string_view second,
                             std::string_view third, HashTable* table) {
  // Only a plain CQ: the form has no room for a modifier, which must not be dropped.
  if (first.starts_with("CQ ")) return Fail("ft8: a CQ modifier needs a standard call");
  bool cq = first == "CQ";
  std::string_view hashed, full;
  int h1 = 0;
  uint32_t h12 = 0;
  if (!cq) {
    if (first.size() < 3) return Fail(Errorf("ft8: {} too short", text::Quote(first)));
    if (second.size() < 3) return Fail(Errorf("ft8: {} too short", text::Quote(second)));
    // A bracketed second call is the one hashed, and h1 = 1 tells the decoder that the full call
    // came first. Otherwise the first call is hashed.
    if (bracketed(second)) {
      hashed = second;
      full = first;
      h1 = 1;
    } else {
      hashed = first;
      full = second;
    }
    std::string_view h = trimBrackets(hashed);
    if (!callsignLike(h)) return Fail(Errorf("ft8: cannot hash {}", text::Quote(hashed)));
    auto hash = saveCall(table, h);
    if (!hash) return Fail(Errorf("ft8: cannot hash {}", text::Quote(hashed)));
    // The 12-bit hash is the top 12 bits of the 22-bit one, matching the key that HashTable::Save
    // files under.
    h12 = *hash >> 10;
  } else {
    full = second;
  }
  if (!callsignLike(trimBrackets(full))) {
    return Fail(Errorf("ft8: cannot encode {}", text::Quote(full)));
  }
  QM_ASSIGN_OR_RETURN(uint64_t c58, pack58(full, table));
  if (cq) {
    // A CQ carries the caller's own 12-bit hash, as other stations' encoders send it.
    h12 = HashCall(trimBrackets(full)).value_or(0) >> 10;
  }
  // Only RRR, RR73 and 73 have a code here. With a CQ, r2 stays 0.
  int r2 = 0;
  if (!cq) {
    if (third == "RRR") {
      r2 = 1;
    } else if (third == "RR73") {
      r2 = 2;
    } else if (third == "73") {
      r2 = 3;
    }
  }
  Payload p{};
  WriteBits(p, 0, 12, h12);
  WriteBits(p, 12, 58, c58);
  WriteBits(p, 70, 1, static_cast<uint64_t>(h1));
  WriteBits(p, 71, 2, static_cast<uint64_t>(r2));
  WriteBits(p, 73, 1, cq ? 1 : 0);
  WriteBits(p, 74, 3, 4);
  return p;
}

// Each UTF-8 character counts once, because continuation bytes (10xxxxxx) are skipped.
Result<Payload> encodeFree(std::string_view t) {
  // Count characters, not bytes, so a long text is told apart from one bad character.
  size_t chars = 0;
  for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  if (chars >= 14) return Fail("ft8: free text is limited to 13 characters");
  // Right-aligned: the text fills the low end and blanks (value 0) pad the front.
  uint128 n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    int v = indexIn(A42, t[i]);
    // The rejected character is quoted whole, by extending over its UTF-8 continuation bytes.
    if (v < 0) {
      size_t len = 1;
      while (i + len < t.size() && (static_cast<unsigned char>(t[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
      return Fail(Errorf("ft8: {} cannot be sent in free text", text::Quote(t.substr(i, len))));
    }
    n = n * 42 + static_cast<unsigned>(v);
  }
  Payload p{};
  // The value fills bits 0-70. Bits 71-76 stay zero, which is type 0, subtype 0.
  WriteBits(p, 0, 7, static_cast<uint64_t>(n >> 64));
  WriteBits(p, 7, 64, static_cast<uint64_t>(n));
  return p;
}

Result<Payload> EncodeMessage(std::string_view text, HashTable* table) {
  // Example: "k1abc  w9xyz fn42" becomes "K1ABC W9XYZ FN42".
  std::string t = Normalise(text);
  if (t.empty()) return Fail("ft8: empty message");
  std::string first, rest;
  // "CQ DX K1ABC" keeps "CQ DX" as the first field. "CQ K1ABC" has no modifier, since five
  // characters is too long, so the first field is "CQ".
  if (t.starts_with("CQ ")) {
    if (ParseCQModifier(t)) {
      auto [word, after] = NextToken(std::string_view(t).substr(3));
      first = "CQ " + word;
      rest = after;
    } else {
      first = "CQ";
      rest = t.substr(3);
    }
  } else {
    std::tie(first, rest) = NextToken(t);
  }
  auto [second, rest2] = NextToken(rest);
  auto [third, rest3] = NextToken(rest2);
  // "R" followed by a grid is a rogered grid, the text the decoder prints for it.
  if (third == "R" && isGrid4(rest3)) {
    third = "R " + rest3;
    rest3.clear();
  }
  // Only texts of at most three fields try the structured forms. Free text always encodes the
  // whole normalised text. Example: "HELLO WORLD" fails Pack28 and the callsignLike check, so it
  // goes out as free text.
  if (rest3.empty()) {
    if (auto p = encodeStd(first, second, third, table)) return p;
    if (auto p = encodeNonStd(first, second, third, table)) return p;
  }
  return encodeFree(t);
}

// ---- decoders ----

Result<std::string> decodeStd(const Payload& p, int i3, HashTable* table) {
  // Mirrors encodeStd's layout. The 16-bit grid field is split into R1 (bit 58) and a 15-bit value
  // (bits 59-73).
  auto first = Unpack28(static_cast<uint32_t>(ReadBits(p, 0, 28)),
                        static_cast<int>(ReadBits(p, 28, 1)), i3, table);
  if (!first) return Fail("ft8: bad first callsign");
  auto second = Unpack28(static_cast<uint32_t>(ReadBits(p, 29, 28)),
                         static_cast<int>(ReadBits(p, 57, 1)), i3, table);
  if (!second) return Fail("ft8: bad second callsign");
  std::string third =
      UnpackGrid(static_cast<int>(ReadBits(p, 58, 1)), static_cast<int>(ReadBits(p, 59, 15)));
  std::string out = *first + " " + *second;
  // 32401 unpacks to an empty string, so no trailing blank is added.
  if (!third.empty()) out += " " + third;
  return out;
}

std::string decodeNonStd(const Payload& p, HashTable* table) {
  uint32_t h12 = static_cast<uint32_t>(ReadBits(p, 0, 12));
  uint64_t c58 = ReadBits(p, 12, 58);
  int h1 = static_cast<int>(ReadBits(p, 70, 1));
  int r2 = static_cast<int>(ReadBits(p, 71, 2));
  int c1 = static_cast<int>(ReadBits(p, 73, 1));
  // The full call is unpacked first and stored before the 12-bit look-up. A message can therefore
  // show its own caller's hash, as a CQ does.
  std::string full = unpack58(c58, table);
  std::string hashed = lookupCall(table, 12, h12);
  const std::string& a = h1 ? full : hashed;
  const std::string& b = h1 ? hashed : full;
  // A CQ is sent with h1 = 0, so b is the full call.
  if (c1) return "CQ " + b;
  std::string out = a + " " + b;
  static constexpr const char* tails[] = {"", " RRR", " RR73", " 73"};
  // r2 has two bits, so it always indexes within the four tails.
  return out + tails[r2];
}

std::string decodeFree(const Payload& p) {
  uint128 n = (static_cast<uint128>(ReadBits(p, 0, 7)) << 64) | ReadBits(p, 7, 64);
  // Reads 13 base-42 digits from the right. The blanks that padded the front, and any trailing
  // blanks, are trimmed.
  std::string c(13, ' ');
  for (int i = 12; i >= 0; --i) {
    c[i] = A42[static_cast<size_t>(n % 42)];
    n /= 42;
  }
  return trimBlanks(c);
}

std::string decodeTelemetryHex(const Payload& p) {
  uint128 n = (static_cast<uint128>(ReadBits(p, 0, 7)) << 64) | ReadBits(p, 7, 64);
  // The 7 high bits give two hex digits and the 64 low bits give sixteen.
  std::string hex =
      fmt::format("{:02X}{:016X}", static_cast<unsigned>(n >> 64), static_cast<uint64_t>(n));
  // Without leading zeros, as other stations' decoders print it.
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

// ARRL Field Day sections, numbered from 1 as the payload carries them.
constexpr std::array<std::string_view, 86> kSections = {
    "AB",  "AK",  "AL",  "AR",  "AZ",  "BC",  "CO", "CT",  "DE", "EB",  "EMA", "ENY", "EPA",
    "EWA", "GA",  "GH",  "IA",  "ID",  "IL",  "IN", "KS",  "KY", "LA",  "LAX", "NS",  "MB",
    "MDC", "ME",  "MI",  "MN",  "MO",  "MS",  "MT", "NC",  "ND", "NE",  "NFL", "NH",  "NL",
    "NLI", "NM",  "NNJ", "NNY", "TER", "NTX", "NV", "OH",  "OK", "ONE", "ONN", "ONS", "OR",
    "ORG", "PAC", "PR",  "QC",  "RI",  "SB",  "SC", "SCV", "SD", "SDG", "SF",  "SFL", "SJV",
    "SK",  "SNJ", "STX", "SV",  "TN",  "UT",  "VA", "VI",  "VT", "WCF", "WI",  "WMA", "WNY",
    "WPA", "WTX", "WV",  "WWA", "WY",  "DX",  "PE", "NB"};

// ARRL RTTY Roundup states and provinces, carried as 8001 onwards.
constexpr std::array<std::string_view, 65> kRoundupPlaces = {
    "AL", "AK", "AZ", "AR", "CA", "CO", "CT",  "DE", "FL", "GA", "HI", "ID",  "IL",
    "IN", "IA", "KS", "KY", "LA", "ME", "MD",  "MA", "MI", "MN", "MS", "MO",  "MT",
    "NE", "NV", "NH", "NJ", "NM", "NY", "NC",  "ND", "OH", "OK", "OR", "PA",  "RI",
    "SC", "SD", "TN", "TX", "UT", "VT", "VA",  "WA", "WV", "WI", "WY", "NB",  "NS",
    "QC", "ON", "MB", "SK", "AB", "BC", "NWT", "NF", "LB", "NU", "YT", "PEI", "DC"};
// The 13-bit exchange field holds values up to 8191, but only 8001-8065 name a place. Values below
// 8001 are serial numbers.
constexpr int kRoundupPlaceBase = 8001;

// A callsign field of a contest or DXpedition message, which carries no suffix bit.
Result<std::string> contestCall(const Payload& p, int start, int i3, HashTable* table) {
  // p1 is fixed at 0, so Unpack28 never adds a suffix and the i3 argument has no effect.
  auto call = Unpack28(static_cast<uint32_t>(ReadBits(p, start, 28)), 0, i3, table);
  if (!call) return Fail("ft8: bad callsign");
  return *call;
}

// "K1ABC RR73; W9XYZ <KH1/KH7Z> -12": a fox rogering one hound and sending the next its report.
Result<std::string> decodeDXpedition(const Payload& p, HashTable* table) {
  QM_ASSIGN_OR_RETURN(std::string rogered, contestCall(p, 0, 0, table));
  QM_ASSIGN_OR_RETURN(std::string next, contestCall(p, 28, 0, table));
  std::string fox = lookupCall(table, 10, static_cast<uint32_t>(ReadBits(p, 56, 10)));
  // Five bits give reports from -30 (v = 0) to +32 (v = 31) in steps of 2.
  const int report = 2 * static_cast<int>(ReadBits(p, 66, 5)) - 30;
  return fmt::format("{} RR73; {} {} {:+03d}", rogered, next, fox, report);
}

// "K1ABC W9XYZ R 17B EMA": transmitters, class and section; subtype 4 counts from 17.
Result<std::string> decodeFieldDay(const Payload& p, int n3, HashTable* table) {
  QM_ASSIGN_OR_RETURN(std::string a, contestCall(p, 0, 0, table));
  QM_ASSIGN_OR_RETURN(std::string b, contestCall(p, 28, 0, table));
  const bool roger = ReadBits(p, 56, 1) != 0;
  // Four bits give 1-16 transmitters, and subtype 4 shifts them to 17-32.
  const int transmitters = static_cast<int>(ReadBits(p, 57, 4)) + 1 + (n3 == 4 ? 16 : 0);
  // Three bits give classes A to H.
  const int cls = static_cast<int>(ReadBits(p, 61, 3));
  const auto section = static_cast<size_t>(ReadBits(p, 64, 7));
  // The 7-bit section field counts from 1. Both 0 and values past the 86 entries are rejected.
  if (section < 1 || section > kSections.size()) return Fail("ft8: bad Field Day section");
  return fmt::format("{} {} {}{}{} {}", a, b, roger ? "R " : "", transmitters,
                     static_cast<char>('A' + cls), kSections[section - 1]);
}

// "TU; W9XYZ K1ABC R 579 MA" or "W9XYZ K1ABC 559 0013": report and state or serial number.
Result<std::string> decodeRoundup(const Payload& p, HashTable* table) {
  const bool thanks = ReadBits(p, 0, 1) != 0;
  QM_ASSIGN_OR_RETURN(std::string a, contestCall(p, 1, 3, table));
  QM_ASSIGN_OR_RETURN(std::string b, contestCall(p, 29, 3, table));
  const bool roger = ReadBits(p, 57, 1) != 0;
  // Three bits give 529 to 599 in steps of 10. Example: v = 5 gives 579.
  const int report = 529 + 10 * static_cast<int>(ReadBits(p, 58, 3));
  const int exchange = static_cast<int>(ReadBits(p, 61, 13));
  std::string tail;
  if (exchange >= kRoundupPlaceBase) {
    const auto i = static_cast<size_t>(exchange - kRoundupPlaceBase);
    if (i >= kRoundupPlaces.size()) return Fail("ft8: bad RTTY Roundup state");
    tail = std::string(kRoundupPlaces[i]);
  } else {
    // Serials are zero-padded to four digits. Example: 13 prints as "0013".
    tail = fmt::format("{:04d}", exchange);
  }
  return fmt::format("{}{} {} {}{} {}", thanks ? "TU; " : "", a, b, roger ? "R " : "", report,
                     tail);
}

// "<PA3XYZ> <GM4ABC/P> R 590003 IO91NP": both calls hashed, report, serial and 6-character
// locator.
Result<std::string> decodeEUVHF(const Payload& p, HashTable* table) {
  // The first call comes from the 12-bit map and the second from the 22-bit map. Neither is stored
  // in full by this message.
  std::string a = lookupCall(table, 12, static_cast<uint32_t>(ReadBits(p, 0, 12)));
  std::string b = lookupCall(table, 22, static_cast<uint32_t>(ReadBits(p, 12, 22)));
  const bool roger = ReadBits(p, 34, 1) != 0;
  // Three bits give reports 52-59. The 11-bit serial (0-2047) is printed right after the report,
  // so 59 and 3 read "590003".
  const int report = 52 + static_cast<int>(ReadBits(p, 35, 3));
  const int serial = static_cast<int>(ReadBits(p, 38, 11));
  uint32_t g = static_cast<uint32_t>(ReadBits(p, 49, 25));
  // The locator is a mixed-radix number with digits of 18, 18, 10, 10, 24 and 24. The bound is
  // their product, 18662400, so every digit decodes to a valid character.
  if (g >= 18u * 18 * 10 * 10 * 24 * 24) return Fail("ft8: bad locator");
  std::string grid(6, ' ');
  grid[5] = static_cast<char>('A' + g % 24);
  g /= 24;
  grid[4] = static_cast<char>('A' + g % 24);
  g /= 24;
  grid[3] = static_cast<char>('0' + g % 10);
  g /= 10;
  grid[2] = static_cast<char>('0' + g % 10);
  g /= 10;
  grid[1] = static_cast<char>('A' + g % 18);
  grid[0] = static_cast<char>('A' + g / 18);
  return fmt::format("{} {} {}{}{:04d} {}", a, b, roger ? "R " : "", report, serial, grid);
}

Result<std::string> DecodeMessage(std::span<const uint8_t> payload, HashTable* table) {
  // Bytes beyond the tenth are ignored. The copy means later reads need no bounds beyond the fixed
  // array.
  if (payload.size() < static_cast<size_t>(kPayloadBytes)) {
    return Fail(Errorf("ft8: payload of {} bytes is too short", payload.size()));
  }
  Payload p;
  std::copy_n(payload.begin(), kPayloadBytes, p.begin());
  int i3 = MessageType(p);
  switch (i3) {
    case 1:
    case 2:
      return decodeStd(p, i3, table);
    case 3:
      return decodeRoundup(p, table);
    case 4:
      return decodeNonStd(p, table);
    case 5:
      return decodeEUVHF(p, table);
    case 0: {
      int n3 = MessageSubtype(p);
      if (n3 == 0) return decodeFree(p);
      if (n3 == 1) return decodeDXpedition(p, table);
      if (n3 == 3 || n3 == 4) return decodeFieldDay(p, n3, table);
      if (n3 == 5) return decodeTelemetryHex(p);
      // Only subtypes 0, 1, 3, 4 and 5 are decoded. Every other n3 is an error.
      return Fail(Errorf("ft8: message type 0.{} not supported", n3));
    }
    default:
      return Fail(Errorf("ft8: message type {} not supported", i3));
  }
}

}  // namespace qm::ft8
