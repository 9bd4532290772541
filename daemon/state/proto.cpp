#include "state/proto.h"

namespace qm::state {

const std::map<std::string, uint8_t, std::less<>>& civTXMeters() {
  static const std::map<std::string, uint8_t, std::less<>> table{
      {"power", 0x11}, {"swr", 0x12}, {"alc", 0x13}, {"comp", 0x14}, {"vd", 0x15}, {"id", 0x16},
  };
  return table;
}

const std::set<std::string, std::less<>>& txArming() {
  static const std::set<std::string, std::less<>> set{"vox", "breakIn"};
  return set;
}

const std::map<std::string, rig::Key, std::less<>>& pollKeys() {
  static const std::map<std::string, rig::Key, std::less<>> table{
      {"tx", rig::KeyPTT},
      {"unselFreq", rig::KeySubFreq},
      {"split", rig::KeySplit},
      {"dataMode", rig::KeyDataMode},
      {"rit", rig::KeyRIT},
      {"xit", rig::KeyXIT},
      {"ritOffset", rig::KeyRITOffset},
      {"filterWidth", rig::KeyFilterWidth},
      {"att", rig::KeyAttenuator},
  };
  return table;
}

std::vector<std::string> bandNames(const rig::Profile& p) {
  std::vector<std::string> names;
  names.reserve(p.Bands.size());
  for (const auto& band : p.Bands) names.push_back(band.Name);
  return names;
}

Bytes civProto::ReadFreq() const { return b_.ReadFreq().Encode(); }
Bytes civProto::ReadMode() const { return b_.ReadMode().Encode(); }
Bytes civProto::ReadSMeter() const { return b_.ReadMeter(civ::MeterS).Encode(); }
Bytes civProto::ReadTX() const { return b_.ReadTX().Encode(); }

Bytes civProto::ReadTXMeter(std::string_view meter) const {
  const auto& table = civTXMeters();
  auto it = table.find(meter);
  if (it == table.end()) return {};
  return b_.ReadMeter(civ::Meter{it->second}).Encode();
}

Bytes civProto::SetFreq(uint64_t hz) const { return b_.SetFreq(hz).Encode(); }

Result<Bytes> civProto::SetMode(std::string_view name, uint8_t filter) const {
  QM_ASSIGN_OR_RETURN(civ::Mode m, civ::ParseMode(name));
  return b_.SetMode(m, filter).Encode();
}

Bytes civProto::SetPTT(bool on) const { return b_.SetPTT(on).Encode(); }

Result<Bytes> catProto::SetMode(std::string_view name, uint8_t) const {
  auto bytes = codec_.SetMode(name);
  if (!bytes) return Fail(Error::Wrap("state", bytes.error()));
  return std::move(*bytes);
}

std::shared_ptr<rigProto> protoFor(std::string_view protocol, const civ::Builder& b) {
  if (protocol == "yaesu") return std::make_shared<catProto>(cat::Yaesu);
  if (protocol == "kenwood") return std::make_shared<catProto>(cat::Kenwood);
  return std::make_shared<civProto>(b);
}

std::string protocolName(std::string_view protocol) {
  if (protocol == "kenwood" || protocol == "yaesu") return std::string(protocol);
  return "civ";
}

std::string modelLabelProto(std::string_view protocol, std::string_view model, uint8_t addr) {
  if (protocol == "yaesu") return "Yaesu";
  if (protocol == "kenwood") return "Kenwood";
  std::string name = civ::RadioNameForAddr(addr);
  if (!name.empty()) return name;
  if (!model.empty()) return std::string(model);
  return "Icom";
}

}  // namespace qm::state
