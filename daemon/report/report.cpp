#include "report/report.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "civ/commands.h"
#include "transport/probe.h"

namespace qm::report {

namespace {

std::string AddrText(uint8_t addr) { return fmt::format("0x{:02X}", addr); }

// More than three quarters of `asked` went unanswered.
bool MostlySilent(size_t silent, size_t asked) { return silent > asked * 3 / 4; }

size_t Silent(const std::vector<state::ProbeResult>& results) {
  size_t n = 0;
  for (const auto& r : results) n += r.Reply == "no reply";
  return n;
}

// The reply to "ID;" of a Yaesu radio: "ID" and four digits (a Kenwood radio gives three).
bool SaysYaesu(std::string_view reply) {
  if (reply.size() != 7 || !reply.starts_with("ID") || reply.back() != ';') return false;
  for (char c : reply.substr(2, 4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Report BuildCAT(const Radio& radio, Report r, bool allowTX, const Timing& t) {
  const bool yaesu = r.Protocol == "yaesu";
  const auto& questions = yaesu ? YaesuQuestions() : KenwoodQuestions();
  bool saidYaesu = false;
  for (const auto& q : questions) {
    // "TX;" keys a Kenwood radio, and a radio that answers almost nothing in the configured
    // dialect may well be one: the question waits for proof that the radio is a Yaesu.
    if (q.Command == "TX;" && !(allowTX && saidYaesu)) continue;
    state::ProbeResult res = radio.ProbeASCII(std::string(q.Name), q.Command, t.Probe);
    if (q.Command == "ID;") saidYaesu = SaysYaesu(res.Reply);
    r.CATProbes.push_back(std::move(res));
  }
  if (MostlySilent(Silent(r.CATProbes), r.CATProbes.size())) {
    r.Diagnosis = fmt::format(
        "the radio answered almost nothing in the {} dialect. The usual cause is the CAT rate: "
        "the menu's CAT RATE must match the baud configured here. The Find my radio button in "
        "Setup sweeps every rate and both dialects at once. If the radio is a different make "
        "than configured, change Radio make in Setup and run the report again",
        r.Protocol);
  }
  return r;
}

void ScanAddresses(const Radio& radio, Report& r, uint8_t configured, const Timing& t) {
  for (uint8_t addr : transport::CommonCIVAddresses) {
    if (addr == civ::AddrBroadcast || addr == configured) continue;
    civ::Frame f{addr, civ::AddrController, 0x03, {}};
    state::ProbeResult res = radio.Probe("scan " + AddrText(addr), f, t.Scan);
    if (res.Reply == "no reply") continue;
    r.AddressScan.push_back(AddressHit{AddrText(addr), civ::RadioNameForAddr(addr), res.Reply});
  }
  if (!r.AddressScan.empty()) {
    const AddressHit& hit = r.AddressScan.front();
    r.Diagnosis = fmt::format(
        "the radio did not answer at {}, but something answered at {} ({}). Current builds of "
        "Quillmoor find the radio's address by themselves on every serial connect, so this "
        "message means the running build is older than that: update Quillmoor from its "
        "maker's web site and connect again.",
        r.CIVAddr, hit.Addr, hit.LooksLike);
    return;
  }
  r.Diagnosis = fmt::format(
      "nothing answered at {} or any other common address at this baud rate. Run 'quillmoor "
      "-probe' to scan every port, baud rate and address at once. On the radio, set CI-V USB "
      "Baud Rate to 115200, CI-V USB Port to Unlink from [REMOTE], and CI-V Transceive ON. "
      "Radios whose USB is a hub show two COM ports and only one carries CI-V; try the other "
      "one",
      r.CIVAddr);
}

}  // namespace

void to_json(json::OrderedJson& j, const AddressHit& h) {
  j = json::OrderedJson::object();
  j["addr"] = h.Addr;
  if (!h.LooksLike.empty()) j["looksLike"] = h.LooksLike;
  j["reply"] = h.Reply;
}

void to_json(json::OrderedJson& j, const ScopeReport& s) {
  j = json::OrderedJson{{"binsPerSweep", s.Bins},
                        {"ampMaxObserved", s.AmpMax},
                        {"sweepsPerSec", s.SweepsPerSec},
                        {"framesPerSweep", s.FramesPerSweep}};
}

void to_json(json::OrderedJson& j, const AudioReport& a) {
  j = json::OrderedJson{
      {"available", a.Available}, {"negotiatedRate", a.Rate}, {"txNegotiated", a.TX}};
}

void to_json(json::OrderedJson& j, const Report& r) {
  j = json::OrderedJson::object();
  j["generatedAt"] = json::TimeValue(r.GeneratedAt);
  j["transport"] = r.Transport;
  if (r.Radio) j["radio"] = *r.Radio;
  j["model"] = r.Model;
  j["civAddr"] = r.CIVAddr;
  j["freqHz"] = r.FreqHz;
  j["mode"] = r.Mode;
  if (!r.Diagnosis.empty()) j["diagnosis"] = r.Diagnosis;
  if (!r.AddressScan.empty()) j["addressScan"] = r.AddressScan;
  j["scope"] = r.Scope;
  j["audio"] = r.Audio;
  if (!r.Protocol.empty()) j["protocol"] = r.Protocol;
  if (!r.Probes.empty()) j["probes"] = r.Probes;
  if (!r.CATProbes.empty()) j["catProbes"] = r.CATProbes;
}

const std::vector<CIVQuestion>& CIVQuestions() {
  static const std::vector<CIVQuestion> kQuestions = {
      {"read frequency (0x03)", 0x03, {}},
      {"read mode (0x04)", 0x04, {}},
      {"read split (0x0F)", 0x0F, {}},
      {"read TX status (0x1C 0x00)", 0x1C, {0x00}},
      {"read RIT offset (0x21 0x00)", 0x21, {0x00}},
      {"read filter width (0x1A 0x03)", 0x1A, {0x03}},
      {"read data mode (0x1A 0x06)", 0x1A, {0x06}},
      {"S meter (0x15 0x02)", 0x15, {0x02}},
      {"power meter (0x15 0x11)", 0x15, {0x11}},
      {"SWR meter (0x15 0x12)", 0x15, {0x12}},
      {"ALC meter (0x15 0x13)", 0x15, {0x13}},
      {"COMP meter (0x15 0x14)", 0x15, {0x14}},
      {"Vd meter (0x15 0x15)", 0x15, {0x15}},
      {"Id meter (0x15 0x16)", 0x15, {0x16}},
      {"AF level (0x14 0x01)", 0x14, {0x01}},
      {"RF gain (0x14 0x02)", 0x14, {0x02}},
      {"squelch (0x14 0x03)", 0x14, {0x03}},
      {"NR level (0x14 0x06)", 0x14, {0x06}},
      {"RF power (0x14 0x0A)", 0x14, {0x0A}},
      {"mic gain (0x14 0x0B)", 0x14, {0x0B}},
      {"keyer speed (0x14 0x0C)", 0x14, {0x0C}},
      {"notch position (0x14 0x0D)", 0x14, {0x0D}},
      {"comp level (0x14 0x0E)", 0x14, {0x0E}},
      {"break-in delay (0x14 0x0F)", 0x14, {0x0F}},
      {"monitor level (0x14 0x15)", 0x14, {0x15}},
      {"VOX gain (0x14 0x16)", 0x14, {0x16}},
      {"preamp (0x16 0x02)", 0x16, {0x02}},
      {"AGC (0x16 0x12)", 0x16, {0x12}},
      {"noise blanker (0x16 0x22)", 0x16, {0x22}},
      {"noise reduction (0x16 0x40)", 0x16, {0x40}},
      {"auto notch (0x16 0x41)", 0x16, {0x41}},
      {"compressor (0x16 0x44)", 0x16, {0x44}},
      {"monitor (0x16 0x45)", 0x16, {0x45}},
      {"VOX (0x16 0x46)", 0x16, {0x46}},
      {"break-in (0x16 0x47)", 0x16, {0x47}},
      {"manual notch (0x16 0x48)", 0x16, {0x48}},
      {"twin peak (0x16 0x4F)", 0x16, {0x4F}},
      {"scope on/off (0x27 0x10)", 0x27, {0x10}},
      {"scope data output (0x27 0x11)", 0x27, {0x11}},
      {"scope mode (0x27 0x14)", 0x27, {0x14, 0x00}},
      {"scope span (0x27 0x15)", 0x27, {0x15, 0x00}},
      {"scope reference (0x27 0x19)", 0x27, {0x19, 0x00}},
  };
  return kQuestions;
}

const std::vector<CATQuestion>& KenwoodQuestions() {
  static const std::vector<CATQuestion> kQuestions = {
      {"identity", "ID;"},
      {"auto information", "AI;"},
      {"VFO A frequency", "FA;"},
      {"VFO B frequency", "FB;"},
      {"status (IF)", "IF;"},
      {"mode", "MD;"},
      {"S meter", "SM0;"},
      {"S meter (bare)", "SM;"},
      {"RF power", "PC;"},
      {"keyer speed", "KS;"},
      {"filter width", "FW;"},
      {"AF gain", "AG0;"},
      {"RF gain", "RG0;"},
      {"mic gain", "MG;"},
      {"noise blanker", "NB;"},
      {"noise reduction", "NR;"},
      {"preamp", "PA;"},
      {"attenuator", "RA;"},
      {"VOX", "VX;"},
      {"AGC", "GT;"},
      {"squelch", "SQ0;"},
  };
  return kQuestions;
}

const std::vector<CATQuestion>& YaesuQuestions() {
  static const std::vector<CATQuestion> kQuestions = {
      {"identity", "ID;"},
      {"auto information", "AI;"},
      {"VFO A frequency", "FA;"},
      {"VFO B frequency", "FB;"},
      {"status (IF)", "IF;"},
      {"mode", "MD0;"},
      {"S meter", "SM0;"},
      {"transmit state", "TX;"},
      {"RF power", "PC;"},
      {"keyer speed", "KS;"},
      {"filter width", "SH0;"},
      {"narrow", "NA0;"},
      {"AF gain", "AG0;"},
      {"RF gain", "RG0;"},
      {"mic gain", "MG0;"},
      {"noise blanker", "NB0;"},
      {"noise reduction", "NR0;"},
      {"preamp", "PA0;"},
      {"attenuator", "RA0;"},
      {"VOX", "VX;"},
      {"AGC", "GT0;"},
      {"squelch", "SQ0;"},
  };
  return kQuestions;
}

Radio RadioOf(state::Session& s) {
  Radio r;
  r.Snapshot = [&s] { return s.Snapshot(); };
  r.Probe = [&s](std::string name, const civ::Frame& f, Duration timeout) {
    return s.Probe(std::move(name), f, timeout);
  };
  r.ProbeASCII = [&s](std::string name, std::string_view command, Duration timeout) {
    return s.ProbeASCII(std::move(name), command, timeout);
  };
  return r;
}

Report Build(state::Session& s, std::string kind, const std::any& facts) {
  return Build(RadioOf(s), std::move(kind), facts);
}

Report Build(const Radio& radio, std::string kind, const std::any& facts, const Timing& t) {
  const state::State snap = radio.Snapshot();
  Report r;
  r.GeneratedAt = (t.Clock != nullptr ? *t.Clock : SystemClock()).Now();
  r.Transport = std::move(kind);
  if (const auto* lan = std::any_cast<icom::TransportReport>(&facts)) r.Radio = *lan;
  r.Model = snap.Model;
  r.CIVAddr = AddrText(snap.RadioAddr);
  r.FreqHz = snap.FreqHz;
  r.Mode = snap.Mode;
  r.Protocol = snap.Protocol;
  r.Scope = ScopeReport{snap.Stats.SweepBins, snap.Stats.AmpMax, snap.Stats.SweepsPerSec,
                        snap.Stats.FramesPerSweep};
  r.Audio = AudioReport{snap.Audio.Available, snap.Audio.Rate, snap.Audio.TX};

  if (r.Protocol == "kenwood" || r.Protocol == "yaesu") {
    return BuildCAT(radio, std::move(r), snap.AllowTX, t);
  }
  for (const auto& q : CIVQuestions()) {
    civ::Frame f{snap.RadioAddr, civ::AddrController, q.Cmd, q.Sub};
    r.Probes.push_back(radio.Probe(std::string(q.Name), f, t.Probe));
  }
  if (MostlySilent(Silent(r.Probes), r.Probes.size())) ScanAddresses(radio, r, snap.RadioAddr, t);
  return r;
}

}  // namespace qm::report
