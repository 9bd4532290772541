#include "transport/probe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "civ/frame.h"
#include "transport/pty_testutil.h"
#include "transport/serial.h"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakeRadio;
using testing::Pty;

std::vector<uint8_t> Reply(uint8_t from, uint8_t cmd, std::vector<uint8_t> payload) {
  return civ::Frame{civ::AddrController, from, cmd, std::move(payload)}.Encode();
}

// A radio at `addr` that answers frequency reads addressed to it or to the broadcast address.
FakeRadio::Answer RadioAt(uint8_t addr) {
  return [addr](const civ::Frame& f, const Pty& pty) {
    if (f.To != addr && f.To != 0x00) return;
    pty.Write(Reply(addr, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}));
  };
}

TEST(ProbeTest, ProbeFrameReadsTheFrequencyFromTheController) {
  auto f = ProbeFrame(0x94);
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()),
            (std::vector<uint8_t>{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}));
}

TEST(ProbeTest, AnswerToBroadcastGivesTheRadiosAddress) {
  Pty pty;
  FakeRadio radio(pty, RadioAt(0x94));
  auto r = Probe(pty.path(), 19200, CommonCIVAddresses, 200ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Port, pty.path());
  EXPECT_EQ((*r)->Addr, 0x94);
  EXPECT_EQ((*r)->Asked, 0x00);
  EXPECT_EQ((*r)->FreqHz, 14074000u);
}

TEST(ProbeTest, EchoOfOwnRequestIsNotAnAnswer) {
  Pty pty;
  FakeRadio bus(pty, [](const civ::Frame& f, const Pty& p) { p.Write(f.Encode()); });
  std::vector<uint8_t> candidates = {0x00, 0x94, 0xB6};
  auto r = Probe(pty.path(), 115200, candidates, 40ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(bus.Asked(), candidates);
}

TEST(ProbeTest, AnyAnsweringFrameCountsButOnlyAFrequencyReplyGivesHz) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    uint64_t want_hz;
  };
  std::vector<Case> cases = {
      {"frequency", Reply(0x98, 0x03, {0x00, 0x50, 0x02, 0x07, 0x00}), 7025000},
      {"ack", Reply(0x98, 0xFB, {}), 0},
      {"short payload", Reply(0x98, 0x03, {0x00, 0x50, 0x02, 0x07}), 0},
      {"bad bcd", Reply(0x98, 0x03, {0x0A, 0x50, 0x02, 0x07, 0x00}), 0},
      {"from broadcast is skipped", Reply(0x00, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    FakeRadio radio(pty, [&](const civ::Frame&, const Pty& p) { p.Write(c.reply); });
    std::vector<uint8_t> one = {0x98};
    auto r = Probe(pty.path(), 9600, one, 300ms);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (c.name == "from broadcast is skipped") {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Addr, 0x98);
    EXPECT_EQ((*r)->FreqHz, c.want_hz);
  }
}

TEST(ProbeTest, LateAnswerCountsForTheNextCandidate) {
  Pty pty;
  // The radio at 0x94 answers only the broadcast, and only after the first window has closed.
  FakeRadio radio(pty, [](const civ::Frame& f, const Pty& p) {
    if (f.To != 0x00) return;
    std::this_thread::sleep_for(450ms);
    p.Write(Reply(0x94, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}));
  });
  std::vector<uint8_t> candidates = {0x00, 0xB6, 0x88};
  auto r = Probe(pty.path(), 115200, candidates, 300ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Asked, 0xB6);
  EXPECT_EQ((*r)->Addr, 0x94);
}

TEST(ProbeTest, OpenFailureIsTheProbesError) {
  Pty pty;
  auto holder = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(holder.has_value());
  auto r = Probe(pty.path(), 115200, CommonCIVAddresses, 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPortBusy));
  EXPECT_EQ(r.error().message(),
            "transport: open " + pty.path() + ": port is in use by another program");
  auto cat = ProbeCAT(pty.path(), 9600, 10ms);
  ASSERT_FALSE(cat.has_value());
  EXPECT_TRUE(Is(cat.error(), ErrPortBusy));
}

