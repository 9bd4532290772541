#include "cat/cat.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace qm::cat {

namespace {

constexpr size_t kMaxUnterminated = 256;

struct ModeChar {
  char c;
  const char* name;
};

constexpr ModeChar kenwoodModes[] = {{'1', "LSB"}, {'2', "USB"}, {'3', "CW"},   {'4', "FM"},
                                     {'5', "AM"},  {'6', "FSK"}, {'7', "CW-R"}, {'9', "FSK-R"}};

constexpr ModeChar yaesuModes[] = {
    {'1', "LSB"},  {'2', "USB"},    {'3', "CW"},     {'4', "FM"},     {'5', "AM"},
    {'6', "RTTY"}, {'7', "CW-R"},   {'8', "DATA-L"}, {'9', "RTTY-R"}, {'A', "DATA-FM"},
    {'B', "FM-N"}, {'C', "DATA-U"}, {'D', "AM-N"},
};

std::span<const ModeChar> Modes(Dialect d) {
  if (d == Yaesu) return yaesuModes;
  return kenwoodModes;
}

std::string ModeNameOf(Dialect d, char c) {
  for (const auto& m : Modes(d)) {
    if (m.c == c) return m.name;
  }
  return "unknown";
}

// GCC 12 at -O3 reports a write past the end of the new vector when a short literal is copied
// in, which cannot happen: the vector is sized from the same range (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
#pragma GCC diagnostic pop

struct IDName {
  Dialect dialect;
  const char* id;
  const char* model;
};

// The identities the radios report, as Hamlib's Kenwood driver also knows them (017 is the
// TS-570D, not the TS-480, which reports 020; 023 is the TS-590SG, a later radio than the
// TS-590S's 021).
constexpr IDName models[] = {
    {Kenwood, "017", "Kenwood TS-570D"},  {Kenwood, "020", "Kenwood TS-480"},
    {Kenwood, "021", "Kenwood TS-590"},   {Kenwood, "022", "Kenwood TS-990"},
    {Kenwood, "023", "Kenwood TS-590SG"}, {Kenwood, "024", "Kenwood TS-890"},
    {Yaesu, "0570", "Yaesu FT-991"},      {Yaesu, "0670", "Yaesu FT-991A"},
    {Yaesu, "0761", "Yaesu FTDX10"},      {Yaesu, "0762", "Yaesu FTDX101"},
    {Yaesu, "0800", "Yaesu FT-710"},
};

}  // namespace

std::string Dialect::String() const { return value == Yaesu.value ? "yaesu" : "kenwood"; }

Codec New(Dialect dialect) { return Codec(dialect); }

std::vector<uint8_t> Codec::ReadFreq() const { return Bytes("FA;"); }

std::vector<uint8_t> Codec::SetFreq(uint64_t hz) const {
  if (dialect_ == Yaesu) return Bytes(fmt::format("FA{:09d};", hz));
  return Bytes(fmt::format("FA{:011d};", hz));
}

std::vector<uint8_t> Codec::ReadMode() const { return Bytes(dialect_ == Yaesu ? "MD0;" : "MD;"); }

Result<std::vector<uint8_t>> Codec::SetMode(std::string_view name) const {
  std::optional<char> c;
  for (const auto& m : Modes(dialect_)) {
    if (name == m.name) c = m.c;
  }
  // Yaesu radios call the upper-sideband data mode DATA-U; accept the name the rest of the
  // station uses for it too.
  if (!c && dialect_ == Yaesu && name == "USB-D") c = 'C';
  if (!c) return Fail(Errorf("cat: no {} mode on a {} radio", name, dialect_.String()));
  if (dialect_ == Yaesu) return Bytes(fmt::format("MD0{};", *c));
  return Bytes(fmt::format("MD{};", *c));
}

std::vector<uint8_t> Codec::SetPTT(bool on) const {
  if (dialect_ == Yaesu) return Bytes(on ? "TX1;" : "TX0;");
  return Bytes(on ? "TX;" : "RX;");
}

