// The rigctld bridge's view of the radio session: the bridge asks for a small contract, and
// this forwards each of its operations to the one session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rigctld/radio.h"
#include "state/session.h"

namespace qm::daemon {

class SessionRadio final : public rigctld::Radio {
 public:
  // The session must outlive the adapter.
  explicit SessionRadio(state::Session& session) : session_(session) {}

  void KeepalivePTT(const std::string& holder) override;
  Status KeyPTT(const std::string& holder) override;
  Status SetDataMode(bool on) override;
  // Tunes with the band plan's mode after, as a browser's tuning does.
  Status SetFreq(uint64_t hz) override;
  Status SetMode(std::string_view name, uint8_t filter) override;
  Status SetSplit(bool on) override;
  // The snapshot reduced to what the bridge reads; transmitting while the radio reports it or
  // while the session has keyed it.
  rigctld::Snapshot Snapshot() override;
  Status UnkeyPTT(const std::string& holder) override;

 private:
  state::Session& session_;
};

}  // namespace qm::daemon