TEST(DiscoverTest, AsksTheConfiguredAddressFirstWithoutRepeatingIt) {
  struct Case {
    uint8_t first;
    std::vector<uint8_t> want_prefix;
  };
  std::vector<Case> cases = {
      {0x94, {0x94, 0x00, 0xB6, 0x88, 0x98}},
      {0x00, {0xB6, 0x94, 0x88, 0x98, 0xA4}},
      {0xB6, {0xB6, 0x00, 0x94, 0x88, 0x98}},
  };
  for (const auto& c : cases) {
    Pty pty;
    FakeRadio silent(pty, [](const civ::Frame&, const Pty&) {});
    auto port = OpenSerial(pty.path(), 115200);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ((*port)->DiscoverCIVAddr(c.first, 15ms, 200ms), 0);
    EXPECT_EQ((*port)->CIVAddress(), 0);
    auto asked = silent.AskedAtLeast(c.want_prefix.size());
    ASSERT_GE(asked.size(), c.want_prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(asked.begin(), asked.begin() + c.want_prefix.size()),
              c.want_prefix);
    // The budget stops the run well before all 21 addresses.
    EXPECT_LT(asked.size(), 20u);
  }
}

TEST(DiscoverTest, WithNoFirstAddressTheBroadcastIsNeverAsked) {
  Pty pty;
  FakeRadio silent(pty, [](const civ::Frame&, const Pty&) {});
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ((*port)->DiscoverCIVAddr(0, 5ms, 10s), 0);
  auto asked = silent.AskedAtLeast(20);
  EXPECT_EQ(asked.size(), 20u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x00), 0);
}

TEST(DiscoverTest, KeepsTheAnsweringAddress) {
  Pty pty;
  FakeRadio radio(pty, [](const civ::Frame& f, const Pty& p) {
    if (f.To == 0x88) p.Write(Reply(0x88, 0x03, {0x00, 0x00, 0x10, 0x14, 0x00}));
  });
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ((*port)->DiscoverCIVAddr(0, 150ms, 2s), 0x88);
  EXPECT_EQ((*port)->CIVAddress(), 0x88);
  EXPECT_EQ(radio.AskedAtLeast(3), (std::vector<uint8_t>{0xB6, 0x94, 0x88}));
}

