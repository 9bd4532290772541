// Radio setup from the browser: the stored radio configuration (secrets never sent back), the
// serial-port list, the network scan, the serial sweep, the connection test and the named
// profiles. The endpoints themselves are Server methods (setup.cpp); this header holds the
// rules they share and the radio-link operations they call.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "icom/probe.h"
#include "icom/scan.h"
#include "link/link.h"
#include "link/sweep.h"
#include "store/config.h"
#include "transport/ports_basic.h"

namespace qm::server {

// The radio-link operations behind the setup endpoints. Replaceable so tests can point the
// scan at a fake radio, hold a sweep open or make a listing fail.
struct SetupOps {
  std::function<Result<std::vector<transport::PortInfo>>()> ListPorts;
  std::function<std::vector<icom::Prefix>()> LocalPrefixes;
  // Probes one network for radios on the control port.
  std::function<Result<std::vector<icom::LANProbeResult>>(const icom::Prefix&)> ScanLAN;
  std::function<Result<std::vector<link::SweepResult>>()> Sweep;
  std::function<link::Result(const store::RadioConfig&)> Test;
  // How long a paused link is given to let go of its serial port before the sweep opens it.
  Duration SweepSettle{};
};

// The real operations: port 50001, 1.5 s answers and 96 probes at a time for a scan, 500 ms
// for the link to let go.
SetupOps DefaultSetupOps();

// The operations the endpoints use; DefaultSetupOps() until a test changes them.
SetupOps& CurrentSetupOps();

// A record with every field empty, zero or false: what a request body is read onto, so that a
// key the browser left out never turns into a default.
store::RadioConfig EmptyConfig();

// `incoming` with each secret sent back as the unchanged marker replaced by the stored one.
// The radio's password is carried over only while the radio's address and user stay the same:
// pointed at another radio, a marker reads as no password, so a changed address can never
// draw the stored password out to a host the operator did not log in to before.
store::RadioConfig CarrySecrets(const store::RadioConfig& incoming,
                                const store::RadioConfig& stored);

// Whether two configurations point at the same radio: the same transport and, for a network
// radio, the same address; for a serial radio, the same port; the simulated radio always.
bool SameTarget(const store::RadioConfig& a, const store::RadioConfig& b);

// Whether `path` may name the TQSL program that the log services run: empty (the standard
// place), or an absolute path to a regular executable file named tqsl (also after following
// links) that neither its group nor others can change. The refusal is a sentence for the
// operator.
Status CheckTQSLPath(std::string_view path);

// The whole check a configuration passes before it is saved and put into effect: the link's
// own rules, then the TQSL program. A TQSL program that differs from the
// stored one is taken only from this computer or once a password guards the interface
// (`trusted_peer`), since whoever sets it chooses what the daemon runs.
Status ValidateSetup(const store::RadioConfig& next, const store::RadioConfig& stored,
                     bool trusted_peer);

// A round-trip time as the scan answer shows it: whole milliseconds, "0s", "12ms", "1.5s".
std::string CompactRTT(Duration rtt);

}  // namespace qm::server
