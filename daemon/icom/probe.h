// Asking one address whether a radio's control stream answers there, and clearing a session
// that a radio still holds for a client that vanished without logging out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icom/dial.h"

namespace qm::icom {

// One radio that answered a probe.
struct LANProbeResult {
  std::string Addr;  // the radio's address and port, "192.168.1.40:50001"
  uint32_t RadioSID = 0;
  uint32_t LocalSID = 0;
  Duration RTT{};
};

// Sends are-you-there to `host`:`port` and waits up to `timeout` for I-am-here. No result
// and no error when nothing answered.
Result<std::optional<LANProbeResult>> ProbeLAN(std::string_view host, int port, Duration timeout,
                                               const Env& env = {});

// Logs in and out again, which ends whatever session the radio held. Without a user name
// or password, the same as ForceDisconnect. A login that fails still sends a bare
// disconnect, and then reports the login's error.
Status ForceDisconnectAuth(std::string_view host, std::string_view user, std::string_view password,
                           Duration timeout, const Env& env = {});

// Sends are-you-there and then disconnect to the session the radio names.
Status ForceDisconnect(std::string_view host, Duration timeout, const Env& env = {});

}  // namespace qm::icom
