/*
 * Implements the one-shot diagnostic modes, with every result written for a person to read on
 * `out`. The serial modes go through SerialPorts, whose List, Probe and ProbeCAT can be swapped
 * out. ProbePorts walks each port trying CI-V at several rates and then, only if that found
 * nothing, Kenwood/Yaesu CAT. The network modes call the icom probe, scan, login and connect
 * functions with fixed timeouts. No reply, no radio and a refused login are printed and return Ok.
 * Errors come back only when a mode cannot run: ports cannot be listed, a network is malformed,
 * credentials cannot be resolved, or icom reports another failure.
 */
#include "diagmodes.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "cat/cat.h"
#include "civ/commands.h"
#include "icom/login.h"
#include "icom/packet.h"
#include "icom/probe.h"
#include "icom/stream.h"

namespace qm::daemon {

namespace {

using namespace std::chrono_literals;

// Passed as the per-attempt wait to each serial probe; the tests expect exactly this value.
constexpr Duration kSerialPer = 400ms;
constexpr Duration kLANProbeTimeout = 3s;
constexpr Duration kLANScanTimeout = 1500ms;
// The number of concurrent probes handed to icom::ScanLAN.
constexpr int kLANScanConcurrency = 96;
constexpr Duration kLoginTimeout = 8s;
constexpr Duration kConnectTimeout = 10s;

// Flushes after each line, so progress shows during probes that take a long time.
void Line(std::ostream& out, std::string_view text) {
  out << text << '\n';
  out.flush();
}

// Rounds to whole microseconds before formatting; ProbeLAN and LoginLAN use this, while the scan
// summary uses Millis.
std::string Micros(Duration d) {
  return text::FormatDuration(std::chrono::round<std::chrono::microseconds>(d));
}

std::string Millis(Duration d) {
  return text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

cat::Dialect DialectOf(std::string_view name) {
  // Any dialect name other than "yaesu", including an empty one, is treated as Kenwood.
  return name == "yaesu" ? cat::Yaesu : cat::Kenwood;
}

// Names of the ports a probe covers: the one asked for, or every port.
Result<std::vector<std::string>> PortNames(std::string_view only, const SerialPorts& ports) {
  // A named port is used as given: the port list is not consulted, so a name that is not listed is
  // still probed.
  if (!only.empty()) return std::vector<std::string>{std::string(only)};
  auto list = ports.List();
  if (!list) return Fail(Wrapf(list.error(), "list serial ports"));
  std::vector<std::string> names;
  for (const transport::PortInfo& p : *list) names.push_back(p.Name);
  return names;
}

// Asks one port for a CI-V radio at each rate in turn; true when one answered.
bool ProbeCIV(std::ostream& out, const std::string& port, int baud, const SerialPorts& ports) {
  // The requested rate goes first, then the fixed list; a requested rate that is already in the
  // list is tried twice (19200 is probed, then probed again).
  const int bauds[] = {baud, 19200, 9600, 57600, 38400, 4800};
  for (int b : bauds) {
    auto r = ports.Probe(port, b, transport::CommonCIVAddresses, kSerialPer);
    // An open failure stops the CI-V rates for this port and returns false. ProbePorts then still
    // tries the CAT rates on the same port.
    if (!r) {
      out << fmt::format("  {:<12} could not open: {}\n", port, r.error().message());
      return false;
    }
    // No reply at this rate, so the next rate is tried.
    if (!r->has_value()) continue;
    const transport::ProbeResult& found = **r;
    std::string line =
        fmt::format("  {:<12} RADIO FOUND at {} baud, CI-V address 0x{:02X}", port, b, found.Addr);
    // The model is appended only when the address maps to a known radio name.
    if (std::string name = civ::RadioNameForAddr(found.Addr); !name.empty()) {
      line += fmt::format(" (looks like an {})", name);
    }
    // A zero frequency is left out of the line.
    if (found.FreqHz != 0) {
      line += fmt::format(", tuned to {:.6f} MHz", static_cast<double>(found.FreqHz) / 1e6);
    }
    Line(out, line);
    // The second line leaves the port column blank and gives the flags that start the daemon with
    // what was found.
    out << fmt::format("  {:<12} start it with: -port {} -baud {} -civ-addr 0x{:02X}\n", "", port,
                       b, found.Addr);
    return true;
  }
  return false;
}

// Asks one port for a Kenwood or Yaesu radio at each CAT rate; true when one answered.
bool ProbeText(std::ostream& out, const std::string& port, const SerialPorts& ports) {
  // Open errors and silence are both skipped, and the first rate that answers ends the search.
  for (int b : transport::CATBauds) {
    auto r = ports.ProbeCAT(port, b, kSerialPer);
    if (!r || !r->has_value()) continue;
    const transport::CATProbeResult& found = **r;
    // The reported identity is turned into a model name using the dialect named by the probe.
    out << fmt::format("  {:<12} CAT RADIO FOUND at {} baud: {}\n", port, b,
                       cat::IdentifyModel(DialectOf(found.Dialect), found.Ident));
    out << fmt::format("  {:<12} this is a {}-protocol radio; full support is in progress,\n", "",
                       found.Dialect);
    out << fmt::format("  {:<12} and this fingerprint confirms the wiring already works\n", "");
    return true;
  }
  return false;
}

// Shared by LoginLAN and ConnectLAN; only LoginLAN adds the menu hint after it.
void PrintRejected(std::ostream& out) {
  Line(out, "  REJECTED: the radio refused that username or password.");
}

}  // namespace

Status PrintPorts(std::ostream& out, const SerialPorts& ports) {
  auto list = ports.List();
  // A failure to list ports is an error; an empty list is only reported.
  if (!list) return Fail(Wrapf(list.error(), "list serial ports"));
  if (list->empty()) {
    Line(out, "No serial ports found.");
    Line(out, "On WSL2 a USB device must be attached with usbipd-win before Linux can see it.");
    return Ok();
  }
  for (const transport::PortInfo& p : *list) Line(out, p.Label());
  Line(out, "");
  Line(out, "Not sure which one? Run with -probe to ask each port what is on it.");
  return Ok();
}

Status ProbePorts(std::ostream& out, std::string_view only, int baud, const SerialPorts& ports) {
  // An empty `only` expands to every listed port; a list failure is returned before anything is
  // printed.
  QM_ASSIGN_OR_RETURN(std::vector<std::string> names, PortNames(only, ports));
  if (names.empty()) {
    Line(out, "No serial ports to probe.");
    return Ok();
  }
  out << fmt::format("Probing {} port(s) across common baud rates. This takes a minute.\n\n",
                     names.size());
  out.flush();
  bool any = false;
  for (const std::string& port : names) {
    // The || short-circuits, so CAT rates are probed on a port only when no CI-V rate answered.
    bool found = ProbeCIV(out, port, baud, ports) || ProbeText(out, port, ports);
    if (!found) out << fmt::format("  {:<12} opened, no reply at any baud\n", port);
    out.flush();
    // Tracks whether any port answered, so the setup help prints only when all ports stayed
    // silent.
    any = any || found;
  }
  if (!any) {
    Line(out, "\nNothing answered. Check that the radio is on and its CI-V settings:");
    Line(out, "CI-V Transceive ON, and on radios with a USB hub, note that two COM");
    Line(out, "ports appear and only one of them carries CI-V; try the other one.");
  }
  return Ok();
}

Status ProbeLAN(std::ostream& out, std::string_view host, const icom::Env& env) {
  out << fmt::format("Probing {} UDP {} for an Icom control stream...\n\n", host, env.controlPort);
  out.flush();
  // Errors from the probe itself are returned; an empty result means silence and falls through to
  // the checklist.
  QM_ASSIGN_OR_RETURN(auto found, icom::ProbeLAN(host, env.controlPort, kLANProbeTimeout, env));
  if (!found) {
    Line(out, "  No reply.");
    Line(out, "");
    Line(out, "  Check, in order:");
    Line(out, "   1. MENU > SET > Network > Network Control is ON");
    Line(out, "   2. The radio's IP is correct and it is on this network");
    Line(out, "   3. You are running this on a machine that can reach the radio.");
    Line(out, "      WSL2 and Docker are common culprits: a Docker bridge network");
    Line(out, "      overlapping the radio's subnet silently swallows the traffic.");
    return Ok();
  }
  out << fmt::format("  RADIO FOUND at {}\n", found->Addr);
  out << fmt::format("  round trip     {}\n", Micros(found->RTT));
  out << fmt::format("  radio session  0x{:08X}\n", found->RadioSID);
  Line(out, "");
  Line(out, "  Network Control is on and the radio is reachable.");
  Line(out, "  Next step is login, which needs the Network User ID and Password");
  Line(out, "  from MENU > SET > Network.");
  return Ok();
}

Status ScanLAN(std::ostream& out, std::string_view network, const LANScanner& scanner) {
  std::vector<icom::Prefix> nets;
  // "auto" takes the machine's own prefixes from the scanner; finding none is an error reported
  // before anything is printed.
  if (network == "auto") {
    nets = scanner.LocalPrefixes();
    if (nets.empty()) return Fail("no local IPv4 networks found to scan");
  } else {
    auto p = icom::Prefix::Parse(network);
    // A malformed network fails with the quoted input and an example, wrapping the parser's
    // reason.
    if (!p) {
      return Fail(Wrapf(p.error(), "invalid network {} (try 172.24.50.0/24 or \"auto\")",
                        text::Quote(network)));
    }
    nets.push_back(*p);
  }
  const int port = scanner.Env.controlPort;
  std::vector<icom::LANProbeResult> found;
  for (const icom::Prefix& net : nets) {
    out << fmt::format("Scanning {} on UDP {}...\n", net.String(), port);
    out.flush();
    // A failed scan of one network is printed and skipped, so the rest are still scanned; hits
    // from all networks are collected and listed together at the end.
    auto r = icom::ScanLAN(net, port, kLANScanTimeout, kLANScanConcurrency, scanner.Env);
    if (!r) {
      out << fmt::format("  {}\n", r.error().message());
      continue;
    }
    found.insert(found.end(), r->begin(), r->end());
  }
  Line(out, "");
  if (found.empty()) {
    Line(out, "  No radios answered.");
    Line(out, "");
    Line(out, "  On the radio, check MENU > SET > Network:");
    Line(out, "   - Network Control: ON");
    Line(out, "   - Note the IP Address the radio reports for itself");
    Line(out, "   - Control Port (UDP) should be 50001");
    Line(out, "  Icom radios usually require a power cycle before network");
    Line(out, "  settings take effect. Confirm the LAN cable has link lights.");
    return Ok();
  }
  for (const icom::LANProbeResult& r : found) {
    out << fmt::format("  RADIO FOUND at {}  (round trip {}, session 0x{:08X})\n", r.Addr,
                       Millis(r.RTT), r.RadioSID);
  }
  out.flush();
  return Ok();
}

Status LoginLAN(std::ostream& out, std::string_view host, std::string_view user,
                std::string_view pass, const icom::Env& env, const Getenv& getenv) {
  // Credentials come from the arguments or from `getenv`; if they cannot be resolved, the mode
  // fails before printing its header.
  QM_ASSIGN_OR_RETURN(LANCredentials creds, ResolveLANCredentials(user, pass, getenv));
  out << fmt::format("Authenticating to {} as {}...\n\n", host, text::Quote(creds.user));
  out.flush();
  auto login = icom::Login(host, creds.user, creds.pass, icom::kClientName, kLoginTimeout, env);
  if (!login) {
    // Refused credentials count as an answer: the rejection and where to check the settings are
    // printed, and Ok is returned. Other login errors are returned.
    if (Is(login.error(), icom::ErrBadCredentials)) {
      PrintRejected(out);
      Line(out, "  Check MENU > SET > Network > Network User1 ID and Password.");
      return Ok();
    }
    return Fail(login.error());
  }
  Line(out, "  LOGIN OK");
  out << fmt::format("  round trip       {}\n", Micros(login->RTT));
  out << fmt::format("  connection type  {}\n", text::Quote(login->ConnectionType));
  // The LPCM/uLaw note is skipped for an empty connection type and for "WFVIEW".
  if (!login->ConnectionType.empty() && login->ConnectionType != "WFVIEW") {
    Line(out, "                   (a real radio, so Opus is unavailable and audio");
    Line(out, "                    must be LPCM or uLaw)");
  }
  if (login->Radios.empty()) {
    Line(out, "");
    Line(out, "  No capabilities packet arrived. Login still succeeded.");
    return Ok();
  }
  int n = 0;
  for (const icom::RadioCap& r : login->Radios) {
    // Radios are numbered from 1 in the order the login reported them.
    out << fmt::format("\n  radio {}\n", ++n);
    out << fmt::format("    name           {}\n", text::Quote(r.Name));
    out << fmt::format("    audio device   {}\n", text::Quote(r.AudioName));
    out << fmt::format("    CI-V address   0x{:02X}\n", r.CIVAddr);
    out << fmt::format("    serial baud    {}\n", r.Baud);
    out << fmt::format("    rx/tx rates    0x{:04X} / 0x{:04X}\n", r.RXSample, r.TXSample);
    // The identity is shown as a MAC when UsesMAC is set, and otherwise as the Identity bytes in
    // lowercase hex.
    if (r.UsesMAC) {
      out << fmt::format(
          "    identity       MAC {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x} (commoncap "
          "0x{:04X})\n",
          r.MAC[0], r.MAC[1], r.MAC[2], r.MAC[3], r.MAC[4], r.MAC[5], r.CommonCap);
    } else {
      std::string guid;
      for (uint8_t b : r.Identity) guid += fmt::format("{:02x}", b);
      out << fmt::format("    identity       GUID {} (commoncap 0x{:04X})\n", guid, r.CommonCap);
    }
  }
  Line(out, "");
  Line(out, "  The radio accepted the login. Next, -lan-connect checks that it opens its streams.");
  return Ok();
}

Status ConnectLAN(std::ostream& out, std::string_view host, std::string_view user,
                  std::string_view pass, const icom::Env& env, const Getenv& getenv) {
  QM_ASSIGN_OR_RETURN(LANCredentials creds, ResolveLANCredentials(user, pass, getenv));
  out << fmt::format("Connecting to {} as {}...\n\n", host, text::Quote(creds.user));
  out.flush();
  auto conn = icom::Connect(host, creds.user, creds.pass, icom::kClientName, kConnectTimeout, env);
  if (!conn) {
    if (Is(conn.error(), icom::ErrBadCredentials)) {
      // Unlike LoginLAN, a rejection here prints only the rejection line.
      PrintRejected(out);
      return Ok();
    }
    return Fail(conn.error());
  }
  Line(out, "  STREAMS NEGOTIATED");
  out << fmt::format("  device name    {}\n", text::Quote(conn->Ports.DeviceName));
  out << fmt::format("  CI-V port      {}\n", conn->Ports.CIV);
  out << fmt::format("  audio port     {}\n", conn->Ports.Audio);
  // Only the first reported radio is shown.
  if (!conn->Login.Radios.empty()) {
    const icom::RadioCap& r = conn->Login.Radios.front();
    out << fmt::format("  radio          {} at CI-V 0x{:02X}\n", text::Quote(r.Name), r.CIVAddr);
  }
  Line(out, "");
  Line(out, "  The radio has agreed to open the CI-V stream. Next step is");
  Line(out, "  connecting to it and tunnelling CI-V frames over Ethernet.");
  return Ok();
}

}  // namespace qm::daemon