std::vector<uint8_t> Codec::ReadPTT() const { return Bytes(dialect_ == Yaesu ? "TX;" : "IF;"); }

std::vector<uint8_t> Codec::ReadSMeter() const { return Bytes("SM0;"); }

std::vector<uint8_t> Codec::ReadID() const { return Bytes("ID;"); }

int Codec::sMeterScale(int64_t n) const {
  if (dialect_ == Yaesu) return static_cast<int>(std::clamp<int64_t>(n, 0, 255));
  return static_cast<int>(std::clamp<int64_t>(n, 0, 30)) * 8;
}

std::vector<civ::Update> Codec::Feed(std::span<const uint8_t> data) {
  buf_.append(data.begin(), data.end());
  std::vector<civ::Update> out;
  size_t start = 0;
  for (;;) {
    size_t semi = buf_.find(';', start);
    if (semi == std::string::npos) break;
    civ::Update u;
    if (parse(std::string_view(buf_).substr(start, semi - start), u)) out.push_back(std::move(u));
    start = semi + 1;
  }
  buf_.erase(0, start);
  if (buf_.size() > kMaxUnterminated) buf_.clear();
  return out;
}

bool Codec::parse(std::string_view msg, civ::Update& u) const {
  auto starts = [&](std::string_view p) { return msg.substr(0, p.size()) == p; };
  // The text after a two-letter command, without the Yaesu main-receiver "0".
  auto rest = [&] {
    std::string_view r = msg.substr(2);
    if (dialect_ == Yaesu && !r.empty() && r[0] == '0') r.remove_prefix(1);
    return r;
  };

  if (starts("FA") && msg.size() > 2) {
    auto hz = text::ParseUint(msg.substr(2));
    if (!hz) return false;
    u.Kind = civ::UpdateKind::Freq;
    u.Hz = *hz;
    return true;
  }
  if (starts("MD")) {
    std::string_view r = rest();
    if (r.size() != 1) return false;
    u.Kind = civ::UpdateKind::Mode;
    u.ModeName = ModeNameOf(dialect_, r[0]);
    return true;
  }
  if (starts("SM")) {
    auto n = text::ParseInt(rest());
    if (!n) return false;
    u.Kind = civ::UpdateKind::Meter;
    // GCC 12 at -O3 reports a possible overlap inside std::string's copy of this literal, which
    // cannot happen (a known false positive of that compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    u.Name = "s";
#pragma GCC diagnostic pop
    u.Value = static_cast<uint16_t>(sMeterScale(*n));
    return true;
  }
  if (dialect_ == Yaesu && starts("TX")) {
    u.Kind = civ::UpdateKind::TX;
    u.On = msg.size() > 2 && msg[2] != '0';
    return true;
  }
  if (dialect_ != Yaesu && starts("IF") && msg.size() >= 31) {
    auto hz = text::ParseUint(text::TrimSpace(msg.substr(2, 11)));
    if (!hz) return false;
    u.Kind = civ::UpdateKind::Status;
    u.Hz = *hz;
    u.On = msg[28] == '1';
    u.ModeName = ModeNameOf(dialect_, msg[29]);
    return true;
  }
  if (starts("ID")) {
    u.Kind = civ::UpdateKind::Ident;
    u.Ident = std::string(msg.substr(2));
    return true;
  }
  return false;
}

std::string IdentifyModel(Dialect dialect, std::string_view id) {
  bool yaesu = dialect == Yaesu;
  if (id.size() == (yaesu ? 4u : 3u)) {
    for (const auto& m : models) {
      if ((m.dialect == Yaesu) == yaesu && id == m.id) return m.model;
    }
  }
  return fmt::format("{} (ID {})", yaesu ? "Yaesu" : "Kenwood", id);
}

}  // namespace qm::cat
