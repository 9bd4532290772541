// Whole FT8 contacts through the simulated radio, on fake time: a far station, built from the
// modem's own encoder, synthesiser and receiver, hears what our transmit path sends to the
// radio and answers into the radio's receive audio; our station decodes it slot by slot and
// the sequencer runs the exchange to its end. The contact must land in the log exactly once,
// the radio must be left unkeyed, and nothing more may go out once the exchange is over.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "ft8/coding.h"
#include "ft8/monitor.h"
#include "state/ft8slot.h"
#include "state/ft8station.h"
#include "state/ft8testutil.h"
#include "transport/mock.h"

namespace qm::state {
namespace {

constexpr int kContactRate = 48000;
constexpr auto kContactStep = 20ms;  // one receive block of the simulated radio
constexpr double kFarAudioHz = 1200;
// Real-time bound on each wait for our station's decode or transmission: generous, since a
// slot's decode runs under the sanitizers on a loaded machine.
constexpr auto kContactWait = 180s;

// The simulated radio as the session sees it, keeping what the transmit path sends so that
// the far station can hear it. Everything else is the simulated radio's own.
class HeardRadio : public transport::Transport,
                   public transport::AudioSource,
                   public transport::AudioSink,
                   public transport::CIVAddressed {
 public:
  explicit HeardRadio(std::shared_ptr<transport::Mock> radio) : radio_(std::move(radio)) {}

  Status Close() override { return radio_->Close(); }
  std::string Describe() const override { return radio_->Describe(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return radio_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return radio_->Write(data); }
  std::shared_ptr<AudioQueue> AudioFrames() override { return radio_->AudioFrames(); }
  int AudioRate() const override { return radio_->AudioRate(); }
  uint8_t CIVAddress() const override { return radio_->CIVAddress(); }
  Status SendAudio(std::span<const uint8_t> pcm) override {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        sent_.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
      }
      // Audio sent while the radio is not keyed never reaches the air.
      if (!radio_->Transmitting()) unkeyed_samples_ += pcm.size() / 2;
    }
    return radio_->SendAudio(pcm);
  }

  // The transmit audio sent since the last call.
  std::vector<int16_t> TakeSent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  size_t UnkeyedSamples() const {
    std::lock_guard lock(mu_);
    return unkeyed_samples_;
  }

  transport::Mock& Radio() { return *radio_; }

 private:
  std::shared_ptr<transport::Mock> radio_;
  mutable std::mutex mu_;
  std::vector<int16_t> sent_;
  size_t unkeyed_samples_ = 0;
};

// The other station: it decodes one slot of what it hears with the modem's receiver and
// answers the way an operator running a standard exchange would, repeating its last message
// when it hears nothing new.
class FarStation {
 public:
  enum class Role { kAnswersCQ, kCallsCQ };
  FarStation(Role role, std::string call, std::string grid, std::string report)
      : role_(role), call_(std::move(call)), grid_(std::move(grid)), report_(std::move(report)) {
    if (role_ == Role::kCallsCQ) last_ = "CQ " + call_ + " " + grid_;
  }

  // What it decodes in one slot of audio at `rate` that started at the slot's start.
  static std::vector<std::string> Decode(const std::vector<int16_t>& air, int rate,
                                         ft8::Protocol protocol) {
    const int factor = rate / kFT8DecodeRate;
    std::vector<double> slot;
    for (size_t i = 0; i + static_cast<size_t>(factor) <= air.size(); i += factor) {
      double sum = 0;
      for (int k = 0; k < factor; ++k) sum += air[i + static_cast<size_t>(k)];
      slot.push_back(sum / factor / 32768.0);
    }
    auto table = ft8::NewHashTable();
    auto m = ft8::NewMonitor({.SampleRate = kFT8DecodeRate, .Protocol = protocol});
    EXPECT_TRUE(m);
    std::vector<std::string> out;
    if (!m) return out;
    (*m)->Feed(slot);
    for (const auto& d : (*m)->DecodeAll(table.get(), {})) out.push_back(d.Text);
    return out;
  }

