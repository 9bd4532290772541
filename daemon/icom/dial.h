// Sockets to the radio: resolving its address, choosing the local interface and port, and
// the local session ID derived from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icom/stream.h"
#include "icom/timing.h"
#include "icom/udp.h"

namespace qm::icom {

// The clock, timers and control port the network radio code runs on; tests hand in a fake
// clock, shorter timers or the port of their own fake radio.
struct Env {
  Clock* clock = nullptr;  // the system clock when not given
  Timings timings;
  // The radio's control port. The protocol fixes it; the other streams' ports come from the
  // radio itself.
  uint16_t controlPort = PortControl;

  Clock& Clk() const { return clock ? *clock : SystemClock(); }
};

struct DialedSocket {
  std::unique_ptr<UDPConn> conn;
  uint32_t LocalSID = 0;
};

// A UDP socket connected to `host`:`port`, bound to the same local port number when it is
// free, and its local session ID.
Result<DialedSocket> DialControl(std::string_view host, int port, Clock& clock);

// A control-stream session to `host` on the environment's control port, with its read
// deadline at now + `timeout`.
Result<std::unique_ptr<Session>> DialSession(std::string_view host, Duration timeout,
                                             const Env& env = {});

// The IPv4 address (host byte order) of the first interface that is up, not loopback and not
// point-to-point, and whose network holds `target`.
std::optional<uint32_t> DirectInterfaceFor(uint32_t target);

// The session ID the radio knows this socket by: the last two bytes of the local IPv4
// address and the local port.
uint32_t LocalSID(const SockAddr& local, const SockAddr& remote);

}  // namespace qm::icom
