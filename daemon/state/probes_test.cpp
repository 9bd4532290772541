// Radio probes: which of the radio's frames and text pieces answer a question, what a failed
// send gives, one probe at a time, the taps' lifetime and the handshake facts.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <optional>

#include "state/session.h"
#include "state/testutil.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// Long enough for an answer that comes on a loaded machine; a probe that finds its answer
// returns at once, so only a failing test waits this long.
constexpr Duration kAnswered = 10s;
// For questions that stay unanswered: what arrives, arrives at once.
constexpr Duration kSilent = 150ms;

// A radio whose answers the test scripts: whenever the session writes bytes, `answer` gives
// the blocks that come back.
class ScriptedRadio : public FakeTransport {
 public:
  explicit ScriptedRadio(Clock& clock) : FakeTransport(clock, "scripted") {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = FakeTransport::Write(data);
    std::function<std::vector<Bytes>(const Bytes&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = answer_;
    }
    if (n && fn) {
      for (auto& b : fn(Bytes(data.begin(), data.end()))) Feed(std::move(b));
    }
    return n;
  }

  void Answer(std::function<std::vector<Bytes>(const Bytes&)> fn) {
    std::lock_guard lock(mu_);
    answer_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::function<std::vector<Bytes>(const Bytes&)> answer_;
};

// A session whose reader and command writer run over a scripted radio, without the rest of
// a connection's tasks, so the only traffic is what a test sends.
struct Rig {
  explicit Rig(Config c = {}) {
    c.Logger = log.logger;
    c.CommandGap = 1ms;
    s = NewSession(nullptr, c);
    t = std::make_shared<ScriptedRadio>(SystemClock());
  }
  ~Rig() { StopIO(); }
  void StartIO() {
    SessionTestPeer peer(*s);
    reader =
        std::jthread([this, &io = peer.IO()] { io.ReadLoop(stop.get_token(), t).IgnoreError(); });
    writer =
        std::jthread([this, &io = peer.IO()] { io.WriteLoop(stop.get_token(), t).IgnoreError(); });
  }
  void StopIO() {
    stop.request_stop();
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
  bool NoTaps() {
    SessionTestPeer peer(*s);
    return peer.Locked([&](State&) { return !peer.FrameTap() && !peer.TextTap(); });
  }

  TestLog log;
  std::unique_ptr<Session> s;
  std::shared_ptr<ScriptedRadio> t;
  std::stop_source stop;
  std::jthread reader, writer;
};

civ::Frame FromRadio(uint8_t cmd, Bytes payload) { return civ::Frame{0xE0, 0xB6, cmd, payload}; }
civ::Frame Ask(uint8_t cmd, Bytes sub = {}) { return civ::Frame{0xB6, 0xE0, cmd, sub}; }

TEST(CIVProbe, WhichFrameAnswers) {
  const civ::Frame rfPower = Ask(0x14, {0x0A});
  struct Case {
    const char* name;
    civ::Frame probe;
    std::vector<civ::Frame> radio;  // what the radio sends once the probe is written
    std::string want;
  } cases[] = {
      {"a level of another sub-command first",
       rfPower,
       {FromRadio(0x14, {0x0B, 0x00, 0x80}), FromRadio(0x14, {0x0A, 0x01, 0x28})},
       "fe fe e0 b6 14 0a 01 28 fd"},
      {"the probe's own echo first",
       rfPower,
       {Ask(0x14, {0x0A}), FromRadio(0x14, {0x0A, 0x00, 0x99})},
       "fe fe e0 b6 14 0a 00 99 fd"},
      {"only the echo", rfPower, {Ask(0x14, {0x0A})}, "no reply"},
      {"another command only", rfPower, {FromRadio(0x15, {0x02, 0x00, 0x10})}, "no reply"},
      {"another radio's answer first",
       rfPower,
       {civ::Frame{0xE0, 0x94, 0x14, {0x0A, 0x00, 0x10}}, FromRadio(0x14, {0x0A, 0x00, 0x20})},
       "fe fe e0 b6 14 0a 00 20 fd"},
      {"another radio's NAK", rfPower, {civ::Frame{0xE0, 0x94, 0xFA, {}}}, "no reply"},
      {"bare ACK", rfPower, {FromRadio(0xFB, {})}, "fe fe e0 b6 fb fd"},
      {"bare NAK", rfPower, {FromRadio(0xFA, {})}, "NAK"},
      {"a NAK with data is no answer", rfPower, {FromRadio(0xFA, {0x01})}, "no reply"},
      {"an answer without data to a sub-command",
       Ask(0x1A, {0x03}),
       {FromRadio(0x1A, {})},
       "fe fe e0 b6 1a fd"},
      {"any data answers a question without a sub-command",
       Ask(0x03),
       {FromRadio(0x04, {0x01, 0x01}), FromRadio(0x03, {0x00, 0x40, 0x07, 0x14, 0x00})},
       "fe fe e0 b6 03 00 40 07 14 00 fd"},
      {"silence", Ask(0x03), {}, "no reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    const Bytes wire = c.probe.Encode();
    r.t->Answer([&](const Bytes& written) {
      std::vector<Bytes> out;
      if (written != wire) return out;
      for (const auto& f : c.radio) out.push_back(f.Encode());
      return out;
    });
    r.StartIO();
    const bool silent = c.want == "no reply";
    ProbeResult got = r.s->Probe("probe", c.probe, silent ? kSilent : kAnswered);
    EXPECT_EQ(got.Name, "probe");
    EXPECT_EQ(got.Sent, FakeTransport::Hex(wire));
    EXPECT_EQ(got.Reply, c.want);
    EXPECT_TRUE(r.NoTaps());
  }
}

TEST(CIVProbe, AnswersStillReachTheSnapshot) {
  Rig r;
  r.t->Answer([](const Bytes&) {
    return std::vector<Bytes>{FromRadio(0x03, {0x00, 0x50, 0x02, 0x07, 0x00}).Encode()};
  });
  r.StartIO();
  ProbeResult got = r.s->Probe("read frequency (0x03)", Ask(0x03), kAnswered);
  EXPECT_EQ(got.Sent, "fe fe b6 e0 03 fd");
  EXPECT_EQ(got.Reply, "fe fe e0 b6 03 00 50 02 07 00 fd");
  // The tap sees a copy; the session's own handling of the frame goes on.
  EXPECT_TRUE(Eventually([&] { return r.s->Snapshot().FreqHz == 7025000; }, 10s));
}

TEST(CATProbe, WhichPieceAnswers) {
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> radio;  // blocks as the reads deliver them
    std::string want;
  } cases[] = {
      {"whole answer", "FA;", {"FA00014074000;"}, "FA00014074000;"},
      {"split across reads", "FA;", {"F", "A000140", "74000", ";"}, "FA00014074000;"},
      {"blanks around the piece", "FA;", {"\r\n FA00007025000 ;"}, "FA00007025000;"},
      {"another command's answer first",
       "FA;",
       {"IF00014074000     000000;FA00014074000;"},
       "FA00014074000;"},
      {"IF does not answer ID", "ID;", {"IF00014074000;"}, "no reply"},
      {"question mark", "SM0;", {"?;"}, "rejected (?;)"},
      {"E", "SM0;", {"E;"}, "rejected (E;)"},
      {"O", "SM0;", {"O;"}, "rejected (O;)"},
      {"refusal after a stray piece", "KS;", {"garbage;?;"}, "rejected (?;)"},
      {"answer never finished", "FA;", {"FA000140"}, "no reply"},
      {"silence", "FA;", {}, "no reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Protocol = "kenwood";
    Rig r(cfg);
    r.t->Answer([&](const Bytes& written) {
      std::vector<Bytes> out;
      if (std::string(written.begin(), written.end()) != c.command) return out;
      for (const auto& b : c.radio) out.emplace_back(b.begin(), b.end());
      return out;
    });
    r.StartIO();
    const bool silent = c.want == "no reply";
    ProbeResult got = r.s->ProbeASCII("probe", c.command, silent ? kSilent : kAnswered);
    EXPECT_EQ(got.Sent, c.command);
    EXPECT_EQ(got.Reply, c.want);
    EXPECT_TRUE(r.NoTaps());
  }
}

TEST(Probes, SendFailuresAreReplies) {
  {
    // A CI-V question cannot go to a text radio.
    Config cfg;
    cfg.Protocol = "yaesu";
    Rig r(cfg);
    ProbeResult got = r.s->Probe("read frequency (0x03)", Ask(0x03), kAnswered);
    EXPECT_EQ(got.Reply, "send failed: state: the radio's protocol has no such command");
    EXPECT_TRUE(r.NoTaps());
  }
  {
    // Nothing drains the queue here, so it fills.
    Config cfg;
    cfg.Protocol = "kenwood";
    Rig r(cfg);
    SessionTestPeer peer(*r.s);
    for (size_t i = 0; i < kCommandQueueLen; ++i) {
      ASSERT_TRUE(peer.Commands().SendRaw({'x'}).has_value());
    }
    ProbeResult got = r.s->ProbeASCII("identity", "ID;", kAnswered);
    EXPECT_EQ(got.Reply, "send failed: state: command queue full");
    EXPECT_EQ(r.s->Probe("read mode (0x04)", Ask(0x04), kAnswered).Reply,
              "send failed: state: the radio's protocol has no such command");
    EXPECT_TRUE(r.NoTaps());
  }
}

TEST(Probes, OneAtATime) {
  Config cfg;
  Rig r(cfg);
  const Bytes first = Ask(0x03).Encode();
  const Bytes second = Ask(0x04).Encode();
  // The radio answers the second question at once and the first only when told.
  r.t->Answer([&](const Bytes& written) {
    std::vector<Bytes> out;
    if (written == second) out.push_back(FromRadio(0x04, {0x01, 0x02}).Encode());
    return out;
  });
  r.StartIO();
  auto a =
      std::async(std::launch::async, [&] { return r.s->Probe("first", Ask(0x03), kAnswered); });
  ASSERT_TRUE(Eventually([&] { return r.t->WroteBytes(first); }, 10s));
  auto b =
      std::async(std::launch::async, [&] { return r.s->Probe("second", Ask(0x04), kAnswered); });
  // While the first waits for its answer, the second is not asked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(r.t->WroteBytes(second));
  r.t->Feed(FromRadio(0x03, {0x00, 0x40, 0x07, 0x14, 0x00}).Encode());
  EXPECT_EQ(a.get().Reply, "fe fe e0 b6 03 00 40 07 14 00 fd");
  EXPECT_EQ(b.get().Reply, "fe fe e0 b6 04 01 02 fd");
  EXPECT_TRUE(r.NoTaps());
}

// A link that reports its handshake.
class ShakingTransport : public FakeTransport, public transport::HandshakeReporter {
 public:
  using FakeTransport::FakeTransport;
  std::any HandshakeFacts() const override { return std::string("radio said hello"); }
};

TEST(Probes, HandshakeFacts) {
  {
    Config cfg;
    cfg.Kind = "lan";
    auto s = NewSession(std::make_shared<ShakingTransport>(SystemClock()), cfg);
    Handshake h = s->HandshakeFacts();
    EXPECT_EQ(h.Kind, "lan");
    ASSERT_TRUE(h.Facts.has_value());
    EXPECT_EQ(std::any_cast<std::string>(h.Facts), "radio said hello");
  }
  {
    Config cfg;
    cfg.Kind = "mock";
    auto s = NewSession(std::make_shared<FakeTransport>(SystemClock()), cfg);
    Handshake h = s->HandshakeFacts();
    EXPECT_EQ(h.Kind, "mock");
    EXPECT_FALSE(h.Facts.has_value());
  }
  {
    // No link at all, and the default kind.
    auto s = NewSession(nullptr, Config{});
    Handshake h = s->HandshakeFacts();
    EXPECT_EQ(h.Kind, "serial");
    EXPECT_FALSE(h.Facts.has_value());
  }
}

TEST(Probes, ResultJSON) {
  json::OrderedJson j = ProbeResult{"identity", "ID;", "ID019;"};
  EXPECT_EQ(j.dump(), R"({"name":"identity","sent":"ID;","reply":"ID019;"})");
}

}  // namespace
}  // namespace qm::state
