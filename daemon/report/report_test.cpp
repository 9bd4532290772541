// The full radio report: which questions are asked and in what order, when the address scan
// runs and what it finds, the diagnoses, the text-radio lists (and the transmit question that
// must not key a Kenwood radio), the JSON written, and whole reports over the simulated radio
// and over a radio that answers at another address.
#include "report/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/json.h"
#include "base/text.h"
#include "civ/commands.h"
#include "state/session.h"
#include "testing/wait.h"
#include "transport/mock.h"
#include "transport/probe.h"

namespace qm::report {
namespace {

using namespace std::chrono_literals;
using qm::testing::Eventually;

// A radio that answers from tables at once, recording every question.
struct Questioned {
  state::State snap;
  // The reply to a CI-V question, "no reply" when absent.
  std::function<std::string(const std::string& name, const civ::Frame&)> civ;
  std::function<std::string(std::string_view command)> cat;

  struct Asked {
    std::string name;
    std::optional<civ::Frame> frame;
    std::string command;
    Duration timeout{};
  };
  std::vector<Asked> asked;

  Questioned() {
    snap.RadioAddr = 0xB6;
    snap.Model = "IC-7300 MK2";
    snap.Protocol = "civ";
    snap.FreqHz = 14074000;
    snap.Mode = "USB";
  }

