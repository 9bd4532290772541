// Hamlib's rigctl as a real controller of a Kenwood TS-590S and a Yaesu FT-991: what it
// writes must parse with this codec and match the codec's own commands byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cat/cat.h"
#include "civ/testing/rigctl.h"

namespace qm::cat {
namespace {

using Bytes = std::vector<uint8_t>;

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A minimal radio. A CAT reply has the same shape as the command that sets the value, so
// frequency and mode answers come from the codec's own SetFreq and SetMode; the few other
// reads Hamlib makes while opening the port get fixed answers, and set commands none.
class FakeRadio {
 public:
  FakeRadio(Dialect d, std::map<std::string, std::string> fixed)
      : dialect_(d), codec_(New(d)), fixed_(std::move(fixed)) {}

  Bytes Answer(std::span<const uint8_t> chunk) {
    pending_.append(chunk.begin(), chunk.end());
    std::string out;
    for (size_t semi; (semi = pending_.find(';')) != std::string::npos;) {
      std::string cmd = pending_.substr(0, semi);
      pending_.erase(0, semi + 1);
      out += Reply(cmd);
    }
    return Bytes(out.begin(), out.end());
  }

 private:
  std::string Reply(const std::string& cmd) {
    bool yaesu = dialect_ == Yaesu;
    if (cmd == "FA") return AsText(codec_.SetFreq(hz_));
    if (cmd == (yaesu ? "MD0" : "MD")) return AsText(*codec_.SetMode(mode_));
    if (cmd == "IF" && !yaesu) {
      // 37 characters: frequency at 2..12, transmitting at 28, mode at 29.
      std::string modeChar = AsText(*codec_.SetMode(mode_)).substr(2, 1);
      std::string answer = fmt::format("IF{:011d}     +0000000000{}0000000", hz_, modeChar);
      EXPECT_EQ(answer.size(), 37u);
      return answer + ";";
    }
    if (cmd.size() > 2 && cmd.rfind("FA", 0) == 0) {
      hz_ = std::stoull(cmd.substr(2));
      return "";
    }
    if (auto it = fixed_.find(cmd); it != fixed_.end()) return it->second + ";";
    return "";
  }

  Dialect dialect_;
  Codec codec_;
  std::map<std::string, std::string> fixed_;
  std::string pending_;
  uint64_t hz_ = 7000000;
  std::string mode_ = "LSB";
};

bool Sent(const Bytes& written, const Bytes& command) {
  return civ::testing::Contains(written, command);
}

std::vector<civ::Update> Parse(Dialect d, const Bytes& written) {
  Codec c = New(d);
  return c.Feed(written);
}

bool Has(const std::vector<civ::Update>& ups, civ::UpdateKind k, auto&& pred) {
  return std::any_of(ups.begin(), ups.end(),
                     [&](const civ::Update& u) { return u.Kind == k && pred(u); });
}

TEST(HamlibTest, KenwoodTS590S) {
  ASSERT_FALSE(civ::testing::FindRigctl().empty()) << civ::testing::kMissingRigctl;
  FakeRadio radio(Kenwood, {{"ID", "ID021"},
                            {"FV", "FV1.04"},
                            {"FB", "FB00007000000"},
                            {"FR", "FR0"},
                            {"FT", "FT0"},
                            {"AI", "AI0"},
                            {"PS", "PS1"},
                            {"DA", "DA0"},
                            {"SM0", "SM00015"}});
  auto run = civ::testing::RunRigctl(
      2031, 115200,
      {"F", "14074000", "M", "USB", "2400", "T", "1", "T", "0", "l", "STRENGTH", "M", "RTTY", "0"},
      [&](std::span<const uint8_t> c) { return radio.Answer(c); });
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.exited) << "rigctl did not finish in time";

  auto ups = Parse(Kenwood, run.written);
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Freq, [](auto& u) { return u.Hz == 14074000; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Mode, [](auto& u) { return u.ModeName == "USB"; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Mode, [](auto& u) { return u.ModeName == "FSK"; }));

  Codec c = New(Kenwood);
  EXPECT_TRUE(Sent(run.written, c.SetFreq(14074000)));
  EXPECT_TRUE(Sent(run.written, *c.SetMode("USB")));
  EXPECT_TRUE(Sent(run.written, *c.SetMode("FSK")));  // Hamlib's RTTY is the radio's FSK
  EXPECT_TRUE(Sent(run.written, c.SetPTT(true)));
  EXPECT_TRUE(Sent(run.written, c.SetPTT(false)));
  EXPECT_TRUE(Sent(run.written, c.ReadSMeter()));
  EXPECT_TRUE(Sent(run.written, c.ReadID()));
  EXPECT_TRUE(Sent(run.written, c.ReadFreq()));
  EXPECT_TRUE(Sent(run.written, c.ReadMode()));
  EXPECT_TRUE(Sent(run.written, c.ReadPTT()));
  EXPECT_EQ(IdentifyModel(Kenwood, "021"), "Kenwood TS-590");
}

TEST(HamlibTest, YaesuFT991) {
  ASSERT_FALSE(civ::testing::FindRigctl().empty()) << civ::testing::kMissingRigctl;
  FakeRadio radio(Yaesu, {{"ID", "ID0570"},
                          {"FB", "FB007000000"},
                          {"AI", "AI0"},
                          {"IF", "IF001007000000+000000100000"},
                          {"PS", "PS1"},
                          {"SH0", "SH000"},
                          {"FT", "FT0"},
                          {"VS", "VS0"},
                          {"ST", "ST0"},
                          {"TX", "TX0"},
                          {"EX032", "EX0320"},
                          {"EX0321", "EX0321"},
                          {"NA0", "NA00"},
                          {"SM0", "SM0100"}});
  auto run = civ::testing::RunRigctl(1035, 38400,
                                     {"F", "14074000", "M", "USB", "2400", "T", "1", "T", "0", "l",
                                      "STRENGTH", "M", "PKTUSB", "0"},
                                     [&](std::span<const uint8_t> c) { return radio.Answer(c); });
  ASSERT_EQ(run.error, "");
  EXPECT_TRUE(run.exited) << "rigctl did not finish in time";

  auto ups = Parse(Yaesu, run.written);
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Freq, [](auto& u) { return u.Hz == 14074000; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Mode, [](auto& u) { return u.ModeName == "USB"; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::Mode, [](auto& u) { return u.ModeName == "DATA-U"; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::TX, [](auto& u) { return u.On; }));
  EXPECT_TRUE(Has(ups, civ::UpdateKind::TX, [](auto& u) { return !u.On; }));

  Codec c = New(Yaesu);
  EXPECT_TRUE(Sent(run.written, c.SetFreq(14074000)));
  EXPECT_TRUE(Sent(run.written, *c.SetMode("USB")));
  EXPECT_TRUE(Sent(run.written, *c.SetMode("USB-D")));  // Hamlib's PKTUSB
  EXPECT_TRUE(Sent(run.written, c.SetPTT(true)));
  EXPECT_TRUE(Sent(run.written, c.SetPTT(false)));
  EXPECT_TRUE(Sent(run.written, c.ReadSMeter()));
  EXPECT_TRUE(Sent(run.written, c.ReadID()));
  EXPECT_TRUE(Sent(run.written, c.ReadFreq()));
  EXPECT_TRUE(Sent(run.written, c.ReadMode()));
  EXPECT_TRUE(Sent(run.written, c.ReadPTT()));
  EXPECT_EQ(IdentifyModel(Yaesu, "0570"), "Yaesu FT-991");
}

}  // namespace
}  // namespace qm::cat
