// The one-shot diagnostic modes for setting a radio up without the web interface: the serial
// port list and probe, and the network radio's probe, scan, login and stream negotiation. Each
// prints its findings for the operator and returns an error only when it could not do its job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "icom/dial.h"
#include "icom/scan.h"
#include "options.h"
#include "transport/ports_basic.h"
#include "transport/probe.h"

namespace qm::daemon {

// What the serial modes ask of the serial ports; the real ports unless a test says otherwise.
struct SerialPorts {
  std::function<Result<std::vector<transport::PortInfo>>()> List = transport::ListPortsDetailed;
  std::function<Result<std::optional<transport::ProbeResult>>(
      std::string_view port, int baud, std::span<const uint8_t> candidates, Duration per)>
      Probe = transport::Probe;
  std::function<Result<std::optional<transport::CATProbeResult>>(std::string_view port, int baud,
                                                                 Duration per)>
      ProbeCAT = transport::ProbeCAT;
};

// -list-ports: every serial port's label, or what to do when there is none.
Status PrintPorts(std::ostream& out, const SerialPorts& ports = {});

// -probe: asks the port `only` (every port when empty) for a CI-V radio at `baud` and the
// common rates, then for a Kenwood or Yaesu radio, and says how to start with what answered.
Status ProbePorts(std::ostream& out, std::string_view only, int baud,
                  const SerialPorts& ports = {});

// -lan-probe: whether a network radio's control stream answers at `host`.
Status ProbeLAN(std::ostream& out, std::string_view host, const icom::Env& env = {});

// How a network scan finds the machine's own networks and probes one.
struct LANScanner {
  std::function<std::vector<icom::Prefix>()> LocalPrefixes = [] { return icom::LocalPrefixes(); };
  icom::Env Env;
};

// -lan-scan: probes every address of `network` ("172.24.50.0/24", or "auto" for the machine's
// own IPv4 networks) for network radios.
Status ScanLAN(std::ostream& out, std::string_view network, const LANScanner& scanner = {});

// -lan-login: logs in to the radio at `host` and shows what it says about itself. The user
// and password come from the options or the environment. A refused login is an answer, not a
// failure.
Status LoginLAN(std::ostream& out, std::string_view host, std::string_view user,
                std::string_view pass, const icom::Env& env = {},
                const Getenv& getenv = ProcessGetenv);

// -lan-connect: as -lan-login, and has the radio name its stream ports.
Status ConnectLAN(std::ostream& out, std::string_view host, std::string_view user,
                  std::string_view pass, const icom::Env& env = {},
                  const Getenv& getenv = ProcessGetenv);

}  // namespace qm::daemon
