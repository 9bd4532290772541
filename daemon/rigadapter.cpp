/*
 * Adapts the session to the bridge's Radio contract: each command call returns the session's own
 * Status unchanged, and Snapshot copies seven fields of the session's state into the bridge's
 * smaller record.
 */
#include "rigadapter.h"

namespace qm::daemon {

void SessionRadio::KeepalivePTT(const std::string& holder) { session_.KeepalivePTT(holder); }

Status SessionRadio::KeyPTT(const std::string& holder) { return session_.KeyPTT(holder); }

Status SessionRadio::SetDataMode(bool on) { return session_.SetDataMode(on); }

Status SessionRadio::SetFreq(uint64_t hz) { return session_.SetFreq(hz); }

Status SessionRadio::SetMode(std::string_view name, uint8_t filter) {
  return session_.SetMode(name, filter);
}

Status SessionRadio::SetSplit(bool on) { return session_.SetSplit(on); }

rigctld::Snapshot SessionRadio::Snapshot() {
  state::State st = session_.Snapshot();
  rigctld::Snapshot out;
  out.FreqHz = st.FreqHz;
  out.Mode = st.Mode;
  out.DataMode = st.DataMode;
  out.FilterWidthHz = st.FilterWidthHz;
  out.Split = st.Split;
  // TXKeyed makes a key the session has just taken read as transmitting before the radio's next
  // report arrives.
  out.Transmitting = st.Transmitting || st.TXKeyed;
  out.SubFreqHz = st.SubFreqHz;
  return out;
}

Status SessionRadio::UnkeyPTT(const std::string& holder) { return session_.UnkeyPTT(holder); }

}  // namespace qm::daemon
