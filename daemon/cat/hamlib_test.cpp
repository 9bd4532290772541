// Hamlib's rigctl as a real controller of a Kenwood TS-590S and a Yaesu FT-991: what it
// writes must parse with this codec and match the codec's own commands byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "cat/cat.h"
#include "civ/testing/rigctl.h"
#include "testing/temp_dir.h"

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

// Hamlib's Kenwood driver knows which radio reports which identity: opened on a radio that
// answers "ID" with another model's digits, it logs the model it found. Every Kenwood entry of
// the model table must name the radio Hamlib names for the same digits (Hamlib adds the "S"
// that some of these radios carry in their full name: TS-590S, TS-990S, TS-890S).
TEST(HamlibTest, KenwoodIdentitiesNameTheRadiosHamlibKnows) {
  ASSERT_FALSE(civ::testing::FindRigctl().empty()) << civ::testing::kMissingRigctl;
  // Hamlib's model numbers and names, from its own list.
  auto list = process::Run(civ::testing::FindRigctl(), {"-l"},
                           process::Options{.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(list) << list.error().message();
  std::map<int, std::string> hamlib_names;
  for (const auto& line : text::Split(list->out, "\n")) {
    auto f = text::Fields(line);
    if (f.size() >= 3 && f[1] == "Kenwood") hamlib_names[std::atoi(f[0].c_str())] = f[2];
  }
  ASSERT_EQ(hamlib_names[2028], "TS-480") << "Hamlib's model list changed shape";

  qm::testing::TempDir dir;
  for (const char* id : {"017", "020", "021", "022", "023", "024"}) {
    SCOPED_TRACE(id);
    FakeRadio radio(Kenwood, {{"ID", std::string("ID") + id},
                              {"FV", "FV1.04"},
                              {"AI", "AI0"},
                              {"PS", "PS1"},
                              {"FR", "FR0"},
                              {"FT", "FT0"}});
    // Hamlib's TS-480 driver: it reports the model behind any other identity it knows.
    auto run = civ::testing::RunRigctl(
        2028, 9600, {"-vvvv", "f"}, [&](std::span<const uint8_t> c) { return radio.Answer(c); },
        std::chrono::seconds(20), dir.File("rigctl.log"));
    ASSERT_EQ(run.error, "");
    std::ifstream in(dir.File("rigctl.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int model = 0;
    if (log.find("found the right driver for TS-480(2028)") != std::string::npos) {
      model = 2028;
    } else if (auto at = log.find("asked for "); at != std::string::npos) {
      model = std::atoi(log.c_str() + at + 10);
    }
    ASSERT_NE(hamlib_names.count(model), 0u) << "Hamlib named no model for this identity:\n" << log;
    const std::string ours = IdentifyModel(Kenwood, id);
    const std::string theirs = "Kenwood " + hamlib_names[model];
    EXPECT_TRUE(ours == theirs || ours + "S" == theirs) << ours << " vs Hamlib's " << theirs;
  }
}

}  // namespace
}  // namespace qm::cat