  // Given what it heard in our slot, the message for its own slot ("" for none).
  std::string Answer(const std::vector<std::string>& heard) {
    for (const std::string& text : heard) {
      heard_.push_back(text);
      auto words = MessageWords(text);
      if (role_ == Role::kAnswersCQ && words.size() == 3 && words[0] == "CQ" && words[1] == them_) {
        last_ = them_ + " " + call_ + " " + grid_;
      }
      if (words.size() != 3 || words[0] != call_ || words[1] != them_) continue;
      const std::string& w = words[2];
      if (role_ == Role::kAnswersCQ && IsReportWord(w)) {
        got_ = w;
        last_ = them_ + " " + call_ + " R" + report_;
      } else if (role_ == Role::kAnswersCQ && (w == "RR73" || w == "RRR")) {
        last_ = them_ + " " + call_ + " 73";
        done_ = true;
      } else if (role_ == Role::kCallsCQ && IsGridWord(w)) {
        last_ = them_ + " " + call_ + " " + report_;
      } else if (role_ == Role::kCallsCQ && IsRogerReportWord(w)) {
        got_ = w.substr(1);
        last_ = them_ + " " + call_ + " RR73";
      } else if (role_ == Role::kCallsCQ && w == "73") {
        last_.clear();
        done_ = true;
      }
    }
    std::string send = last_;
    if (done_ && role_ == Role::kAnswersCQ) last_.clear();  // its 73 goes out once
    return send;
  }

  const std::string& Got() const { return got_; }
  bool Done() const { return done_; }
  const std::vector<std::string>& Heard() const { return heard_; }

 private:
  Role role_;
  std::string call_, grid_, report_;
  const std::string them_ = "K1ABC";
  std::string last_;
  std::string got_;  // the report we sent it
  bool done_ = false;
  std::vector<std::string> heard_;
};

// Our station on the simulated radio, on a fake clock that starts two seconds before an
// even slot; only the receive-audio task runs besides the FT8 tasks, so every wait of the
// path is on the fake clock.
struct ContactRig {
  ContactRig() : clock(kFT8Noon - 2s) {
    db = store::Open(":memory:").value();
    transport::MockConfig mc;
    mc.AudioRate = kContactRate;
    mock = std::shared_ptr<transport::Mock>(transport::NewMockWith(mc, clock));
    radio = std::make_shared<HeardRadio>(mock);
    Config c;
    c.Kind = "mock";
    c.Clock = &clock;
    c.Logger = log.logger;
    c.AllowTX = true;
    c.TXAudio = true;
    c.MyCall = "K1ABC";
    c.MyGrid = "FN42";
    c.Store = db.get();
    s = NewSession(radio, c);
    SessionTestPeer(*s).Locked([](State& st) {
      st.Mode = "USB";
      st.DataMode = true;
      st.FreqHz = 14074000;
    });
    sub = s->Subscribe();
    FT8DecodeListeners l;
    l.Worked = [this](const std::vector<FT8Decode>& records) {
      std::lock_guard lock(mu);
      ++worked;
      for (const auto& r : records) heard.push_back(r);
    };
    s->SetFT8DecodeListeners(l);
    audio_task = std::jthread(
        [this](std::stop_token stop) { SessionTestPeer(*s).AudioTask().Run(stop, radio); });
    EXPECT_TRUE(Eventually([&] { return s->Snapshot().Audio.Rate == kContactRate; }, 30s));
    s->SetFT8Monitor(true, "FT8");
  }
  ~ContactRig() {
    audio_task.request_stop();
    audio_task.join();
    SessionTestPeer(*s).FT8().Shutdown();
    mock->Close().IgnoreError();  // a second close does nothing
    s.reset();
  }

