// The CI-V vocabulary: name tables, the command builder (every CI-V command this system
// sends), and the decoder that turns each frame from the radio into one Update.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "civ/frame.h"
#include "civ/scope.h"
#include "civ/vfo.h"

namespace qm::civ {

// Command bytes and sub-commands.
inline constexpr uint8_t CmdFreqBroadcast = 0x00;  // transceive report of a frequency change
inline constexpr uint8_t CmdModeBroadcast = 0x01;  // transceive report of a mode change
inline constexpr uint8_t CmdReadFreq = 0x03;
inline constexpr uint8_t CmdReadMode = 0x04;
inline constexpr uint8_t CmdSetFreq = 0x05;
inline constexpr uint8_t CmdSetMode = 0x06;
inline constexpr uint8_t CmdSplit = 0x0F;
inline constexpr uint8_t SplitOff = 0x00;
inline constexpr uint8_t SplitOn = 0x01;
inline constexpr uint8_t CmdAttenuator = 0x11;
inline constexpr uint8_t CmdLevel = 0x14;
inline constexpr uint8_t CmdMeter = 0x15;
inline constexpr uint8_t CmdFunc = 0x16;
inline constexpr uint8_t CmdSendCW = 0x17;
inline constexpr uint8_t CWAbort = 0xFF;
inline constexpr uint8_t CmdPower = 0x18;
inline constexpr uint8_t CmdMenu = 0x1A;
inline constexpr uint8_t SubFilterWide = 0x03;  // IF filter width index
inline constexpr uint8_t SubDataMode = 0x06;
inline constexpr uint8_t CmdTransmit = 0x1C;
inline constexpr uint8_t SubTXOnOff = 0x00;
inline constexpr uint8_t SubTuner = 0x01;
inline constexpr uint8_t CmdRIT = 0x21;
inline constexpr uint8_t SubRITOffset = 0x00;
inline constexpr uint8_t SubRITOn = 0x01;
inline constexpr uint8_t SubXITOn = 0x02;
inline constexpr uint8_t CmdScope = 0x27;
inline constexpr uint8_t SubScopeOnOff = 0x10;
inline constexpr uint8_t SubScopeDataOutput = 0x11;
inline constexpr uint8_t SubScopeCenterFix = 0x14;
inline constexpr uint8_t SubScopeSpan = 0x15;

// Operating mode byte.
struct Mode {
  uint8_t value = 0;
  // "LSB", "USB", ..., else "mode(%02x)".
  std::string String() const;
  bool operator==(const Mode&) const = default;
};
inline constexpr Mode ModeLSB{0x00};
inline constexpr Mode ModeUSB{0x01};
inline constexpr Mode ModeAM{0x02};
inline constexpr Mode ModeCW{0x03};
inline constexpr Mode ModeRTTY{0x04};
inline constexpr Mode ModeFM{0x05};
inline constexpr Mode ModeCWR{0x07};
inline constexpr Mode ModeRTTYR{0x08};

// Trims blanks, ignores case and every "-": "usb", " cw-r ", "CWR", "rtty-r" all parse.
// Fails with "civ: unknown mode %q".
Result<Mode> ParseMode(std::string_view text);

// Level (sub-command of 0x14).
struct Level {
  uint8_t value = 0;
  std::string String() const;  // "af", "rfGain", ..., else "level"
  bool operator==(const Level&) const = default;
};
inline constexpr Level LevelAF{0x01};
inline constexpr Level LevelRFGain{0x02};
inline constexpr Level LevelSquelch{0x03};
inline constexpr Level LevelNR{0x06};
inline constexpr Level LevelPBTInner{0x07};
inline constexpr Level LevelPBTOuter{0x08};
inline constexpr Level LevelCWPitch{0x09};
inline constexpr Level LevelRFPower{0x0A};
inline constexpr Level LevelMicGain{0x0B};
inline constexpr Level LevelKeySpeed{0x0C};
inline constexpr Level LevelNotch{0x0D};
inline constexpr Level LevelComp{0x0E};
inline constexpr Level LevelNB{0x12};
inline constexpr Level LevelMonitor{0x15};
inline constexpr Level LevelVOXGain{0x16};
// The 15 named levels in the order of reads and of the capability view.
inline constexpr std::array<Level, 15> AllLevels{
    LevelAF,       LevelRFGain,   LevelSquelch, LevelRFPower, LevelMicGain,
    LevelNR,       LevelNB,       LevelComp,    LevelMonitor, LevelKeySpeed,
    LevelPBTInner, LevelPBTOuter, LevelCWPitch, LevelNotch,   LevelVOXGain};
// Exact, case-sensitive match against the 15 names.
std::optional<Level> LevelByName(std::string_view name);

// Meter (sub-command of 0x15).
struct Meter {
  uint8_t value = 0;
  std::string String() const;  // "s", "power", "swr", "alc", "comp", "vd", "id", else "meter"
  bool operator==(const Meter&) const = default;
};
inline constexpr Meter MeterS{0x02};
inline constexpr Meter MeterPower{0x11};
inline constexpr Meter MeterSWR{0x12};
inline constexpr Meter MeterALC{0x13};
inline constexpr Meter MeterComp{0x14};
inline constexpr Meter MeterVd{0x15};
inline constexpr Meter MeterId{0x16};

// Function (sub-command of 0x16).
struct Func {
  uint8_t value = 0;
  std::string String() const;  // "preamp", "agc", ..., else "func"
  bool operator==(const Func&) const = default;
};
inline constexpr Func FuncPreamp{0x02};
inline constexpr Func FuncAGC{0x12};
inline constexpr Func FuncNB{0x22};
inline constexpr Func FuncNR{0x40};
inline constexpr Func FuncAutoNotch{0x41};
inline constexpr Func FuncCompressor{0x44};
inline constexpr Func FuncMonitor{0x45};
inline constexpr Func FuncVOX{0x46};
inline constexpr Func FuncBreakIn{0x47};
inline constexpr Func FuncManualNotch{0x48};
inline constexpr Func FuncTwinPeak{0x4F};
// The 11 named functions in order.
inline constexpr std::array<Func, 11> AllFuncs{FuncPreamp,    FuncAGC,         FuncNB,      FuncNR,
                                               FuncAutoNotch, FuncCompressor,  FuncMonitor, FuncVOX,
                                               FuncBreakIn,   FuncManualNotch, FuncTwinPeak};
std::optional<Func> FuncByName(std::string_view name);

// Model addresses.
inline constexpr uint8_t AddrIC706 = 0x48;
inline constexpr uint8_t AddrIC706MKII = 0x50;
inline constexpr uint8_t AddrIC706MKIIG = 0x58;
inline constexpr uint8_t AddrIC718 = 0x5E;
inline constexpr uint8_t AddrIC703 = 0x68;
inline constexpr uint8_t AddrIC7800 = 0x6A;
inline constexpr uint8_t AddrIC756ProIII = 0x6E;
inline constexpr uint8_t AddrIC7000 = 0x70;
inline constexpr uint8_t AddrIC7700 = 0x74;
inline constexpr uint8_t AddrIC7200 = 0x76;
inline constexpr uint8_t AddrIC7600 = 0x7A;
inline constexpr uint8_t AddrIC9100 = 0x7C;
inline constexpr uint8_t AddrIC7410 = 0x80;
inline constexpr uint8_t AddrIC7100 = 0x88;
inline constexpr uint8_t AddrIC7300 = 0x94;
inline constexpr uint8_t AddrIC7610 = 0x98;
inline constexpr uint8_t AddrIC9700 = 0xA2;
inline constexpr uint8_t AddrIC705 = 0xA4;
inline constexpr uint8_t AddrIC905 = 0xAC;
inline constexpr uint8_t AddrIC7300MK2 = 0xB6;
// The model name of a CI-V address, or "" for an address not in the table.
std::string RadioNameForAddr(uint8_t addr);

// Builds every CI-V command the system sends, addressed To = Radio, From = Controller.
struct Builder {
  uint8_t Radio = 0;
  uint8_t Controller = AddrController;

