// The radio report: a read-only questionnaire put to the connected radio, written as one JSON
// file that tells the developers what an untested model answers. It asks a fixed list of
// questions (CI-V, or the Kenwood or Yaesu text commands), adds what the station snapshot
// knows and, when the radio at the configured address stays almost silent, looks for it at
// the other common addresses and says what to try.
//
// Nothing in it sets anything on the radio or keys it.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "civ/frame.h"
#include "icom/lan.h"
#include "state/session.h"

namespace qm::report {

// Another CI-V address that answered while the configured one did not.
struct AddressHit {
  std::string Addr;       // "0x94"
  std::string LooksLike;  // the model that uses the address by default; "" when none
  std::string Reply;
  bool operator==(const AddressHit&) const = default;
};

struct ScopeReport {
  int Bins = 0;
  int AmpMax = 0;
  double SweepsPerSec = 0;
  double FramesPerSweep = 0;
};

struct AudioReport {
  bool Available = false;
  int Rate = 0;  // Hz
  bool TX = false;
};

struct Report {
  Time GeneratedAt;
  std::string Transport;                       // "serial", "lan" or "mock"
  std::optional<icom::TransportReport> Radio;  // a network radio's handshake
  std::string Model;
  std::string CIVAddr;  // "0xB6"
  uint64_t FreqHz = 0;
  std::string Mode;
  std::string Diagnosis;
  std::vector<AddressHit> AddressScan;
  ScopeReport Scope;
  AudioReport Audio;
  std::string Protocol;  // "civ", "kenwood" or "yaesu"
  std::vector<state::ProbeResult> Probes;
  std::vector<state::ProbeResult> CATProbes;
};

void to_json(json::OrderedJson& j, const AddressHit& h);
void to_json(json::OrderedJson& j, const ScopeReport& s);
void to_json(json::OrderedJson& j, const AudioReport& a);
void to_json(json::OrderedJson& j, const Report& r);

// One CI-V question: its name, command and sub-command bytes.
struct CIVQuestion {
  std::string_view Name;
  uint8_t Cmd;
  std::vector<uint8_t> Sub;
};
// One text command and its name.
struct CATQuestion {
  std::string_view Name;
  std::string_view Command;
};

// The questions, in the order they are asked.
const std::vector<CIVQuestion>& CIVQuestions();
const std::vector<CATQuestion>& KenwoodQuestions();
// Includes "TX;", which reads the transmit state of a Yaesu radio but keys a Kenwood one: it
// is asked only of a radio that said it is a Yaesu, and only while transmitting is allowed.
const std::vector<CATQuestion>& YaesuQuestions();

// What a report needs of the radio session.
struct Radio {
  std::function<state::State()> Snapshot;
  std::function<state::ProbeResult(std::string name, const civ::Frame&, Duration)> Probe;
  std::function<state::ProbeResult(std::string name, std::string_view command, Duration)>
      ProbeASCII;
};
// The session as a report's radio; the session must outlive it.
Radio RadioOf(state::Session& s);

// How long each question waits; tests shorten them.
struct Timing {
  Duration Probe = std::chrono::milliseconds(600);
  Duration Scan = std::chrono::milliseconds(300);  // each other address of the scan
  qm::Clock* Clock = nullptr;                      // the system clock
};

// The full report of a connected radio. `kind` and `facts` are what the session's
// HandshakeFacts gave. Takes about 42 x 600 ms at most, and 6 s more when the radio is silent.
// Never fails.
Report Build(state::Session& s, std::string kind, const std::any& facts);
Report Build(const Radio& radio, std::string kind, const std::any& facts, const Timing& t = {});

}  // namespace qm::report
