// Hamlib's rigctl as a real controller: the CI-V it writes for an IC-7300 and an IC-706MkIIG
// must decode, and match this codec's own builders, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "civ/bcd.h"
#include "civ/commands.h"
#include "civ/filter.h"
#include "civ/frame.h"
#include "civ/testing/rigctl.h"

namespace qm::civ {
namespace {

using Bytes = std::vector<uint8_t>;

// A minimal radio that answers rigctl with frames made by this codec's own builder: reads
// get the current state, everything else an ACK.
class FakeRadio {
 public:
  explicit FakeRadio(uint8_t addr) : reply_{.Radio = AddrController, .Controller = addr} {}

  Bytes Answer(std::span<const uint8_t> chunk) {
    Bytes out;
    for (const Frame& f : scanner_.Feed(chunk)) {
      if (f.From != AddrController) continue;  // an echo of our own answer
      Bytes wire = Reply(f).Encode();
      out.insert(out.end(), wire.begin(), wire.end());
    }
    return out;
  }

 private:
  Frame Reply(const Frame& f) {
    const Bytes& p = f.Payload;
    auto freq = [&](Bytes head) {
      for (uint8_t b : EncodeFreqBCD(hz_, 5)) head.push_back(b);
      return head;
    };
    switch (f.Cmd) {
      case CmdReadFreq:
        return reply_.Raw(CmdReadFreq, freq({}));
      case CmdReadMode:
        return reply_.Raw(CmdReadMode, {mode_, 0x01});
      case CmdSetFreq:
        if (auto hz = DecodeFreqBCD(p); hz) hz_ = *hz;
        break;
      case CmdSetMode:
        if (!p.empty()) mode_ = p[0];
        break;
      case CmdVFOFreq:
        if (p.size() == 1) return reply_.Raw(CmdVFOFreq, freq({p[0]}));
        if (p.size() == 6 && p[0] == 0x00) {
          if (auto hz = DecodeFreqBCD(std::span(p).subspan(1)); hz) hz_ = *hz;
        }
        break;
      case CmdVFOMode:
        if (p.size() == 1) return reply_.Raw(CmdVFOMode, {p[0], mode_, 0x00, 0x01});
        if (p.size() >= 2 && p[0] == 0x00) mode_ = p[1];
        break;
      case CmdMenu:
        if (p.size() == 1 && p[0] == SubFilterWide) return reply_.Raw(CmdMenu, {p[0], 0x10});
        if (p.size() == 1 && p[0] == SubDataMode) return reply_.Raw(CmdMenu, {p[0], 0x00, 0x00});
        break;
      case CmdSplit:
        if (p.empty()) return reply_.Raw(CmdSplit, {0x00});
        break;
      case CmdTransmit:
      case CmdFunc:
      case CmdRIT:
        if (p.size() == 1) return reply_.Raw(f.Cmd, {p[0], 0x00, 0x00, 0x00});
        break;
      case CmdLevel:
      case CmdMeter:
        if (p.size() == 1) return reply_.Raw(f.Cmd, {p[0], 0x01, 0x28});
        break;
    }
    return reply_.Raw(kCmdACK);
  }

  Builder reply_;
  Scanner scanner_;
  uint64_t hz_ = 7000000;
  uint8_t mode_ = ModeLSB.value;
};

// Every frame rigctl wrote, in order.
std::vector<Frame> Frames(const Bytes& written) {
  Scanner s;
  return s.Feed(written);
}

// rigctl's commands decoded with this codec. The decoder is pointed the other way round
// from the session's: it takes frames from the controller and drops the radio's.
std::vector<Update> Decode(const std::vector<Frame>& frames, uint8_t radio) {
  Decoder d = NewDecoder(AddrController);
  d.Controller = radio;
  std::vector<Update> out;
  for (const Frame& f : frames) {
    auto r = d.Decode(f);
    // rigctl's read requests carry no data, so they fail here as short payloads.
    if (r && r->has_value()) out.push_back(**r);
  }
  return out;
}

const Update* Last(const std::vector<Update>& ups, UpdateKind k) {
  const Update* found = nullptr;
  for (const auto& u : ups) {
    if (u.Kind == k) found = &u;
  }
  return found;
}

bool Sent(const std::vector<Frame>& frames, const Frame& want) {
  return std::find(frames.begin(), frames.end(), want) != frames.end();
}

TEST(HamlibTest, IC7300Commands) {
  ASSERT_FALSE(testing::FindRigctl().empty()) << testing::kMissingRigctl;
  FakeRadio radio(AddrIC7300);
  auto run = testing::RunRigctl(
      3073, 115200,
      {"S", "1",  "VFOB", "F", "14074000", "M", "USB", "2400", "T", "1",   "L", "RFPOWER", "0.5",
       "U", "NB", "1",    "J", "-150",     "U", "RIT", "1",    "G", "CPY", "b", "73"},
      [&](std::span<const uint8_t> c) { return radio.Answer(c); });
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.exited) << "rigctl did not finish in time";
  auto frames = Frames(run.written);
  ASSERT_FALSE(frames.empty());
  for (const Frame& f : frames) {
    EXPECT_EQ(f.To, AddrIC7300) << f.String();
    EXPECT_EQ(f.From, AddrController) << f.String();
  }