  Radio AsRadio() {
    Radio r;
    r.Snapshot = [this] { return snap; };
    r.Probe = [this](std::string name, const civ::Frame& f, Duration timeout) {
      asked.push_back({name, f, "", timeout});
      std::string reply = civ ? civ(name, f) : "no reply";
      return state::ProbeResult{name, "sent", reply};
    };
    r.ProbeASCII = [this](std::string name, std::string_view command, Duration timeout) {
      asked.push_back({name, std::nullopt, std::string(command), timeout});
      std::string reply = cat ? cat(command) : "no reply";
      return state::ProbeResult{name, std::string(command), reply};
    };
    return r;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& a : asked) out.push_back(a.name);
    return out;
  }
};

size_t SilentIn(const std::vector<state::ProbeResult>& probes) {
  return static_cast<size_t>(std::count_if(probes.begin(), probes.end(),
                                           [](const auto& p) { return p.Reply == "no reply"; }));
}

// Index of a CI-V question by name; the scan's questions come after the 42.
size_t IndexOf(const std::string& name) {
  const auto& qs = CIVQuestions();
  for (size_t i = 0; i < qs.size(); ++i) {
    if (qs[i].Name == name) return i;
  }
  return qs.size();
}

TEST(CIVReport, AnsweringRadioIsAskedEveryQuestionAndNotScanned) {
  Questioned q;
  q.civ = [](const std::string&, const civ::Frame&) { return "fe fe e0 b6 fb fd"; };
  Report r = Build(q.AsRadio(), "serial", std::any{});
  ASSERT_EQ(r.Probes.size(), 42u);
  ASSERT_EQ(q.asked.size(), 42u);
  // Table order, each to the radio's address from the controller, with its own bytes.
  const auto& qs = CIVQuestions();
  for (size_t i = 0; i < qs.size(); ++i) {
    SCOPED_TRACE(qs[i].Name);
    ASSERT_TRUE(q.asked[i].frame);
    EXPECT_EQ(q.asked[i].name, qs[i].Name);
    EXPECT_EQ(q.asked[i].frame->To, 0xB6);
    EXPECT_EQ(q.asked[i].frame->From, 0xE0);
    EXPECT_EQ(q.asked[i].frame->Cmd, qs[i].Cmd);
    EXPECT_EQ(q.asked[i].frame->Payload, qs[i].Sub);
    EXPECT_EQ(q.asked[i].timeout, 600ms);
  }
  EXPECT_EQ(q.asked[0].name, "read frequency (0x03)");
  EXPECT_EQ(q.asked[41].frame->Payload, (std::vector<uint8_t>{0x19, 0x00}));
  EXPECT_TRUE(r.AddressScan.empty());
  EXPECT_TRUE(r.Diagnosis.empty());

  json::OrderedJson j = r;
  EXPECT_FALSE(j.contains("addressScan"));
  EXPECT_FALSE(j.contains("diagnosis"));
  EXPECT_FALSE(j.contains("catProbes"));
  EXPECT_FALSE(j.contains("radio"));
  EXPECT_EQ(j["probes"].size(), 42u);
  EXPECT_EQ(j["protocol"], "civ");
}

TEST(CIVReport, ScanRunsWhenMoreThanThreeQuartersAreSilent) {
  struct Case {
    size_t silent;   // the first this many of the 42 questions go unanswered
    bool answers94;  // something answers the scan at 0x94
    bool wantScan;
  } cases[] = {
      {31, true, false}, {32, true, true}, {32, false, true}, {42, true, true}, {0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.silent << " silent, answers at 0x94: " << c.answers94);
    Questioned q;
    q.civ = [&](const std::string& name, const civ::Frame& f) -> std::string {
      if (name.starts_with("scan ")) {
        return c.answers94 && f.To == 0x94 ? "fe fe e0 94 03 00 40 07 14 00 fd" : "no reply";
      }
      return IndexOf(name) < c.silent ? "no reply" : "fe fe e0 b6 fb fd";
    };
    Report r = Build(q.AsRadio(), "serial", std::any{});
    EXPECT_EQ(SilentIn(r.Probes), c.silent);
    const size_t scanned = q.asked.size() - 42;
    if (!c.wantScan) {
      EXPECT_EQ(scanned, 0u);
      EXPECT_TRUE(r.Diagnosis.empty());
      EXPECT_TRUE(r.AddressScan.empty());
      continue;
    }
    // Every common address but the broadcast address and the radio's own, in order.
    std::vector<std::string> want;
    for (uint8_t a : transport::CommonCIVAddresses) {
      if (a != 0x00 && a != 0xB6) want.push_back(fmt::format("scan 0x{:02X}", a));
    }
    const std::vector<std::string> names = q.Names();
    std::vector<std::string> got(names.begin() + 42, names.end());
    EXPECT_EQ(got, want);
    for (size_t i = 42; i < q.asked.size(); ++i) {
      EXPECT_EQ(q.asked[i].frame->Cmd, 0x03);
      EXPECT_EQ(q.asked[i].frame->From, 0xE0);
      EXPECT_TRUE(q.asked[i].frame->Payload.empty());
      EXPECT_EQ(q.asked[i].timeout, 300ms);
    }
    if (c.answers94) {
      ASSERT_EQ(r.AddressScan.size(), 1u);
      EXPECT_EQ(r.AddressScan[0],
                (AddressHit{"0x94", "IC-7300", "fe fe e0 94 03 00 40 07 14 00 fd"}));
      EXPECT_TRUE(r.Diagnosis.starts_with(
          "the radio did not answer at 0xB6, but something answered at 0x94 (IC-7300). "))
          << r.Diagnosis;
      EXPECT_GT(r.Diagnosis.size(), 90u) << "the advice to update is missing";
      json::OrderedJson j = r;
      EXPECT_EQ(
          j["addressScan"].dump(),
          R"([{"addr":"0x94","looksLike":"IC-7300","reply":"fe fe e0 94 03 00 40 07 14 00 fd"}])");
    } else {
      EXPECT_TRUE(r.AddressScan.empty());
      EXPECT_EQ(r.Diagnosis,
                "nothing answered at 0xB6 or any other common address at this baud rate. Run "
                "'quillmoor -probe' to scan every port, baud rate and address at once. On the "
                "radio, set CI-V USB Baud Rate to 115200, CI-V USB Port to Unlink from [REMOTE], "
                "and CI-V Transceive ON. Radios whose USB is a hub show two COM ports and only "
                "one carries CI-V; try the other one");
    }
  }
}

TEST(CIVReport, ScanSkipsOnlyTheRadiosOwnAddress) {
  struct Case {
    uint8_t addr;
    size_t scanned;
  } cases[] = {{0x94, 19}, {0x42, 20}};
  for (const auto& c : cases) {
    Questioned q;
    q.snap.RadioAddr = c.addr;
    Report r = Build(q.AsRadio(), "serial", std::any{});
    EXPECT_EQ(q.asked.size() - 42, c.scanned) << int{c.addr};
    for (size_t i = 42; i < q.asked.size(); ++i) {
      EXPECT_NE(q.asked[i].frame->To, c.addr);
      EXPECT_NE(q.asked[i].frame->To, 0x00);
    }
    EXPECT_EQ(r.CIVAddr, fmt::format("0x{:02X}", c.addr));
  }
}

TEST(CIVReport, SnapshotFactsAndJSONKeys) {
  Questioned q;
  q.snap.Stats.SweepBins = 475;
  q.snap.Stats.AmpMax = 160;
  q.snap.Stats.SweepsPerSec = 14.5;
  q.snap.Stats.FramesPerSweep = 11;
  q.snap.Audio.Available = true;
  q.snap.Audio.Rate = 16000;
  q.snap.Audio.TX = true;
  q.civ = [](const std::string&, const civ::Frame&) { return "NAK"; };
  icom::TransportReport lan;
  lan.Name = "IC-705";
  lan.CIVAddr = 0xA4;
  Timing t;
  FakeClock clock;
  t.Clock = &clock;
  Report r = Build(q.AsRadio(), "lan", std::any(lan), t);
  json::OrderedJson j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"generatedAt", "transport", "radio", "model", "civAddr",
                                      "freqHz", "mode", "scope", "audio", "protocol", "probes"}));
  EXPECT_EQ(j["generatedAt"], text::FormatRFC3339Nano(clock.Now()));
  EXPECT_EQ(j["transport"], "lan");
  EXPECT_EQ(j["radio"]["name"], "IC-705");
  EXPECT_EQ(j["model"], "IC-7300 MK2");
  EXPECT_EQ(j["civAddr"], "0xB6");
  EXPECT_EQ(j["freqHz"], 14074000u);
  EXPECT_EQ(j["mode"], "USB");
  EXPECT_EQ(
      j["scope"].dump(),
      R"({"binsPerSweep":475,"ampMaxObserved":160,"sweepsPerSec":14.5,"framesPerSweep":11.0})");
  EXPECT_EQ(j["audio"].dump(), R"({"available":true,"negotiatedRate":16000,"txNegotiated":true})");
  EXPECT_EQ(j["probes"][0].dump(),
            R"j({"name":"read frequency (0x03)","sent":"sent","reply":"NAK"})j");

  // Facts of another kind of link are left out.
  Report other = Build(q.AsRadio(), "serial", std::any(std::string("something")));
  EXPECT_FALSE(other.Radio.has_value());
}

