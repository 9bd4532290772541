#include "civ/bands.h"

#include "base/text.h"
#include "civ/commands.h"

namespace qm::civ {

void to_json(json::OrderedJson& j, const Band& b) {
  j = json::OrderedJson{{"name", b.Name},
                        {"lowHz", b.LowHz},
                        {"highHz", b.HighHz},
                        {"defaultHz", b.DefaultHz},
                        {"defaultMode", b.DefaultMode}};
}

const std::vector<Band>& HFBands() {
  static const std::vector<Band> bands{
      {"160m", 1800000, 2000000, 1840000, "LSB"},   {"80m", 3500000, 4000000, 3750000, "LSB"},
      {"60m", 5250000, 5450000, 5357000, "USB"},    {"40m", 7000000, 7300000, 7150000, "LSB"},
      {"30m", 10100000, 10150000, 10130000, "CW"},  {"20m", 14000000, 14350000, 14200000, "USB"},
      {"17m", 18068000, 18168000, 18130000, "USB"}, {"15m", 21000000, 21450000, 21300000, "USB"},
      {"12m", 24890000, 24990000, 24950000, "USB"}, {"10m", 28000000, 29700000, 28400000, "USB"},
      {"6m", 50000000, 54000000, 50150000, "USB"},
  };
  return bands;
}

const std::vector<Band>& VHFBands() {
  static const std::vector<Band> bands{
      {"2m", 144000000, 148000000, 146520000, "FM"},
      {"70cm", 420000000, 450000000, 446000000, "FM"},
  };
  return bands;
}

const std::vector<Band>& AllBands() {
  static const std::vector<Band> bands = [] {
    std::vector<Band> all = HFBands();
    all.insert(all.end(), VHFBands().begin(), VHFBands().end());
    return all;
  }();
  return bands;
}

std::optional<Band> BandFor(uint64_t hz) {
  for (const Band& b : AllBands()) {
    if (b.Contains(hz)) return b;
  }
  return std::nullopt;
}

std::optional<Band> BandByName(std::string_view name) {
  for (const Band& b : AllBands()) {
    if (b.Name == name) return b;
  }
  return std::nullopt;
}

std::vector<Band> BandsForAddr(uint8_t addr) {
  switch (addr) {
    case AddrIC706:
    case AddrIC706MKII: {
      const auto& all = AllBands();
      return std::vector<Band>(all.begin(), all.end() - 1);
    }
    case AddrIC706MKIIG:
    case AddrIC705:
      return AllBands();
    case AddrIC9700:
      return VHFBands();
    default:
      return HFBands();
  }
}

std::vector<uint8_t> AttenuatorSteps(uint8_t addr) {
  if (addr == AddrIC7610) return {0x03, 0x06, 0x09, 0x12, 0x15, 0x18, 0x21};
  return {0x20};
}

std::string PlanMode(uint64_t hz, std::string_view mode) {
  if (!text::EqualFold(mode, "FM")) return std::string(mode);
  if (hz >= 29000000) return std::string(mode);
  if (auto b = BandFor(hz); b && !text::EqualFold(b->DefaultMode, "FM")) return b->DefaultMode;
  return hz < 10000000 ? "LSB" : "USB";
}

}  // namespace qm::civ
