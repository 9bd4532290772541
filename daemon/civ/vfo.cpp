#include "civ/vfo.h"

#include "civ/bcd.h"
#include "civ/commands.h"

namespace qm::civ {

Frame Builder::SelectVFO(bool a) const { return frame(CmdVFO, {a ? SubVFOA : SubVFOB}); }
Frame Builder::EqualiseVFO() const { return frame(CmdVFO, {SubVFOEqualise}); }
Frame Builder::ExchangeVFO() const { return frame(CmdVFO, {SubVFOExchange}); }

Frame Builder::ReadUnselectedFreq() const { return frame(CmdVFOFreq, {kVFOUnselected}); }
Frame Builder::SetUnselectedFreq(uint64_t hz) const {
  std::vector<uint8_t> data{kVFOUnselected};
  auto bcd = EncodeFreqBCD(hz, 5);
  data.insert(data.end(), bcd.begin(), bcd.end());
  return frame(CmdVFOFreq, std::move(data));
}
Frame Builder::ReadUnselectedMode() const { return frame(CmdVFOMode, {kVFOUnselected}); }

}  // namespace qm::civ