TEST(CATReport, KenwoodListAndDiagnosis) {
  struct Case {
    size_t silent;  // the last this many commands go unanswered
    bool diagnosis;
  } cases[] = {{15, false}, {16, true}, {21, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent);
    Questioned q;
    q.snap.Protocol = "kenwood";
    size_t n = 0;
    q.cat = [&](std::string_view command) -> std::string {
      return n++ >= 21 - c.silent ? "no reply" : std::string(command.substr(0, 2)) + "0;";
    };
    Report r = Build(q.AsRadio(), "serial", std::any{});
    EXPECT_TRUE(r.Probes.empty());
    ASSERT_EQ(r.CATProbes.size(), 21u);
    for (size_t i = 0; i < 21; ++i) {
      EXPECT_EQ(r.CATProbes[i].Name, KenwoodQuestions()[i].Name);
      EXPECT_EQ(q.asked[i].command, KenwoodQuestions()[i].Command);
      EXPECT_EQ(q.asked[i].timeout, 600ms);
    }
    EXPECT_EQ(q.asked.front().command, "ID;");
    EXPECT_EQ(q.asked.back().command, "SQ0;");
    // A text radio is never asked CI-V questions, not even by a scan.
    EXPECT_TRUE(std::none_of(q.asked.begin(), q.asked.end(),
                             [](const auto& a) { return a.frame.has_value(); }));
    if (c.diagnosis) {
      EXPECT_EQ(r.Diagnosis,
                "the radio answered almost nothing in the kenwood dialect. The usual cause is the "
                "CAT rate: the menu's CAT RATE must match the baud configured here. The Find my "
                "radio button in Setup sweeps every rate and both dialects at once. If the radio "
                "is a different make than configured, change Radio make in Setup and run the "
                "report again");
    } else {
      EXPECT_TRUE(r.Diagnosis.empty());
    }
    json::OrderedJson j = r;
    EXPECT_FALSE(j.contains("probes"));
    EXPECT_EQ(j["catProbes"].size(), 21u);
    EXPECT_EQ(j["protocol"], "kenwood");
  }
}