  auto ups = Decode(frames, AddrIC7300);
  // This Hamlib sets the selected VFO's frequency and mode through 0x25 and 0x26.
  const Update* freq = Last(ups, UpdateKind::SubFreq);
  ASSERT_NE(freq, nullptr);
  EXPECT_EQ(freq->Hz, 14074000u);
  const Update* mode = Last(ups, UpdateKind::SubMode);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->Mode, ModeUSB);
  const Update* width = Last(ups, UpdateKind::FilterWidth);
  ASSERT_NE(width, nullptr);
  EXPECT_EQ(FilterWidthHz(mode->Mode, width->Value), 2400);
  const Update* tx = Last(ups, UpdateKind::TX);
  ASSERT_NE(tx, nullptr);
  EXPECT_TRUE(tx->On);
  const Update* level = Last(ups, UpdateKind::Level);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->Name, "rfPower");
  EXPECT_EQ(level->Value, 127);  // 0.5 of 255, rounded down by Hamlib
  const Update* func = Last(ups, UpdateKind::Func);
  ASSERT_NE(func, nullptr);
  EXPECT_EQ(func->Name, "nb");
  EXPECT_EQ(func->Value, 1);
  const Update* rit = Last(ups, UpdateKind::RITOffset);
  ASSERT_NE(rit, nullptr);
  EXPECT_EQ(rit->Offset, -150);
  const Update* ritOn = Last(ups, UpdateKind::RIT);
  ASSERT_NE(ritOn, nullptr);
  EXPECT_TRUE(ritOn->On);
  const Update* split = Last(ups, UpdateKind::Split);
  ASSERT_NE(split, nullptr);
  EXPECT_TRUE(split->On);

  // The same intentions from this codec's builder are the very bytes Hamlib sent.
  Builder b = NewBuilder(AddrIC7300);
  EXPECT_TRUE(Sent(frames, b.SetPTT(true)));
  EXPECT_TRUE(Sent(frames, b.SetLevel(LevelRFPower, 127)));
  EXPECT_TRUE(Sent(frames, b.SetFunc(FuncNB, 1)));
  EXPECT_TRUE(Sent(frames, b.SetRITOffset(-150)));
  EXPECT_TRUE(Sent(frames, b.SetRIT(true)));
  EXPECT_TRUE(Sent(frames, b.SetSplit(true)));
  EXPECT_TRUE(Sent(frames, b.SetFilterWidth(28)));
  EXPECT_TRUE(Sent(frames, b.EqualiseVFO()));
  EXPECT_TRUE(Sent(frames, b.SendCW("73")));
  EXPECT_TRUE(Sent(frames, b.ReadFreq()));
  EXPECT_TRUE(Sent(frames, b.ReadSplit()));
  EXPECT_TRUE(Sent(frames, b.ReadFilterWidth()));
}

TEST(HamlibTest, IC706SetFrequencyAndModeMatchBuilder) {
  ASSERT_FALSE(testing::FindRigctl().empty()) << testing::kMissingRigctl;
  FakeRadio radio(AddrIC706MKIIG);
  auto run = testing::RunRigctl(3011, 19200, {"F", "14074000", "M", "USB", "2400"},
                                [&](std::span<const uint8_t> c) { return radio.Answer(c); });
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.exited) << "rigctl did not finish in time";
  auto frames = Frames(run.written);
  Builder b = NewBuilder(AddrIC706MKIIG);
  // The older models are set with 0x05 and 0x06, which the decoder deliberately leaves
  // alone (a radio never sends them); the builder must produce Hamlib's exact bytes.
  EXPECT_TRUE(Sent(frames, b.SetFreq(14074000)));
  EXPECT_TRUE(Sent(frames, b.SetMode(ModeUSB, 1)));
  EXPECT_TRUE(Sent(frames, b.ReadMode()));
  // Its 0x03 reads are answered, and the answers decode to the frequency set.
  Decoder d = NewDecoder(AddrIC706MKIIG);
  Builder reply{.Radio = AddrController, .Controller = AddrIC706MKIIG};
  auto r = d.Decode(reply.Raw(CmdReadFreq, EncodeFreqBCD(14074000, 5)));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Hz, 14074000u);
}

}  // namespace
}  // namespace qm::civ