TEST(DiscoverTest, FailedWriteGivesUpAtOnce) {
  Pty pty;
  FakeRadio radio(pty, RadioAt(0x94));
  auto port = OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(port.has_value());
  ASSERT_TRUE((*port)->Close().has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((*port)->DiscoverCIVAddr(0x94, 150ms, 2s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(radio.Asked().empty());
}

TEST(CATIdentTest, JudgesTheReply) {
  struct Case {
    std::string reply;
    std::optional<std::pair<std::string, std::string>> want;  // dialect, ident
  };
  std::vector<Case> cases = {
      {"ID021", std::pair{"kenwood", "021"}},
      {"ID0670", std::pair{"yaesu", "0670"}},
      {"ID01234", std::pair{"yaesu", "01234"}},
      {"ID02", std::nullopt},
      {"ID", std::nullopt},
      {"IDx21", std::nullopt},
      {"ID02a", std::nullopt},
      {"xID021", std::nullopt},
      {"id021", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseCATIdent(c.reply);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.reply;
    if (!r) continue;
    EXPECT_EQ(r->Dialect, c.want->first);
    EXPECT_EQ(r->Ident, c.want->second);
    EXPECT_EQ(r->Model, "");
  }
}

// A strict CAT radio: it collects text up to each ";" and takes only the exact command "ID",
// answering it with `chunks` (pausing between them); anything else, the empty command too, is
// answered "?;". The commands it received go to `got`. It stops once it has answered, when
// asked to, or after ten seconds.
void ServeCAT(const Pty& pty, std::vector<std::string> chunks, std::stop_token st,
              std::vector<std::string>* got) {
  std::string pending;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!st.stop_requested() && std::chrono::steady_clock::now() < until) {
    auto b = pty.Read(10ms);
    pending.append(b.begin(), b.end());
    for (size_t semi; (semi = pending.find(';')) != std::string::npos;) {
      const std::string cmd = pending.substr(0, semi);
      pending.erase(0, semi + 1);
      got->push_back(cmd);
      if (cmd != "ID") {
        pty.Write({'?', ';'});
        continue;
      }
      for (const auto& p : chunks) {
        pty.Write(std::vector<uint8_t>(p.begin(), p.end()));
        std::this_thread::sleep_for(40ms);
      }
      return;
    }
  }
}

TEST(CATProbeTest, JoinsASplitReply) {
  Pty pty;
  std::vector<std::string> asked;
  std::jthread radio([&](std::stop_token st) { ServeCAT(pty, {"ID0", "21;"}, st, &asked); });
  auto r = ProbeCAT(pty.path(), 9600, 600ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Port, pty.path());
  EXPECT_EQ((*r)->Dialect, "kenwood");
  EXPECT_EQ((*r)->Ident, "021");
  radio.request_stop();
  radio.join();
  EXPECT_EQ(asked, (std::vector<std::string>{"", "ID"}));
}

// The CI-V probes of a port sweep leave their frames in a CAT radio's input; the
// identification must still reach it as a command of its own, at the first try.
TEST(CATProbeTest, RadioHoldingEarlierProbeBytesStillAnswers) {
  Pty pty;
  std::vector<std::string> asked;
  std::jthread radio([&](std::stop_token st) { ServeCAT(pty, {"ID020;"}, st, &asked); });
  const std::vector<uint8_t> candidates = {0x94, 0xA4};
  auto civ = Probe(pty.path(), 9600, candidates, 30ms);
  ASSERT_TRUE(civ.has_value()) << civ.error().message();
  EXPECT_FALSE(civ->has_value());

  auto r = ProbeCAT(pty.path(), 9600, 600ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  radio.request_stop();
  radio.join();
  ASSERT_TRUE(r->has_value()) << "the radio saw: " << ::testing::PrintToString(asked);
  EXPECT_EQ((*r)->Ident, "020");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].size(), 12u) << "the two CI-V probe frames, ended by the leading \";\"";
  EXPECT_EQ(asked[1], "ID");
}

TEST(CATProbeTest, ReplyWithoutSemicolonInTimeGivesNothing) {
  Pty pty;
  std::vector<std::string> asked;
  std::jthread radio([&](std::stop_token st) { ServeCAT(pty, {"ID021"}, st, &asked); });
  auto start = std::chrono::steady_clock::now();
  auto r = ProbeCAT(pty.path(), 9600, 150ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The radio's error answers are passed over; the first other reply decides.
TEST(CATProbeTest, FirstReplyThatIsNotAnErrorDecides) {
  struct Case {
    std::string reply;
    std::optional<std::string> ident;
  };
  const std::vector<Case> cases = {
      {"?;ID021;", "021"},         {"E;O;;ID0761;", "0761"},
      {"XX;ID021;", std::nullopt}, {"ID21A;ID021;", std::nullopt},
      {"ID;", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Pty pty;
    std::vector<std::string> asked;
    std::jthread radio([&](std::stop_token st) { ServeCAT(pty, {c.reply}, st, &asked); });
    auto r = ProbeCAT(pty.path(), 9600, 300ms);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->has_value(), c.ident.has_value());
    if (c.ident) {
      EXPECT_EQ((*r)->Ident, *c.ident);
    }
  }
}

// A port that never stops sending: bytes drawn from `alphabet` as fast as the line takes them.
void StreamGarbage(const Pty& pty, std::vector<uint8_t> alphabet, std::stop_token st) {
  std::mt19937 rng(7);
  std::vector<uint8_t> chunk(1024);
  while (!st.stop_requested()) {
    for (auto& b : chunk) b = alphabet[rng() % alphabet.size()];
    if (::write(pty.fd(), chunk.data(), chunk.size()) < 0) {
      pollfd p{pty.fd(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
}

TEST(ProbeGarbageTest, EndlessGarbageFindsNothingWithinTheTimeAllowed) {
  struct Case {
    std::string name;
    std::vector<uint8_t> alphabet;
  };
  std::vector<uint8_t> noMarks, preambles;
  for (int b = 0; b < 256; ++b) {
    if (b != 0xFE && b != 0xFD && b != ';') noMarks.push_back(static_cast<uint8_t>(b));
  }
  // Frames that start again and again but never end.
  preambles = {0xFE, 0xFE, 0xFE, 0x94, 0xE0, 0x00, 0x01};
  for (const auto& c : std::vector<Case>{{"no frame marks", noMarks}, {"only starts", preambles}}) {
    SCOPED_TRACE(c.name);
    {
      Pty pty;
      std::jthread noise([&](std::stop_token st) { StreamGarbage(pty, c.alphabet, st); });
      auto start = std::chrono::steady_clock::now();
      std::vector<uint8_t> candidates = {0x94, 0xB6};
      auto r = Probe(pty.path(), 19200, candidates, 100ms);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    {
      Pty pty;
      std::jthread noise([&](std::stop_token st) { StreamGarbage(pty, c.alphabet, st); });
      auto port = OpenSerial(pty.path(), 19200);
      ASSERT_TRUE(port) << port.error().message();
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ((*port)->DiscoverCIVAddr(0x94, 50ms, 300ms), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    {
      Pty pty;
      std::jthread noise([&](std::stop_token st) { StreamGarbage(pty, c.alphabet, st); });
      auto start = std::chrono::steady_clock::now();
      auto r = ProbeCAT(pty.path(), 9600, 150ms);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->has_value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
  }
}

}  // namespace
}  // namespace qm::transport