// "TX;" reads a Yaesu's transmit state but keys a Kenwood radio, which a report in the Yaesu
// dialect may well be talking to.
TEST(CATReport, TransmitQuestionOnlyToAYaesuWhileTransmitIsAllowed) {
  struct Case {
    const char* name;
    bool allowTX;
    std::string id;  // the answer to "ID;"
    bool asked;
  } cases[] = {
      {"Yaesu, transmit allowed", true, "ID0570;", true},
      {"Yaesu, transmit not allowed", false, "ID0570;", false},
      {"Kenwood answering, transmit allowed", true, "ID019;", false},
      {"no identity", true, "no reply", false},
      {"refused identity", true, "rejected (?;)", false},
      {"identity with letters", true, "ID05A0;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Questioned q;
    q.snap.Protocol = "yaesu";
    q.snap.AllowTX = c.allowTX;
    q.cat = [&](std::string_view command) -> std::string {
      if (command == "ID;") return c.id;
      return std::string(command.substr(0, 2)) + "0;";
    };
    Report r = Build(q.AsRadio(), "serial", std::any{});
    const bool txAsked = std::any_of(q.asked.begin(), q.asked.end(),
                                     [](const auto& a) { return a.command == "TX;"; });
    EXPECT_EQ(txAsked, c.asked);
    // Every other Yaesu question, in order.
    std::vector<std::string> want;
    for (const auto& y : YaesuQuestions()) {
      if (y.Command != "TX;" || c.asked) want.emplace_back(y.Command);
    }
    std::vector<std::string> got;
    for (const auto& a : q.asked) got.push_back(a.command);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.CATProbes.size(), want.size());
  }
}

TEST(CATReport, YaesuDiagnosisCountsTheQuestionsAsked) {
  struct Case {
    bool txAsked;
    size_t silent;
    bool diagnosis;
  } cases[] = {
      // 22 asked: more than 16 silent.
      {true, 16, false},
      {true, 17, true},
      // 21 asked: more than 15 silent.
      {false, 15, false},
      {false, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tx asked " << c.txAsked << ", silent " << c.silent);
    Questioned q;
    q.snap.Protocol = "yaesu";
    q.snap.AllowTX = c.txAsked;
    const size_t asked = c.txAsked ? 22 : 21;
    size_t n = 0;
    q.cat = [&](std::string_view command) -> std::string {
      ++n;
      if (command == "ID;") return "ID0570;";
      return n > asked - c.silent ? "no reply" : std::string(command.substr(0, 2)) + "0;";
    };
    Report r = Build(q.AsRadio(), "serial", std::any{});
    ASSERT_EQ(r.CATProbes.size(), asked);
    EXPECT_EQ(SilentIn(r.CATProbes), c.silent);
    EXPECT_EQ(!r.Diagnosis.empty(), c.diagnosis) << r.Diagnosis;
    if (c.diagnosis) {
      EXPECT_NE(r.Diagnosis.find("in the yaesu dialect"), std::string::npos);
    }
  }
}

// --- whole reports through a running session ---

struct RunningSession {
  RunningSession(std::shared_ptr<transport::Transport> t, state::Config c) {
    s = state::NewSession(std::move(t), std::move(c));
    runner = std::jthread([this](std::stop_token stop) { s->Run(stop).IgnoreError(); });
  }
  ~RunningSession() {
    runner.request_stop();
    runner.join();
  }
  bool Connected() { return s->Snapshot().Connected; }

  std::unique_ptr<state::Session> s;
  std::jthread runner;
};

TEST(SessionReport, OverTheSimulatedRadio) {
  std::shared_ptr<transport::Mock> radio = transport::NewMockWith({});
  state::Config c;
  c.Kind = "mock";
  c.AllowTX = true;
  RunningSession rs(radio, c);
  // Once sweeps flow, the radio has acknowledged the commands the session sends as it
  // connects: an acknowledgement carries no command, and one arriving during the report
  // would be taken as the answer of whatever question is being asked.
  ASSERT_TRUE(Eventually([&] { return rs.s->Snapshot().Stats.Sweeps > 0; }, 10s));
  state::Handshake h = rs.s->HandshakeFacts();
  // Answers come at once; the long wait only matters when one goes missing.
  Timing t;
  t.Probe = 10s;
  Report r = Build(RadioOf(*rs.s), h.Kind, h.Facts, t);
  EXPECT_EQ(r.Transport, "mock");
  EXPECT_EQ(r.Model, "IC-7300 MK2");
  EXPECT_EQ(r.CIVAddr, "0xB6");
  ASSERT_EQ(r.Probes.size(), 42u);
  EXPECT_EQ(SilentIn(r.Probes), 0u);
  EXPECT_EQ(r.Probes[0].Sent, "fe fe b6 e0 03 fd");
  EXPECT_EQ(r.Probes[0].Reply, "fe fe e0 b6 03 00 40 07 14 00 fd");
  EXPECT_EQ(r.Probes[IndexOf("RF power (0x14 0x0A)")].Sent, "fe fe b6 e0 14 0a fd");
  EXPECT_TRUE(r.Probes[IndexOf("RF power (0x14 0x0A)")].Reply.starts_with("fe fe e0 b6 14 0a "));
  EXPECT_EQ(r.Probes[IndexOf("read TX status (0x1C 0x00)")].Reply, "fe fe e0 b6 1c 00 00 fd");
  EXPECT_TRUE(r.AddressScan.empty());
  EXPECT_TRUE(r.Diagnosis.empty());
  // Read-only: nothing was keyed, even with transmitting allowed.
  EXPECT_FALSE(radio->Transmitting());
  EXPECT_FALSE(rs.s->Snapshot().Transmitting);
}

// A CI-V radio on a byte stream that answers frequency questions at one address and nothing
// else.
class RadioAt : public transport::Transport {
 public:
  explicit RadioAt(uint8_t addr) : addr_(addr) {}
  Status Close() override {
    closed_.request_stop();
    return Ok();
  }
  std::string Describe() const override { return "radio at one address"; }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_.empty()) {
      auto b = in_.Recv(closed_.get_token(), 50ms);
      if (!b) {
        if (closed_.stop_requested()) return Fail(ErrEndOfStream);
        return size_t{0};
      }
      left_ = std::move(*b);
    }
    size_t n = std::min(buf.size(), left_.size());
    std::copy_n(left_.begin(), n, buf.begin());
    left_.erase(left_.begin(), left_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (closed_.stop_requested()) return Fail(ErrClosedPipe);
    std::lock_guard lock(mu_);
    last_write_ = std::chrono::steady_clock::now();
    for (const civ::Frame& f : scanner_.Feed(data)) {
      asked_.push_back(f.To);
      if (f.To == addr_ && f.Cmd == 0x03 && f.Payload.empty()) {
        in_.TrySend(civ::Frame{0xE0, addr_, 0x03, {0x00, 0x50, 0x02, 0x07, 0x00}}.Encode());
      }
    }
    return data.size();
  }
  std::vector<uint8_t> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Nothing was written for `d`.
  bool QuietFor(Duration d) {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() - last_write_ >= d;
  }

 private:
  const uint8_t addr_;
  std::stop_source closed_;
  Chan<std::vector<uint8_t>> in_{64};
  std::vector<uint8_t> left_;  // reader only
  std::mutex mu_;
  civ::Scanner scanner_;        // guarded by mu_
  std::vector<uint8_t> asked_;  // guarded by mu_
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();  // mu_
};

