// What the transmit path sends, as another station's decoder hears it: the audio fed to the
// radio link for each message of an exchange, FT8 and FT4, standard and nonstandard calls, is
// written as the slot's recording and decoded by WSJT-X's jt9.
#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "ft8/message.h"
#include "state/ft8station.h"
#include "state/ft8testutil.h"
#include "testing/temp_dir.h"
#include "testing/wav.h"

namespace qm::state {
namespace {

// The slot's audio at 12 kHz as our transmit path sends `msg`.
std::vector<int16_t> Transmitted(const std::string& msg, const char* protocol) {
  FT8Rig r(kFT8Noon + 1s, 12000);
  auto peer = r.Peer();
  FT8Timing t;
  t.PowerCheck = std::chrono::hours(1);
  t.Lead = std::chrono::minutes(1);  // the whole message at once: no need to walk the clock
  t.Tick = 1s;
  peer.FT8().SetTiming(t);
  r.s->SetFT8Monitor(true, protocol);
  EXPECT_TRUE(r.s->StartFT8CQ("odd", ""));  // an exchange, so the transmission runs
  std::atomic<bool> done{false};
  std::jthread tx([&] {
    peer.FT8Transmit(msg, kFT8Noon, 1500, 12000);
    done = true;
  });
  for (int i = 0; i < 60 && !done; ++i) {
    r.clock.Advance(1s);
    EXPECT_TRUE(Eventually([&] { return done || r.clock.Waiters() >= 2; }, 30s));
  }
  tx.join();
  // Keyed 1 s into the slot: the recording holds a second of silence first.
  std::vector<int16_t> slot(12000, 0);
  auto s = r.link->Samples();
  slot.insert(slot.end(), s.begin(), s.end());
  const size_t len = std::string(protocol) == "FT4" ? 90000 : 180000;
  slot.resize(std::max(len, slot.size()), 0);
  return slot;
}

// What jt9 decodes in `audio`.
std::vector<std::string> Jt9(const std::vector<int16_t>& audio, const char* protocol) {
  qm::testing::TempDir dir;
  const std::string wav = dir.File("000000_000000.wav");
  EXPECT_TRUE(qm::testing::WriteWav(wav, 12000, audio));
  process::Options o;
  o.dir = dir.path().string();
  o.timeout = std::chrono::seconds(120);
  auto out = process::Run("jt9",
                          {std::string(protocol) == "FT4" ? "-5" : "-8", "-d", "3", "-a",
                           dir.path().string(), "-t", dir.path().string(), wav},
                          o);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  std::vector<std::string> texts;
  if (!out) return texts;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    // jt9 marks an FT8 decode with "~" and an FT4 decode with "+".
    auto at = line.find(std::string(protocol) == "FT4" ? " + " : " ~ ");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + 3);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    texts.push_back(text);
  }
  return texts;
}

TEST(FT8Interop, Jt9DecodesWhatWeTransmit) {
  if (!process::Run("jt9", {"-h"}, {}).has_value()) {
    GTEST_FAIL() << "jt9 (Debian package wsjtx) is needed: scripts/bootstrap installs it";
  }
  // Each with what a listener who never heard the hashed call shows.
  struct {
    const char* msg;
    const char* heard;
  } cases[] = {
      {"CQ K1ABC FN42", "CQ K1ABC FN42"},
      {"CQ DX K1ABC FN42", "CQ DX K1ABC FN42"},
      {"W9XYZ K1ABC FN42", "W9XYZ K1ABC FN42"},
      {"W9XYZ K1ABC -05", "W9XYZ K1ABC -05"},
      {"W9XYZ K1ABC R+03", "W9XYZ K1ABC R+03"},
      {"W9XYZ K1ABC RR73", "W9XYZ K1ABC RR73"},
      {"W9XYZ K1ABC 73", "W9XYZ K1ABC 73"},
      {"CQ PJ4/K1ABC", "CQ PJ4/K1ABC"},
      {"W9XYZ PJ4/K1ABC RR73", ""},
  };
  for (const char* protocol : {"FT8", "FT4"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + c.msg);
      std::string want = c.heard;
      if (want.empty()) {
        // A nonstandard call with a standard one: one of them travels as a hash.
        auto table = ft8::NewHashTable();
        auto payload = ft8::EncodeMessage(c.msg, table.get());
        ASSERT_TRUE(payload);
        auto fresh = ft8::NewHashTable();
        want = ft8::DecodeMessage(*payload, fresh.get()).value();
      }
      auto heard = Jt9(Transmitted(c.msg, protocol), protocol);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0], want);
    }
  }
}

}  // namespace
}  // namespace qm::state