  // One receive block of fake time: the radio makes it, and the receive-audio task has handed
  // it on before time moves again, so every block lands in the slot it was heard in.
  void Step() {
    clock.Advance(kContactStep);
    ++steps;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& e : Pending(sub)) blocks += e.Kind == EventKind::Audio;
          auto watch =
              SessionTestPeer(*s).Locked([&](State&) { return SessionTestPeer(*s).FT8Receiver(); });
          return blocks >= steps && (!watch || watch->In->size() == 0);
        },
        kContactWait))
        << "block " << steps << " not handled";
  }

  // Our transmissions so far, as the decode list shows them.
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::vector<std::pair<std::string, std::string>> out;
    State st = s->Snapshot();
    if (!st.FT8Decodes) return out;
    for (const auto& d : *st.FT8Decodes) {
      if (d.TX) out.emplace_back(d.Slot, d.Text);
    }
    return out;
  }
  int Worked() {
    std::lock_guard lock(mu);
    return worked;
  }
  std::vector<FT8Decode> HeardIn(const std::string& slot) {
    std::lock_guard lock(mu);
    std::vector<FT8Decode> out;
    for (const auto& r : heard) {
      if (r.Slot == slot) out.push_back(r);
    }
    return out;
  }

  FakeClock clock;
  TestLog log;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<transport::Mock> mock;
  std::shared_ptr<HeardRadio> radio;
  std::unique_ptr<Session> s;
  Subscription sub;
  std::jthread audio_task;
  size_t steps = 0, blocks = 0;
  std::mutex mu;
  int worked = 0;                // guarded by mu
  std::vector<FT8Decode> heard;  // guarded by mu
};

// Synthesised transmission of `msg` by the far station, as the radio hears it: half a second
// of silence (it keys at the slot start plus 0.5 s), then the signal.
std::vector<int16_t> FarSignal(const std::string& msg) {
  auto payload = ft8::EncodeMessage(msg, nullptr);
  EXPECT_TRUE(payload) << msg;
  if (!payload) return {};
  auto audio = ft8::SynthFT8(*payload, kFarAudioHz, kContactRate, 0.2);
  EXPECT_TRUE(audio);
  std::vector<int16_t> out(kContactRate / 2, 0);
  if (audio) out.insert(out.end(), audio->begin(), audio->end());
  return out;
}

struct ContactScript {
  FarStation::Role role;
  int ourParity;
  // What we send, slot by slot of ours, with "R" standing for our report in its place.
  std::vector<std::string> sent;
};

