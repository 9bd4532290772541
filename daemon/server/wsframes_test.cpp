// The live channel's wire pieces on their own: the binary frames byte for byte, the strict
// reading of commands, connection ids and spectator keys, and the registry's slot rules.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "server/live.h"

namespace qm::server {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Frames, SweepGoldenBytes) {
  state::SweepFrame f;
  f.Seq = 0x1'0203'0405;  // only the low 32 bits travel
  f.StartHz = 14'000'000;
  f.EndHz = 14'350'000;
  f.OutOfRange = true;
  f.AmpMax = 160;
  f.Bins = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 7, 255});
  std::vector<uint8_t> want = {
      1,                                               // frame type
      0x05, 0x04, 0x03, 0x02,                          // sequence
      0x80, 0x9F, 0xD5, 0x00, 0x00, 0x00, 0x00, 0x00,  // 14000000
      0xB0, 0xF6, 0xDA, 0x00, 0x00, 0x00, 0x00, 0x00,  // 14350000
      1,                                               // out of range
      160,                                             // amplitude maximum
      3,    0,                                         // bins
      0,    7,    255,
  };
  EXPECT_EQ(Bytes(SweepFrameBytes(f)), want);
  EXPECT_EQ(want.size(), kSweepHeaderLen + 3);

  f.OutOfRange = false;
  f.Bins = nullptr;
  std::string empty = SweepFrameBytes(f);
  ASSERT_EQ(empty.size(), kSweepHeaderLen);
  EXPECT_EQ(empty[21], 0);
  EXPECT_EQ(empty[23], 0);
  EXPECT_EQ(empty[24], 0);
}

TEST(Frames, AudioGoldenBytes) {
  AudioFrame f;
  f.seq = 0xA1B2C3D4;
  f.samples = {1, -1, 0x1234, -32768};
  std::vector<uint8_t> want = {
      2,                       // frame type
      0xD4, 0xC3, 0xB2, 0xA1,  // sequence
      0x80, 0x3E, 0x00, 0x00,  // 16000 Hz
      4,    0,                 // samples
      0x01, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80,
  };
  EXPECT_EQ(Bytes(AudioFrameBytes(f, 16000)), want);
  EXPECT_EQ(want.size(), kAudioHeaderLen + 2 * 4);
}

TEST(Commands, ReadsEveryMember) {
  auto c = ParseCommand(
      R"({"type":"ft8Engage","hz":14074000,"mode":"FT4","filter":3,"on":true,"name":"n",)"
      R"("value":65535,"fvalue":-2.5,"offset":-12,"id":-1,"text":"CQ K1ABC FN42","call":"W1AW",)"
      R"("extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Type, "ft8Engage");
  EXPECT_EQ(c->Hz, 14074000u);
  EXPECT_EQ(c->Mode, "FT4");
  EXPECT_EQ(c->Filter, 3);
  EXPECT_TRUE(c->On);
  EXPECT_EQ(c->Name, "n");
  EXPECT_EQ(c->Value, 65535);
  EXPECT_DOUBLE_EQ(c->FValue, -2.5);
  EXPECT_EQ(c->Offset, -12);
  EXPECT_EQ(c->ID, -1);
  EXPECT_EQ(c->Text, "CQ K1ABC FN42");
  EXPECT_EQ(c->Call, "W1AW");

  auto bare = ParseCommand(R"({"type":"abortCW"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Hz, 0u);
  EXPECT_FALSE(bare->On);
  EXPECT_EQ(bare->Text, "");
}

TEST(Commands, MalformedNeverNarrowed) {
  const char* cases[] = {
      R"({"type":"setMode","filter":300})",          // over 8 bits
      R"({"type":"setFilterWidth","value":-1})",     // negative where unsigned
      R"({"type":"setFilterWidth","value":65536})",  // over 16 bits
      R"({"type":"setFreq","hz":1.5})",              // a fraction for a whole number
      R"({"type":"setFreq","hz":-14074000})",        // negative frequency
      R"({"type":"setFreq","hz":"14074000"})",       // text for a number
      R"({"type":"setFreq","hz":1e30})",             // past 64 bits
      R"({"type":"setRIT","on":1})",                 // a number for a switch
      R"({"type":"setRITOffset","offset":9223372036854775808})",
      R"({"type":"sendCW","text":42})",
      R"({"type":7})",
      R"({"type":"ft8TxAtten","fvalue":"3"})",
      R"([{"type":"setFreq"}])",
      R"("setFreq")",
      "not json",
      R"({"type":"setFreq",)",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseCommand(text).has_value()) << text;
  }
}

TEST(Ids, HolderIdsAndSpectatorKeys) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewHolderID(nullptr);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 16u);
    EXPECT_EQ(
        id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
  auto counting = [](std::span<uint8_t> b) -> Status {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17 + 1);
    return Ok();
  };
  auto key = NewSpectateToken(counting);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "0112233445566778899aabbccddeef0011223344");

  auto broken = [](std::span<uint8_t>) -> Status { return Fail("entropy gone"); };
  EXPECT_FALSE(NewHolderID(broken).has_value());
  EXPECT_FALSE(NewSpectateToken(broken).has_value());
}

TEST(Registry, SpectatorsTakeAtMostTheirShare) {
  LiveHub hub;
  for (size_t i = 0; i < kMaxSpectators; ++i) {
    EXPECT_EQ(hub.Add("s" + std::to_string(i), true, "k", [] {}), LiveHub::Admit::kOk);
  }
  EXPECT_EQ(hub.Add("s-extra", true, "k", [] {}), LiveHub::Admit::kFull);
  EXPECT_EQ(hub.Add("op", false, "", [] {}), LiveHub::Admit::kOk);
  EXPECT_EQ(hub.Add("op", false, "", [] {}), LiveHub::Admit::kIDTaken);
  EXPECT_EQ(hub.Add("s0", false, "", [] {}), LiveHub::Admit::kIDTaken);
  hub.Remove("s3");
  EXPECT_EQ(hub.Spectators(), kMaxSpectators - 1);
  EXPECT_EQ(hub.Add("s-late", true, "k", [] {}), LiveHub::Admit::kOk);
}

TEST(Registry, RevokeClosesOnlySpectatorsWhoseKeyStopped) {
  LiveHub hub;
  std::set<std::string> closed;
  auto closer = [&](std::string id) { return [&closed, id] { closed.insert(id); }; };
  ASSERT_EQ(hub.Add("old", true, "aaaa", closer("old")), LiveHub::Admit::kOk);
  ASSERT_EQ(hub.Add("new", true, "bbbb", closer("new")), LiveHub::Admit::kOk);
  ASSERT_EQ(hub.Add("op", false, "", closer("op")), LiveHub::Admit::kOk);
  hub.Revoke("bbbb", true);
  EXPECT_EQ(closed, (std::set<std::string>{"old"}));
  hub.Revoke("bbbb", false);
  EXPECT_EQ(closed, (std::set<std::string>{"old", "new"}));
}

}  // namespace
}  // namespace qm::server
