/*
 * Tests the name tables, the builder and the decoder. Builder cases compare Frame::Encode output
 * against complete wire bytes. Decoder cases pass frames made by FromRadio through a fresh Decoder
 * each and check every Update field, so a field that is set by mistake is caught as well as a
 * wrong value. Separate tests pin the exact error messages, the address filtering, and the scope
 * path through the assembler.
 */
#include "civ/commands.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/text.h"

namespace qm::civ {
namespace {

using Bytes = std::vector<uint8_t>;

// The source defaults to 0x94, the address the decoders below are built for, so frames pass the
// address check unless a test overrides it.
Frame FromRadio(uint8_t cmd, Bytes payload = {}, uint8_t from = 0x94) {
  return Frame{.To = AddrController, .From = from, .Cmd = cmd, .Payload = std::move(payload)};
}

// ---- names ----

TEST(NamesTest, Modes) {
  EXPECT_EQ(ModeUSB.String(), "USB");
  EXPECT_EQ(ModeCWR.String(), "CW-R");
  EXPECT_EQ(ModeRTTYR.String(), "RTTY-R");
  // Codes with no table entry print as two lowercase hex digits.
  EXPECT_EQ(Mode{0x06}.String(), "mode(06)");
  EXPECT_EQ(Mode{0xAB}.String(), "mode(ab)");
}

TEST(NamesTest, ParseMode) {
  struct Case {
    const char* text;
    Mode want;
  } ok[] = {{"usb", ModeUSB},  {" cw-r ", ModeCWR},  {"CWR", ModeCWR},  {"rtty-r", ModeRTTYR},
            {"Usb-", ModeUSB}, {"-L-S-B-", ModeLSB}, {"\tfm\n", ModeFM}};
  // The accepted inputs show that dashes are removed everywhere, not only between letters, and
  // that surrounding tabs and newlines are trimmed.
  for (const auto& c : ok) {
    auto m = ParseMode(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(*m, c.want) << c.text;
  }
  // "rtty r" fails because inner spaces are kept, and "mode(06)" shows that String's fallback form
  // does not parse back.
  for (const char* bad : {"rtty r", "", "DATA", "mode(06)"}) {
    auto m = ParseMode(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    // The message quotes the input exactly as it was given.
    EXPECT_EQ(m.error().message(), "civ: unknown mode " + text::Quote(bad));
  }
}

TEST(NamesTest, LevelsFunctionsMeters) {
  EXPECT_EQ(LevelRFPower.String(), "rfPower");
  EXPECT_EQ(Level{0x0F}.String(), "level");
  ASSERT_EQ(AllLevels.size(), 15u);
  // Every named level maps to its name and back to the same code.
  for (Level l : AllLevels) {
    auto back = LevelByName(l.String());
    ASSERT_TRUE(back.has_value()) << l.String();
    EXPECT_EQ(*back, l);
  }
  // Lookup is case-sensitive, and the fallback name "level" is not a key.
  EXPECT_FALSE(LevelByName("RFPOWER").has_value());
  EXPECT_FALSE(LevelByName("level").has_value());
  std::vector<uint8_t> order;
  for (Level l : AllLevels) order.push_back(l.value);
  // AllLevels does not follow numeric order, so the order is checked byte by byte.
  EXPECT_EQ(order, (Bytes{0x01, 0x02, 0x03, 0x0A, 0x0B, 0x06, 0x12, 0x0E, 0x15, 0x0C, 0x07, 0x08,
                          0x09, 0x0D, 0x16}));

  ASSERT_EQ(AllFuncs.size(), 11u);
  for (Func f : AllFuncs) {
    auto back = FuncByName(f.String());
    ASSERT_TRUE(back.has_value()) << f.String();
    EXPECT_EQ(*back, f);
  }
  // A raw code that equals a named function gets that name, while 0x01 has no name and falls back
  // to "func".
  EXPECT_EQ(Func{0x4F}.String(), "twinPeak");
  EXPECT_EQ(Func{0x01}.String(), "func");
  EXPECT_FALSE(FuncByName("func").has_value());

  EXPECT_EQ(MeterS.String(), "s");
  EXPECT_EQ(Meter{0x16}.String(), "id");
  // 0x03 has no meter name and falls back to "meter".
  EXPECT_EQ(Meter{0x03}.String(), "meter");
}

TEST(NamesTest, RadioNames) {
  // Names may contain spaces; unknown addresses, including 0, give "".
  EXPECT_EQ(RadioNameForAddr(0xB6), "IC-7300 MK2");
  EXPECT_EQ(RadioNameForAddr(0x6E), "IC-756ProIII");
  EXPECT_EQ(RadioNameForAddr(0x98), "IC-7610");
  EXPECT_EQ(RadioNameForAddr(0x42), "");
  EXPECT_EQ(RadioNameForAddr(0x00), "");
}

// ---- builder ----

struct BuildCase {
  const char* name;
  Frame frame;
  Bytes wire;
};

TEST(BuilderTest, GoldenBytes) {
  Builder b = NewBuilder(0x94);
  // W wraps a body in a complete frame: two FE preamble bytes, radio 0x94, controller 0xE0, the
  // body, then FD.
  auto W = [](std::initializer_list<uint8_t> body) {
    Bytes w{0xFE, 0xFE, 0x94, 0xE0};
    w.insert(w.end(), body.begin(), body.end());
    w.push_back(0xFD);
    return w;
  };
  // Worth noting among the cases: SetAttenuator sends its byte as given; SetLevel clamps 300 to
  // 255 and -5 to 0; SetRITOffset clamps -12345 and both int64 extremes to 9999 and sets the sign
  // byte only for negatives; SetFilterWidth turns 31 into BCD 0x31; and SetScopeSpan turns 25000
  // into 00 50 02 00 00 after the 0x00 byte.
  BuildCase cases[] = {
      {"ReadFreq", b.ReadFreq(), W({0x03})},
      {"SetFreq", b.SetFreq(14074000), W({0x05, 0x00, 0x40, 0x07, 0x14, 0x00})},
      {"ReadMode", b.ReadMode(), W({0x04})},
      {"SetMode no filter", b.SetMode(ModeUSB, 0), W({0x06, 0x01})},
      {"SetMode filter", b.SetMode(ModeCW, 2), W({0x06, 0x03, 0x02})},
      {"SelectVFO A", b.SelectVFO(true), W({0x07, 0x00})},
      {"SelectVFO B", b.SelectVFO(false), W({0x07, 0x01})},
      {"EqualiseVFO", b.EqualiseVFO(), W({0x07, 0xA0})},
      {"ExchangeVFO", b.ExchangeVFO(), W({0x07, 0xB0})},
      {"ReadSplit", b.ReadSplit(), W({0x0F})},
      {"SetSplit on", b.SetSplit(true), W({0x0F, 0x01})},
      {"SetSplit off", b.SetSplit(false), W({0x0F, 0x00})},
      {"ReadAttenuator", b.ReadAttenuator(), W({0x11})},
      {"SetAttenuator", b.SetAttenuator(0x20), W({0x11, 0x20})},
      {"ReadLevel", b.ReadLevel(LevelAF), W({0x14, 0x01})},
      {"SetLevel", b.SetLevel(LevelRFPower, 128), W({0x14, 0x0A, 0x01, 0x28})},
      {"SetLevel clamps high", b.SetLevel(LevelRFPower, 300), W({0x14, 0x0A, 0x02, 0x55})},
      {"SetLevel clamps low", b.SetLevel(LevelAF, -5), W({0x14, 0x01, 0x00, 0x00})},
      {"ReadMeter", b.ReadMeter(MeterSWR), W({0x15, 0x12})},
      {"ReadFunc", b.ReadFunc(FuncNB), W({0x16, 0x22})},
      {"SetFunc", b.SetFunc(FuncAGC, 0x03), W({0x16, 0x12, 0x03})},
      {"SendCW", b.SendCW("CQ 73"), W({0x17, 'C', 'Q', ' ', '7', '3'})},
      {"AbortCW", b.AbortCW(), W({0x17, 0xFF})},
      {"PowerOff", b.PowerOff(), W({0x18, 0x00})},
      {"ReadFilterWidth", b.ReadFilterWidth(), W({0x1A, 0x03})},
      {"SetFilterWidth", b.SetFilterWidth(31), W({0x1A, 0x03, 0x31})},
      {"ReadDataMode", b.ReadDataMode(), W({0x1A, 0x06})},
      {"SetDataMode on", b.SetDataMode(true), W({0x1A, 0x06, 0x01, 0x01})},
      {"SetDataMode off", b.SetDataMode(false), W({0x1A, 0x06, 0x00, 0x00})},
      {"ReadTX", b.ReadTX(), W({0x1C, 0x00})},
      {"SetPTT on", b.SetPTT(true), W({0x1C, 0x00, 0x01})},
      {"SetPTT off", b.SetPTT(false), W({0x1C, 0x00, 0x00})},
      {"SetTuner", b.SetTuner(0x02), W({0x1C, 0x01, 0x02})},
      {"ReadRITOffset", b.ReadRITOffset(), W({0x21, 0x00})},
      {"SetRITOffset -150", b.SetRITOffset(-150), W({0x21, 0x00, 0x50, 0x01, 0x01})},
      {"SetRITOffset 200", b.SetRITOffset(200), W({0x21, 0x00, 0x00, 0x02, 0x00})},
      {"SetRITOffset -12345", b.SetRITOffset(-12345), W({0x21, 0x00, 0x99, 0x99, 0x01})},
      {"SetRITOffset most negative", b.SetRITOffset(std::numeric_limits<int64_t>::min()),
       W({0x21, 0x00, 0x99, 0x99, 0x01})},
      {"SetRITOffset most positive", b.SetRITOffset(std::numeric_limits<int64_t>::max()),
       W({0x21, 0x00, 0x99, 0x99, 0x00})},
      {"ReadRIT", b.ReadRIT(), W({0x21, 0x01})},
      {"SetRIT", b.SetRIT(true), W({0x21, 0x01, 0x01})},
      {"ReadXIT", b.ReadXIT(), W({0x21, 0x02})},
      {"SetXIT", b.SetXIT(false), W({0x21, 0x02, 0x00})},
      {"ReadUnselectedFreq", b.ReadUnselectedFreq(), W({0x25, 0x01})},
      {"SetUnselectedFreq", b.SetUnselectedFreq(7074000),
       W({0x25, 0x01, 0x00, 0x40, 0x07, 0x07, 0x00})},
      {"ReadUnselectedMode", b.ReadUnselectedMode(), W({0x26, 0x01})},
      {"ScopeOn", b.ScopeOn(true), W({0x27, 0x10, 0x01})},
      {"ScopeDataOutput", b.ScopeDataOutput(false), W({0x27, 0x11, 0x00})},
      {"SetScopeSweepMode", b.SetScopeSweepMode(SweepFixed), W({0x27, 0x14, 0x00, 0x01})},
      {"SetScopeCenterMode", b.SetScopeCenterMode(), W({0x27, 0x14, 0x00, 0x00})},
      {"SetScopeSpan", b.SetScopeSpan(25000), W({0x27, 0x15, 0x00, 0x00, 0x50, 0x02, 0x00, 0x00})},
      {"Raw", b.Raw(0x27, {0x19, 0x00}), W({0x27, 0x19, 0x00})},
      {"Raw no data", b.Raw(0x19), W({0x19})},
  };
  // Each frame is encoded and compared whole, so the preamble, both addresses, the command and the
  // payload are all checked.
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.Encode(), c.wire) << c.name;
  }
}

TEST(BuilderTest, AddressesFollowTheBuilder) {
  Builder b = NewBuilder(0xA4);
  // Changing Controller after construction shows up in frames built later, because frame() reads
  // the fields at call time.
  b.Controller = 0xE1;
  Frame f = b.ReadFreq();
  EXPECT_EQ(f.To, 0xA4);
  EXPECT_EQ(f.From, 0xE1);
  EXPECT_EQ(NewBuilder(0x94).Controller, AddrController);
}

// ---- decoder ----

struct DecodeCase {
  const char* name;
  Frame frame;
  UpdateKind kind;  // None: expect not handled and no error
  uint64_t hz = 0;
  Mode mode = {};
  uint8_t filter = 0;
  const char* label = "";  // Name
  uint16_t value = 0;
  bool on = false;
  int64_t offset = 0;
};

TEST(DecoderTest, Table) {
  // For each command the table covers the normal reply, the optional bytes, and forms that are
  // recognised but not handled. Those last forms give nullopt with no error, unlike the malformed
  // payloads in the Errors test. For example, the broadcast 00 20 52 46 01 reads low pair first as
  // 146,522,000, the meter bytes 01 20 read high pair first as 120, and an ACK with a data byte is
  // not treated as an ACK.
  DecodeCase cases[] = {
      {"freq reply", FromRadio(0x03, {0x00, 0x40, 0x07, 0x14, 0x00}), UpdateKind::Freq, 14074000},
      {"freq broadcast", FromRadio(0x00, {0x00, 0x20, 0x52, 0x46, 0x01}), UpdateKind::Freq,
       146522000},
      {"freq extra bytes ignored", FromRadio(0x03, {0x00, 0x40, 0x07, 0x14, 0x00, 0x99}),
       UpdateKind::Freq, 14074000},
      {"mode with filter", FromRadio(0x04, {0x01, 0x02}), UpdateKind::Mode, 0, ModeUSB, 2},
      {"mode broadcast no filter", FromRadio(0x01, {0x03}), UpdateKind::Mode, 0, ModeCW, 0},
      {"split", FromRadio(0x0F, {0x01}), UpdateKind::Split, 0, {}, 0, "", 0, true},
      {"atten raw byte", FromRadio(0x11, {0x20}), UpdateKind::Atten, 0, {}, 0, "", 0x20},
      {"level", FromRadio(0x14, {0x0A, 0x01, 0x28}), UpdateKind::Level, 0, {}, 0, "rfPower", 128},
      {"unnamed level",
       FromRadio(0x14, {0x0F, 0x00, 0x50}),
       UpdateKind::Level,
       0,
       {},
       0,
       "level",
       50},
      {"meter", FromRadio(0x15, {0x02, 0x01, 0x20}), UpdateKind::Meter, 0, {}, 0, "s", 120},
      {"func", FromRadio(0x16, {0x22, 0x01}), UpdateKind::Func, 0, {}, 0, "nb", 1},
      {"filter width", FromRadio(0x1A, {0x03, 0x25}), UpdateKind::FilterWidth, 0, {}, 0, "", 25},
      {"filter width two bytes",
       FromRadio(0x1A, {0x03, 0x00, 0x40}),
       UpdateKind::FilterWidth,
       0,
       {},
       0,
       "",
       40},
      {"data mode", FromRadio(0x1A, {0x06, 0x01, 0x01}), UpdateKind::DataMode, 0, {}, 0, "", 1},
      {"data mode short", FromRadio(0x1A, {0x06, 0x01}), UpdateKind::None},
      {"menu other", FromRadio(0x1A, {0x05, 0x00, 0x01}), UpdateKind::None},
      {"menu empty", FromRadio(0x1A), UpdateKind::None},
      {"tx", FromRadio(0x1C, {0x00, 0x01}), UpdateKind::TX, 0, {}, 0, "", 0, true},
      {"tuner reply", FromRadio(0x1C, {0x01, 0x01}), UpdateKind::None},
      {"tx short", FromRadio(0x1C, {0x00}), UpdateKind::None},
      {"rit offset",
       FromRadio(0x21, {0x00, 0x50, 0x01, 0x01}),
       UpdateKind::RITOffset,
       0,
       {},
       0,
       "",
       0,
       false,
       -150},
      {"rit on", FromRadio(0x21, {0x01, 0x01}), UpdateKind::RIT, 0, {}, 0, "", 0, true},
      {"xit off", FromRadio(0x21, {0x02, 0x00}), UpdateKind::XIT, 0, {}, 0, "", 0, false},
      {"rit other sub", FromRadio(0x21, {0x03}), UpdateKind::None},
      {"sub freq", FromRadio(0x25, {0x01, 0x00, 0x40, 0x07, 0x07, 0x00}), UpdateKind::SubFreq,
       7074000},
      {"sub freq selector ignored", FromRadio(0x25, {0x00, 0x00, 0x40, 0x07, 0x07, 0x00}),
       UpdateKind::SubFreq, 7074000},
      {"sub mode full", FromRadio(0x26, {0x01, 0x03, 0x00, 0x02}), UpdateKind::SubMode, 0, ModeCW,
       2},
      {"sub mode short", FromRadio(0x26, {0x01, 0x00}), UpdateKind::SubMode, 0, ModeLSB, 0},
      {"ack", FromRadio(0xFB), UpdateKind::Ack},
      {"nak", FromRadio(0xFA), UpdateKind::Nak},
      {"ack with data", FromRadio(0xFB, {0x00}), UpdateKind::None},
      {"set mode from radio", FromRadio(0x06, {0x01}), UpdateKind::None},
      {"set freq from radio", FromRadio(0x05, {0x00, 0x40, 0x07, 0x14, 0x00}), UpdateKind::None},
      {"scope other sub", FromRadio(0x27, {0x19, 0x00, 0x50}), UpdateKind::None},
      {"scope empty", FromRadio(0x27), UpdateKind::None},
      {"unknown command", FromRadio(0x19, {0x00, 0x94}), UpdateKind::None},
  };
  // A new decoder for each case keeps assembler state from carrying over between cases.
  for (const auto& c : cases) {
    Decoder d = NewDecoder(0x94);
    auto r = d.Decode(c.frame);
    // A decode error fails the case at once and prints the message.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    if (c.kind == UpdateKind::None) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    const Update& u = **r;
    EXPECT_EQ(u.Kind, c.kind) << c.name;
    // All fields are compared, including those the kind does not fill, which must stay zero or
    // empty.
    EXPECT_EQ(u.Hz, c.hz) << c.name;
    EXPECT_EQ(u.Mode, c.mode) << c.name;
    EXPECT_EQ(u.Filter, c.filter) << c.name;
    EXPECT_EQ(u.Name, c.label) << c.name;
    EXPECT_EQ(u.Value, c.value) << c.name;
    EXPECT_EQ(u.On, c.on) << c.name;
    EXPECT_EQ(u.Offset, c.offset) << c.name;
    // No frame in the table completes a sweep, and the CI-V decoder never sets ModeName or Ident,
    // so all three must be empty.
    EXPECT_EQ(u.Sweep, nullptr) << c.name;
    EXPECT_EQ(u.ModeName, "") << c.name;
    EXPECT_EQ(u.Ident, "") << c.name;
  }
}

TEST(DecoderTest, Errors) {
  struct Case {
    Frame frame;
    const char* want;
  } cases[] = {
      {FromRadio(0x03, {0x00, 0x40, 0x07, 0x14}), "civ: short frequency payload (4 bytes)"},
      {FromRadio(0x00), "civ: short frequency payload (0 bytes)"},
      {FromRadio(0x03, {0x00, 0x40, 0x1A, 0x14, 0x00}), "civ: invalid BCD byte 0x1a"},
      {FromRadio(0x04), "civ: empty mode payload"},
      {FromRadio(0x0F), "civ: empty split payload"},
      {FromRadio(0x11), "civ: empty attenuator payload"},
      {FromRadio(0x14, {0x0A, 0x01}), "civ: short indexed payload (2 bytes)"},
      {FromRadio(0x15, {0x02}), "civ: short indexed payload (1 bytes)"},
      {FromRadio(0x15, {0x02, 0x0F, 0x00}), "civ: invalid BCD byte 0x0f"},
      {FromRadio(0x16, {0x22}), "civ: short function payload"},
      {FromRadio(0x1A, {0x03, 0xAB}), "civ: invalid BCD byte 0xab"},
      {FromRadio(0x21), "civ: empty RIT payload"},
      {FromRadio(0x21, {0x00, 0x50, 0x01}), "civ: short RIT payload (3 bytes)"},
      {FromRadio(0x21, {0x01}), "civ: short RIT state payload"},
      {FromRadio(0x21, {0x02}), "civ: short RIT state payload"},
      {FromRadio(0x25, {0x01, 0x00, 0x40, 0x07, 0x07}), "civ: short VFO frequency payload"},
      {FromRadio(0x25, {0x01, 0x00, 0x40, 0xF7, 0x07, 0x00}), "civ: invalid BCD byte 0xf7"},
      {FromRadio(0x26, {0x01}), "civ: short VFO mode payload"},
      {FromRadio(0x27, {0x00, 0x00, 0x01}), "civ: scope payload too short (3 bytes)"},
  };
  // Each error case also gets a fresh decoder; the last message comes from the scope assembler,
  // not from Decode's own length checks.
  for (const auto& c : cases) {
    Decoder d = NewDecoder(0x94);
    auto r = d.Decode(c.frame);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(DecoderTest, AddressFiltering) {
  // The source 0x98 differs from the strict decoder's 0x94.
  Frame fromOther = FromRadio(0x03, {0x00, 0x40, 0x07, 0x14, 0x00}, 0x98);
  Decoder strict = NewDecoder(0x94);
  auto r = strict.Decode(fromOther);
  ASSERT_TRUE(r.has_value());
  // A frame from another radio is dropped without an error.
  EXPECT_FALSE(r->has_value());

  // Radio 0 accepts the same frame and decodes 14,074,000 Hz.
  Decoder any = NewDecoder(0);
  r = any.Decode(fromOther);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->Hz, 14074000u);

  // Our own commands echoed by the bus are never decoded, whatever the radio address.
  Frame own{.To = 0x94, .From = 0xE0, .Cmd = 0x03, .Payload = {}};
  // One of these decoders has a radio address equal to the controller address; the echo is still
  // dropped because the controller check runs first.
  for (uint8_t radio : {uint8_t{0}, uint8_t{0x94}, uint8_t{0xE0}}) {
    Decoder d = NewDecoder(radio);
    r = d.Decode(own);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }

  // The destination is not examined: a broadcast is decoded like a reply.
  Frame broadcast = FromRadio(0x00, {0x00, 0x40, 0x07, 0x14, 0x00});
  broadcast.To = AddrBroadcast;
  r = strict.Decode(broadcast);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->Kind, UpdateKind::Freq);
}

TEST(DecoderTest, ScopeSweepThroughDecoder) {
  Decoder d = NewDecoder(0x94);
  // Four bins per sweep, so a single frame carrying four bin bytes completes it.
  d.Asm.Bins = 4;
  // A one-frame sweep: header plus four bins.
  Frame f = FromRadio(0x27, {0x00, 0x00, 0x01, 0x01, 0x01,  // sub, rx, seq, max, mode
                             0x00, 0x00, 0x07, 0x14, 0x00,  // 14,070,000
                             0x00, 0x00, 0x08, 0x14, 0x00,  // 14,080,000
                             0x00, 10,   20,   30,   40});
  // The header gives sequence 1 of 1, so this single frame finishes the sweep.
  auto r = d.Decode(f);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const Update& u = **r;
  EXPECT_EQ(u.Kind, UpdateKind::Sweep);
  ASSERT_NE(u.Sweep, nullptr);
  EXPECT_EQ(u.Sweep->StartHz, 14070000u);
  EXPECT_EQ(u.Sweep->EndHz, 14080000u);
  // The start and end fields read in frequency order: 00 00 07 14 00 gives 14,070,000.
  EXPECT_EQ(u.Sweep->Bins, (Bytes{10, 20, 30, 40}));

  // An unfinished sweep is not handled yet.
  f.Payload[3] = 0x02;
  // With a maximum of 2 the sweep needs a second frame, so Decode returns no update and no error.
  r = d.Decode(f);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace qm::civ