void RunContact(const ContactScript& sc) {
  ContactRig r;
  FarStation far(sc.role, "W9XYZ", "EN37", "-09");
  if (sc.role == FarStation::Role::kAnswersCQ) {
    ASSERT_TRUE(r.s->StartFT8CQ("even", ""));
  }

  const Duration slot = 15s;
  size_t ownSlots = 0;   // own slots begun since the exchange started
  int workedBefore = 0;  // slot-work calls seen at the start of the current slot
  bool engaged = sc.role == FarStation::Role::kAnswersCQ;
  // Two own slots past the last expected transmission: nothing more may go out.
  const size_t ownSlotsToRun = sc.sent.size() + 2;
  while (ownSlots < ownSlotsToRun) {
    ASSERT_NO_FATAL_FAILURE(r.Step());
    const Time now = r.clock.Now();
    const Time start = SlotStartAt(now, slot);
    const Duration into = now - start;
    const int parity = ParityAt(start, slot);
    if (into == kContactStep && parity != sc.ourParity) {
      // The far station's slot: it decodes what we sent in ours and answers.
      std::vector<int16_t> air(kContactRate / 2, 0);
      auto sent = r.radio->TakeSent();
      air.insert(air.end(), sent.begin(), sent.end());
      air.resize(static_cast<size_t>(kContactRate) * 15, 0);
      std::string reply = far.Answer(FarStation::Decode(air, kContactRate, ft8::ProtocolFT8));
      if (!reply.empty()) {
        r.mock->PlayAudio(FarSignal(reply));
      }
    }
    if (into == kContactStep && parity == sc.ourParity) {
      workedBefore = r.Worked();
      ++ownSlots;
    }
    if (into != 3 * kContactStep || parity != sc.ourParity) continue;
    // Our slot has begun and its first blocks revealed the boundary: the slot just ended
    // is decoded and the slot work decides what we send.
    ASSERT_TRUE(Eventually([&] { return r.Worked() > workedBefore; }, kContactWait))
        << "no slot work at " << SlotLabel(start);
    if (!engaged) {
      // The operator answers the CQ the moment it shows.
      auto cq = r.HeardIn(SlotLabel(start - slot));
      ASSERT_EQ(cq.size(), 1u) << "the far station's CQ was not decoded";
      EXPECT_EQ(cq[0].Text, "CQ W9XYZ EN37");
      EXPECT_NEAR(cq[0].FreqHz, kFarAudioHz, 3.2);
      ASSERT_TRUE(r.s->EngageFT8(cq[0].Text, cq[0].Parity, cq[0].SNR, cq[0].FreqHz, false));
      engaged = true;
      ownSlots = 1;
    }
    const size_t want = engaged ? ownSlots : 0;
    if (want <= sc.sent.size()) {
      ASSERT_TRUE(Eventually([&] { return r.Sent().size() >= want; }, kContactWait))
          << "nothing sent at " << SlotLabel(start);
    }
  }

  // What went out, slot by slot.
  auto sent = r.Sent();
  ASSERT_EQ(sent.size(), sc.sent.size());
  std::string report = far.Got();
  ASSERT_TRUE(IsReportWord(report)) << "the far station never got a report: " << report;
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string want = sc.sent[i];
    if (want.ends_with(" R")) want = want.substr(0, want.size() - 1) + report;
    if (want.ends_with(" RR")) want = want.substr(0, want.size() - 2) + "R" + report;
    EXPECT_EQ(sent[i].second, want) << i;
    const Time at = kFT8Noon + slot * (2 * i + static_cast<size_t>(sc.ourParity));
    EXPECT_EQ(sent[i].first, SlotLabel(at)) << i;
  }
  // The far station heard every message we sent, and the exchange ended for both.
  EXPECT_TRUE(far.Done());
  for (const auto& [label, text] : sent) {
    EXPECT_NE(std::find(far.Heard().begin(), far.Heard().end(), text), far.Heard().end()) << text;
  }

  // Logged once, with what each side sent.
  auto all = r.db->AllQSOs();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const store::QSO& q = all->front();
  EXPECT_EQ(q.Call, "W9XYZ");
  EXPECT_EQ(q.Grid, "EN37");
  EXPECT_EQ(q.RSTRcvd, "-09");
  EXPECT_EQ(q.RSTSent, report);
  EXPECT_EQ(q.Mode, "FT8");
  EXPECT_EQ(q.FreqHz, 14074000u);
  State st = r.s->Snapshot();
  EXPECT_EQ(st.QSOCount, 1);
  EXPECT_EQ(r.log.Count("ft8: contact complete"), 1);

  // The radio was keyed for each transmission and is left unkeyed and idle.
  EXPECT_FALSE(r.mock->Transmitting());
  EXPECT_FALSE(SessionTestPeer(*r.s).Held());
  EXPECT_EQ(r.radio->UnkeyedSamples(), 0u);
  EXPECT_EQ(st.FT8Status, "");
  EXPECT_EQ(st.FT8With, "");
  EXPECT_EQ(st.FT8Warning, "");
}

TEST(FT8WholeContact, WeCallCQAndTheFarStationAnswers) {
  RunContact(
      {FarStation::Role::kAnswersCQ, 0, {"CQ K1ABC FN42", "W9XYZ K1ABC R", "W9XYZ K1ABC RR73"}});
}

TEST(FT8WholeContact, WeAnswerTheFarStationsCQ) {
  RunContact(
      {FarStation::Role::kCallsCQ, 1, {"W9XYZ K1ABC FN42", "W9XYZ K1ABC RR", "W9XYZ K1ABC 73"}});
}

}  // namespace
}  // namespace qm::state