  Frame ReadFreq() const;
  Frame SetFreq(uint64_t hz) const;
  Frame ReadMode() const;
  Frame SetMode(Mode mode, uint8_t filter) const;  // filter 1 to 3; 0 leaves it out
  Frame SelectVFO(bool a) const;
  Frame EqualiseVFO() const;
  Frame ExchangeVFO() const;
  Frame ReadSplit() const;
  Frame SetSplit(bool on) const;
  Frame ReadAttenuator() const;
  Frame SetAttenuator(uint8_t b) const;  // two BCD digits of dB, 0x00 off
  Frame ReadLevel(Level level) const;
  Frame SetLevel(Level level, int value) const;  // clamped to 0..255
  Frame ReadMeter(Meter meter) const;
  Frame ReadFunc(Func func) const;
  Frame SetFunc(Func func, uint8_t value) const;
  Frame SendCW(std::string_view text) const;  // the caller validates with ValidateCW
  Frame AbortCW() const;
  Frame PowerOff() const;
  Frame ReadFilterWidth() const;
  Frame SetFilterWidth(uint8_t index) const;
  Frame ReadDataMode() const;
  Frame SetDataMode(bool on) const;
  Frame ReadTX() const;
  Frame SetPTT(bool on) const;
  Frame SetTuner(uint8_t value) const;  // 0 off, 1 on, 2 start a tuning cycle (transmits)
  Frame ReadRITOffset() const;
  Frame SetRITOffset(int64_t hz) const;  // clamped to +/-9999 Hz
  Frame ReadRIT() const;
  Frame SetRIT(bool on) const;
  Frame ReadXIT() const;
  Frame SetXIT(bool on) const;
  Frame ReadUnselectedFreq() const;
  Frame SetUnselectedFreq(uint64_t hz) const;
  Frame ReadUnselectedMode() const;
  Frame ScopeOn(bool on) const;
  Frame ScopeDataOutput(bool on) const;
  Frame SetScopeSweepMode(SweepMode mode) const;
  Frame SetScopeCenterMode() const;
  Frame SetScopeSpan(uint64_t hz) const;  // half-width of the centre-mode span
  Frame Raw(uint8_t cmd, std::vector<uint8_t> data = {}) const;

