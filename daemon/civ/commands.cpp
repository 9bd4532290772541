/*
 * Maps CI-V byte codes to the names the rest of the daemon uses, builds outgoing frames, and
 * decodes incoming ones. Each Builder method picks a command byte and payload and hands them to
 * the private frame(), which stamps To = Radio and From = Controller. Decoder::Decode first drops
 * frames by source address, then switches on the command byte, checks the payload length, converts
 * BCD fields through the bcd helpers and fills one Update. Scope wave-data frames go through the
 * decoder's Assembler, which keeps partial sweeps between calls, so one Decoder must see a radio's
 * frames in order.
 */
#include "civ/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "civ/bcd.h"

namespace qm::civ {

namespace {

// The name tables are searched linearly in both directions and the first match wins, so a repeated
// code or name would only ever resolve to its first entry.
struct ModeName {
  Mode mode;
  const char* name;
};
constexpr ModeName modeNames[] = {
    {ModeLSB, "LSB"},   {ModeUSB, "USB"}, {ModeAM, "AM"},    {ModeCW, "CW"},
    {ModeRTTY, "RTTY"}, {ModeFM, "FM"},   {ModeCWR, "CW-R"}, {ModeRTTYR, "RTTY-R"},
};

struct LevelName {
  Level level;
  const char* name;
};
constexpr LevelName levelNames[] = {
    {LevelAF, "af"},
    {LevelRFGain, "rfGain"},
    {LevelSquelch, "squelch"},
    {LevelNR, "nrLevel"},
    {LevelPBTInner, "pbtInner"},
    {LevelPBTOuter, "pbtOuter"},
    {LevelCWPitch, "cwPitch"},
    {LevelRFPower, "rfPower"},
    {LevelMicGain, "micGain"},
    {LevelKeySpeed, "keySpeed"},
    {LevelNotch, "notch"},
    {LevelComp, "compLevel"},
    {LevelNB, "nbLevel"},
    {LevelMonitor, "monitor"},
    {LevelVOXGain, "voxGain"},
};

struct FuncName {
  Func func;
  const char* name;
};
constexpr FuncName funcNames[] = {
    {FuncPreamp, "preamp"},
    {FuncAGC, "agc"},
    {FuncNB, "nb"},
    {FuncNR, "nr"},
    {FuncAutoNotch, "autoNotch"},
    {FuncCompressor, "compressor"},
    {FuncMonitor, "monitor"},
    {FuncVOX, "vox"},
    {FuncBreakIn, "breakIn"},
    {FuncManualNotch, "manualNotch"},
    {FuncTwinPeak, "twinPeak"},
};

struct AddrName {
  uint8_t addr;
  const char* name;
};
// The model name for each address; RadioNameForAddr returns "" for any address not listed here.
constexpr AddrName addrNames[] = {
    {AddrIC706, "IC-706"},
    {AddrIC706MKII, "IC-706MKII"},
    {AddrIC706MKIIG, "IC-706MKIIG"},
    {AddrIC718, "IC-718"},
    {AddrIC703, "IC-703"},
    {AddrIC7800, "IC-7800"},
    {AddrIC756ProIII, "IC-756ProIII"},
    {AddrIC7000, "IC-7000"},
    {AddrIC7700, "IC-7700"},
    {AddrIC7200, "IC-7200"},
    {AddrIC7600, "IC-7600"},
    {AddrIC9100, "IC-9100"},
    {AddrIC7410, "IC-7410"},
    {AddrIC7100, "IC-7100"},
    {AddrIC7300, "IC-7300"},
    {AddrIC7610, "IC-7610"},
    {AddrIC9700, "IC-9700"},
    {AddrIC705, "IC-705"},
    {AddrIC905, "IC-905"},
    {AddrIC7300MK2, "IC-7300 MK2"},
};

// ParseMode applies this to both the input and the table names, so "CWR", "CW-R" and "-C-W-R-" all
// compare equal; spaces are not removed.
std::string WithoutDashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Mode::String() const {
  for (const auto& m : modeNames) {
    if (m.mode == *this) return m.name;
  }
  // Unknown bytes format as two lowercase hex digits, so 0x06 gives "mode(06)", which ParseMode
  // does not accept back.
  return fmt::format("mode({:02x})", value);
}

Result<Mode> ParseMode(std::string_view text) {
  // The input is trimmed, then upper-cased, then stripped of dashes; the error message quotes the
  // original, untrimmed text.
  std::string want = WithoutDashes(text::ToUpper(text::TrimSpace(text)));
  for (const auto& m : modeNames) {
    if (WithoutDashes(m.name) == want) return m.mode;
  }
  return Fail(Errorf("civ: unknown mode {}", text::Quote(text)));
}

std::string Level::String() const {
  for (const auto& l : levelNames) {
    if (l.level == *this) return l.name;
  }
  // The fallback "level" is not in the table, so LevelByName cannot map it back to a code.
  return "level";
}

std::optional<Level> LevelByName(std::string_view name) {
  for (const auto& l : levelNames) {
    // This is an exact, case-sensitive comparison, so "RFPOWER" does not find rfPower.
    if (name == l.name) return l.level;
  }
  return std::nullopt;
}

std::string Meter::String() const {
  // Meter names come from a switch rather than a table; the cases use the same values as the Meter
  // constants in the header.
  switch (value) {
    case 0x02:
      return "s";
    case 0x11:
      return "power";
    case 0x12:
      return "swr";
    case 0x13:
      return "alc";
    case 0x14:
      return "comp";
    case 0x15:
      return "vd";
    case 0x16:
      return "id";
    default:
      return "meter";
  }
}

std::string Func::String() const {
  for (const auto& f : funcNames) {
    if (f.func == *this) return f.name;
  }
  return "func";
}

std::optional<Func> FuncByName(std::string_view name) {
  for (const auto& f : funcNames) {
    if (name == f.name) return f.func;
  }
  return std::nullopt;
}

std::string RadioNameForAddr(uint8_t addr) {
  for (const auto& a : addrNames) {
    if (a.addr == addr) return a.name;
  }
  return "";
}

// ---- Builder ----

Builder NewBuilder(uint8_t radio) { return Builder{.Radio = radio, .Controller = AddrController}; }

// Every builder method goes through here, so changing Radio or Controller on a Builder changes the
// addresses of every frame it builds afterwards.
Frame Builder::frame(uint8_t cmd, std::vector<uint8_t> data) const {
  return Frame{.To = Radio, .From = Controller, .Cmd = cmd, .Payload = std::move(data)};
}

namespace {
uint8_t OnByte(bool on) { return on ? 0x01 : 0x00; }
// Takes head by value and appends to it, so braced literals such as {SubRITOffset} can be passed
// directly.
std::vector<uint8_t> Concat(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
}  // namespace

Frame Builder::ReadFreq() const { return frame(CmdReadFreq, {}); }
Frame Builder::SetFreq(uint64_t hz) const { return frame(CmdSetFreq, EncodeFreqBCD(hz, 5)); }
Frame Builder::ReadMode() const { return frame(CmdReadMode, {}); }
Frame Builder::SetMode(Mode mode, uint8_t filter) const {
  // A filter byte of 0 is left out rather than sent, which gives a one-byte payload.
  if (filter == 0) return frame(CmdSetMode, {mode.value});
  return frame(CmdSetMode, {mode.value, filter});
}
Frame Builder::ReadSplit() const { return frame(CmdSplit, {}); }
Frame Builder::SetSplit(bool on) const { return frame(CmdSplit, {on ? SplitOn : SplitOff}); }
Frame Builder::ReadAttenuator() const { return frame(CmdAttenuator, {}); }
Frame Builder::SetAttenuator(uint8_t b) const { return frame(CmdAttenuator, {b}); }
Frame Builder::ReadLevel(Level level) const { return frame(CmdLevel, {level.value}); }
Frame Builder::SetLevel(Level level, int value) const {
  // Clamped to 0..255, then written as four BCD digits, high pair first: 128 gives 01 28, 300
  // gives 02 55, and -5 gives 00 00.
  auto v = static_cast<uint64_t>(std::clamp(value, 0, 255));
  return frame(CmdLevel, Concat({level.value}, EncodeBCD(v, 2)));
}
Frame Builder::ReadMeter(Meter meter) const { return frame(CmdMeter, {meter.value}); }
Frame Builder::ReadFunc(Func func) const { return frame(CmdFunc, {func.value}); }
Frame Builder::SetFunc(Func func, uint8_t value) const {
  return frame(CmdFunc, {func.value, value});
}
Frame Builder::SendCW(std::string_view text) const {
  // The text bytes go out unchanged; nothing here checks their characters or length.
  return frame(CmdSendCW, std::vector<uint8_t>(text.begin(), text.end()));
}
Frame Builder::AbortCW() const { return frame(CmdSendCW, {CWAbort}); }
Frame Builder::PowerOff() const { return frame(CmdPower, {0x00}); }
Frame Builder::ReadFilterWidth() const { return frame(CmdMenu, {SubFilterWide}); }
Frame Builder::SetFilterWidth(uint8_t index) const {
  // One BCD byte holds two digits, so 31 gives 0x31, and an index above 99 keeps only its last two
  // digits.
  return frame(CmdMenu, Concat({SubFilterWide}, EncodeBCD(index, 1)));
}
Frame Builder::ReadDataMode() const { return frame(CmdMenu, {SubDataMode}); }
Frame Builder::SetDataMode(bool on) const {
  // The second byte is the data-mode filter: filter 1 when switching on.
  return frame(CmdMenu, {SubDataMode, OnByte(on), OnByte(on)});
}
Frame Builder::ReadTX() const { return frame(CmdTransmit, {SubTXOnOff}); }
Frame Builder::SetPTT(bool on) const { return frame(CmdTransmit, {SubTXOnOff, OnByte(on)}); }
Frame Builder::SetTuner(uint8_t value) const { return frame(CmdTransmit, {SubTuner, value}); }
Frame Builder::ReadRITOffset() const { return frame(CmdRIT, {SubRITOffset}); }
Frame Builder::SetRITOffset(int64_t hz) const {
  // Clamp before taking the magnitude, so even the most negative value negates safely.
  int64_t c = std::clamp<int64_t>(hz, -9999, 9999);
  // Magnitude plus sign byte: -150 gives a magnitude of 150, written low pair first as 50 01, then
  // 01 for negative; -12345 clamps to 9999 and gives 99 99 01.
  auto mag = static_cast<uint64_t>(c < 0 ? -c : c);
  auto data = Concat({SubRITOffset}, EncodeFreqBCD(mag, 2));
  data.push_back(c < 0 ? 0x01 : 0x00);
  return frame(CmdRIT, std::move(data));
}
Frame Builder::ReadRIT() const { return frame(CmdRIT, {SubRITOn}); }
Frame Builder::SetRIT(bool on) const { return frame(CmdRIT, {SubRITOn, OnByte(on)}); }
Frame Builder::ReadXIT() const { return frame(CmdRIT, {SubXITOn}); }
Frame Builder::SetXIT(bool on) const { return frame(CmdRIT, {SubXITOn, OnByte(on)}); }
Frame Builder::ScopeOn(bool on) const { return frame(CmdScope, {SubScopeOnOff, OnByte(on)}); }
Frame Builder::ScopeDataOutput(bool on) const {
  return frame(CmdScope, {SubScopeDataOutput, OnByte(on)});
}
Frame Builder::SetScopeSweepMode(SweepMode mode) const {
  return frame(CmdScope, {SubScopeCenterFix, 0x00, mode.value});
}
Frame Builder::SetScopeCenterMode() const { return SetScopeSweepMode(SweepCenter); }
Frame Builder::SetScopeSpan(uint64_t hz) const {
  // Sub-command, a 0x00 byte, then five bytes of frequency-order BCD: 25000 gives 00 50 02 00 00.
  return frame(CmdScope, Concat({SubScopeSpan, 0x00}, EncodeFreqBCD(hz, 5)));
}
Frame Builder::Raw(uint8_t cmd, std::vector<uint8_t> data) const {
  return frame(cmd, std::move(data));
}

// ---- Decoder ----

Decoder NewDecoder(uint8_t radio) {
  return Decoder{.Radio = radio, .Controller = AddrController, .Asm = NewAssembler()};
}

namespace {

// Starts from a default Update, so every field the kind does not set stays zero or empty.
Update Make(UpdateKind k) {
  Update u;
  u.Kind = k;
  return u;
}

Update MakeOn(UpdateKind k, bool on) {
  Update u = Make(k);
  u.On = on;
  return u;
}

}  // namespace

Result<std::optional<Update>> Decoder::Decode(const Frame& f) {
  using R = std::optional<Update>;
  // The controller check comes first, so our own commands echoed back are dropped even when Radio
  // is 0 or equals Controller.
  if (f.From == Controller) return R{};
  // Radio 0 skips this check and accepts any source; the destination byte is never examined.
  if (Radio != 0 && f.From != Radio) return R{};
  // ACK and NAK are recognised by Frame's own tests before the switch; a frame that fails those
  // tests, such as 0xFB with a data byte in the tests, reaches the default case and gives nullopt.
  if (f.IsACK()) return R{Make(UpdateKind::Ack)};
  if (f.IsNAK()) return R{Make(UpdateKind::Nak)};

  std::span<const uint8_t> p = f.Payload;
  const size_t n = p.size();
  switch (f.Cmd) {
    case CmdFreqBroadcast:
    case CmdReadFreq: {
      // Only the first five bytes are read; any trailing bytes are ignored.
      if (n < 5) return Fail(Errorf("civ: short frequency payload ({} bytes)", n));
      QM_ASSIGN_OR_RETURN(uint64_t hz, DecodeFreqBCD(p.first(5)));
      Update u = Make(UpdateKind::Freq);
      u.Hz = hz;
      return R{std::move(u)};
    }
    case CmdModeBroadcast:
    case CmdReadMode: {
      if (n == 0) return Fail("civ: empty mode payload");
      Update u = Make(UpdateKind::Mode);
      u.Mode = civ::Mode{p[0]};
      // The filter byte is optional; without it Filter stays 0.
      u.Filter = n >= 2 ? p[1] : 0;
      return R{std::move(u)};
    }
    case CmdSplit:
      if (n == 0) return Fail("civ: empty split payload");
      // Any non-zero byte counts as on.
      return R{MakeOn(UpdateKind::Split, p[0] != 0)};
    case CmdAttenuator: {
      if (n == 0) return Fail("civ: empty attenuator payload");
      Update u = Make(UpdateKind::Atten);
      // The attenuator byte is passed on raw, not BCD-decoded: 0x20 stays 0x20, which is 32.
      u.Value = p[0];
      return R{std::move(u)};
    }
    case CmdLevel:
    case CmdMeter: {
      // Byte 0 names the level or meter and bytes 1 and 2 hold the value in plain-order BCD, so 0A
      // 01 28 is rfPower 128; bytes after the third are ignored.
      if (n < 3) return Fail(Errorf("civ: short indexed payload ({} bytes)", n));
      QM_ASSIGN_OR_RETURN(uint32_t v, DecodeBCD(p.subspan(1, 2)));
      bool level = f.Cmd == CmdLevel;
      Update u = Make(level ? UpdateKind::Level : UpdateKind::Meter);
      u.Name = level ? Level{p[0]}.String() : Meter{p[0]}.String();
      u.Value = static_cast<uint16_t>(v);  // two BCD bytes: at most 9999
      return R{std::move(u)};
    }
    case CmdFunc: {
      if (n < 2) return Fail("civ: short function payload");
      Update u = Make(UpdateKind::Func);
      u.Name = Func{p[0]}.String();
      u.Value = p[1];
      return R{std::move(u)};
    }
    case CmdMenu: {
      if (n >= 2 && p[0] == SubFilterWide) {
        // Reads one BCD byte, or two when they are present: 03 25 gives 25 and 03 00 40 gives 40;
        // any later bytes are ignored.
        QM_ASSIGN_OR_RETURN(uint32_t v, DecodeBCD(p.subspan(1, n >= 3 ? 2 : 1)));
        Update u = Make(UpdateKind::FilterWidth);
        u.Value = static_cast<uint16_t>(v);
        return R{std::move(u)};
      }
      // Three bytes are required but only byte 1 is reported; a two-byte reply is not handled and
      // gives nullopt rather than an error.
      if (n >= 3 && p[0] == SubDataMode) {
        Update u = Make(UpdateKind::DataMode);
        u.Value = p[1];
        return R{std::move(u)};
      }
      // Other menu sub-commands, and an empty payload, are not handled and raise no error.
      return R{};
    }
    case CmdTransmit:
      // Tuner replies and too-short payloads give nullopt here rather than an error.
      if (n >= 2 && p[0] == SubTXOnOff) return R{MakeOn(UpdateKind::TX, p[1] != 0)};
      return R{};
    case CmdRIT: {
      if (n == 0) return Fail("civ: empty RIT payload");
      if (p[0] == SubRITOffset) {
        // The whole payload is passed on, sub-command byte included, which is the layout
        // DecodeRITOffset expects.
        QM_ASSIGN_OR_RETURN(int64_t off, DecodeRITOffset(p));
        Update u = Make(UpdateKind::RITOffset);
        u.Offset = off;
        return R{std::move(u)};
      }
      // Sub-commands above XIT are not handled; that leaves 0x01 and 0x02, which must carry a
      // state byte.
      if (p[0] > SubXITOn) return R{};
      if (n < 2) return Fail("civ: short RIT state payload");
      return R{MakeOn(p[0] == SubRITOn ? UpdateKind::RIT : UpdateKind::XIT, p[1] != 0)};
    }
    case CmdVFOFreq: {
      if (n < 6) return Fail("civ: short VFO frequency payload");
      // Byte 0 is a selector; it is skipped without being checked, and bytes 1 to 5 hold the
      // frequency.
      QM_ASSIGN_OR_RETURN(uint64_t hz, DecodeFreqBCD(p.subspan(1, 5)));
      Update u = Make(UpdateKind::SubFreq);
      u.Hz = hz;
      return R{std::move(u)};
    }
    case CmdVFOMode: {
      if (n < 2) return Fail("civ: short VFO mode payload");
      Update u = Make(UpdateKind::SubMode);
      // Byte 0 is skipped as in the frequency case; byte 1 is the mode, and byte 3, when present,
      // is the filter.
      u.Mode = civ::Mode{p[1]};
      u.Filter = n >= 4 ? p[3] : 0;
      return R{std::move(u)};
    }
    case CmdScope: {
      // Only wave-data frames reach the assembler; other scope sub-commands and empty payloads
      // give nullopt.
      if (n == 0 || p[0] != SubScopeWaveData) return R{};
      // Feed keeps partial sweeps in Asm between calls and yields a sweep only once it is
      // complete, so this case changes decoder state; errors from Feed, such as a short payload,
      // are passed back to the caller.
      QM_ASSIGN_OR_RETURN(auto sweep, Asm.Feed(p));
      if (!sweep) return R{};
      Update u = Make(UpdateKind::Sweep);
      u.Sweep = std::move(sweep);
      return R{std::move(u)};
    }
    default:
      return R{};
  }
}

}  // namespace qm::civ