TEST(SessionReport, SilentRadioFoundAtAnotherAddress) {
  auto radio = std::make_shared<RadioAt>(0x94);
  state::Config c;
  c.Kind = "serial";
  c.RadioAddr = 0xB6;
  // The session's own questions stay out of the command queue while the report runs, so the
  // scan's answer comes well within its time.
  c.PollInterval = 1h;
  c.MeterInterval = 1h;
  RunningSession rs(radio, c);
  ASSERT_TRUE(Eventually([&] { return rs.Connected(); }, 10s));
  ASSERT_TRUE(Eventually([&] { return radio->QuietFor(200ms); }, 10s));
  Timing t;
  t.Probe = 20ms;  // nothing answers at 0xB6: each question only waits
  t.Scan = 400ms;
  Report r = Build(RadioOf(*rs.s), "serial", std::any{}, t);
  EXPECT_EQ(SilentIn(r.Probes), 42u);
  ASSERT_EQ(r.AddressScan.size(), 1u);
  EXPECT_EQ(r.AddressScan[0].Addr, "0x94");
  EXPECT_EQ(r.AddressScan[0].LooksLike, "IC-7300");
  EXPECT_EQ(r.AddressScan[0].Reply, "fe fe e0 94 03 00 50 02 07 00 fd");
  EXPECT_TRUE(r.Diagnosis.starts_with(
      "the radio did not answer at 0xB6, but something answered at 0x94 (IC-7300). "));
  // The scan asked the other address once.
  std::vector<uint8_t> asked = radio->Asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x94), 1);
}

}  // namespace
}  // namespace qm::report
