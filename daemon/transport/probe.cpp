#include "transport/probe.h"

#include <chrono>
#include <vector>

#include "civ/bcd.h"
#include "civ/frame.h"
#include "transport/serial.h"

namespace qm::transport {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kReadBuffer = 4096;
constexpr uint8_t kCmdReadFreq = 0x03;

// An answer is any frame that did not come from the controller (our own echo on a one-wire
// bus) or from the broadcast address.
bool IsAnswer(const civ::Frame& f) {
  return f.From != civ::AddrController && f.From != civ::AddrBroadcast;
}

// Writes the probe frame to `addr` and reads until `per` has passed. Gives the first
// answering frame, nothing, or the write's error.
Result<std::optional<civ::Frame>> AskOne(SerialPort& port, uint8_t addr, Duration per) {
  auto frame = ProbeFrame(addr);
  auto written = port.Write(frame);
  if (!written) return Fail(written.error());
  auto deadline = SteadyClock::now() + per;
  civ::Scanner scanner;
  std::vector<uint8_t> buf(kReadBuffer);
  for (auto now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    auto n = port.ReadFor(buf, deadline - now);
    if (!n) return std::optional<civ::Frame>();  // a read error moves on to the next address
    if (*n == 0) continue;
    for (auto& f : scanner.Feed(std::span(buf.data(), *n))) {
      if (IsAnswer(f)) return std::optional<civ::Frame>(std::move(f));
    }
  }
  return std::optional<civ::Frame>();
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The answers a CAT radio gives to a command it could not take: "?" (not understood), "E"
// (communication error), "O" (buffer overflow); and nothing at all between two semicolons.
bool IsErrorReply(std::string_view reply) {
  return reply.empty() || reply == "?" || reply == "E" || reply == "O";
}

}  // namespace

std::array<uint8_t, 6> ProbeFrame(uint8_t addr) {
  return {civ::kPreamble, civ::kPreamble, addr, civ::AddrController, kCmdReadFreq, civ::kTerminus};
}

Result<std::optional<ProbeResult>> Probe(std::string_view port_name, int baud,
                                         std::span<const uint8_t> candidates, Duration per) {
  QM_ASSIGN_OR_RETURN(auto port, OpenSerial(port_name, baud));
  for (uint8_t addr : candidates) {
    auto answer = AskOne(*port, addr, per);
    if (!answer) return Fail(Wrapf(answer.error(), "write to {}", port_name));
    if (!*answer) continue;
    const civ::Frame& f = **answer;
    ProbeResult result{std::string(port_name), f.From, 0, addr};
    if (f.Cmd == kCmdReadFreq && f.Payload.size() >= 5) {
      if (auto hz = civ::DecodeFreqBCD(std::span(f.Payload).first(5))) result.FreqHz = *hz;
    }
    return std::optional<ProbeResult>(std::move(result));
  }
  return std::optional<ProbeResult>();
}

uint8_t SerialPort::DiscoverCIVAddr(uint8_t first, Duration per, Duration budget,
                                    std::stop_token stop) {
  auto deadline = SteadyClock::now() + budget;
  std::vector<uint8_t> candidates;
  if (first != 0) candidates.push_back(first);
  for (uint8_t a : CommonCIVAddresses) {
    if (a != first) candidates.push_back(a);
  }
  for (uint8_t addr : candidates) {
    if (SteadyClock::now() >= deadline || stop.stop_requested()) return 0;
    auto answer = AskOne(*this, addr, per);
    if (!answer) return 0;
    if (*answer) {
      discovered_.store((*answer)->From);
      return (*answer)->From;
    }
  }
  return 0;
}

std::optional<CATProbeResult> ParseCATIdent(std::string_view reply) {
  if (reply.size() <= 4 || !reply.starts_with("ID")) return std::nullopt;
  std::string_view digits = reply.substr(2);
  if (!AllDigits(digits)) return std::nullopt;
  CATProbeResult r;
  r.Ident = std::string(digits);
  r.Dialect = digits.size() == 3 ? "kenwood" : "yaesu";
  return r;
}

Result<std::optional<CATProbeResult>> ProbeCAT(std::string_view port_name, int baud, Duration per) {
  QM_ASSIGN_OR_RETURN(auto port, OpenSerial(port_name, baud));
  // A radio collects text up to ";". It may still hold bytes of an earlier probe (CI-V frames,
  // or a command at another line speed), and would read "<those bytes>ID" as one bad command
  // and never answer: the leading ";" ends whatever came before.
  const uint8_t ask[] = {';', 'I', 'D', ';'};
  if (auto w = port->Write(ask); !w) return Fail(Wrapf(w.error(), "write to {}", port_name));
  auto deadline = SteadyClock::now() + per;
  std::string collected;
  uint8_t buf[256];
  for (;;) {
    for (size_t semi; (semi = collected.find(';')) != std::string::npos;) {
      const std::string reply = collected.substr(0, semi);
      collected.erase(0, semi + 1);
      // The radio's error answer to the bytes the leading ";" ended says nothing about it.
      if (IsErrorReply(reply)) continue;
      auto result = ParseCATIdent(reply);
      if (result) result->Port = std::string(port_name);
      return result;
    }
    auto now = SteadyClock::now();
    if (now >= deadline) return std::optional<CATProbeResult>();
    auto n = port->ReadFor(buf, deadline - now);
    if (!n) return std::optional<CATProbeResult>();
    collected.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace qm::transport