 private:
  Frame frame(uint8_t cmd, std::vector<uint8_t> data) const;
};

Builder NewBuilder(uint8_t radio);

enum class UpdateKind : uint8_t {
  None = 0,
  Freq = 1,
  Mode = 2,
  Sweep = 3,
  Ack = 4,
  Nak = 5,
  Meter = 6,
  Status = 7,
  Ident = 8,
  Level = 9,
  Func = 10,
  Atten = 11,
  TX = 12,
  Split = 13,
  RIT = 14,
  XIT = 15,
  RITOffset = 16,
  SubFreq = 17,
  SubMode = 18,
  FilterWidth = 19,
  DataMode = 20,
};

// One radio event, from either protocol family. Fields a kind does not fill stay zero.
struct Update {
  UpdateKind Kind = UpdateKind::None;
  uint64_t Hz = 0;
  civ::Mode Mode;
  uint8_t Filter = 0;                       // the radio's filter 1 to 3, 0 when not given
  std::shared_ptr<const civ::Sweep> Sweep;  // shared, never copied
  std::string Name;
  uint16_t Value = 0;
  bool On = false;
  int64_t Offset = 0;  // hertz
  std::string ModeName;
  std::string Ident;
};

// Decodes what the radio sends. Radio 0 accepts frames from any address.
struct Decoder {
  uint8_t Radio = 0;
  uint8_t Controller = AddrController;
  Assembler Asm;

  // An update; nullopt for a frame that carries nothing for the session (dropped or of no
  // known form); an error for a known command with a malformed payload.
  Result<std::optional<Update>> Decode(const Frame& f);
};

Decoder NewDecoder(uint8_t radio);

}  // namespace qm::civ
