// The whole session against the simulated radio: it connects, the snapshot fills, sweeps and
// audio flow, and it shuts down with every task ended.
#include <gtest/gtest.h>

#include "state/session.h"
#include "state/testutil.h"
#include "transport/mock.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

TEST(WholeSession, SimulatedRadio) {
  TestLog log;
  std::shared_ptr<transport::Mock> radio;
  std::mutex mu;
  Config c;
  c.Kind = "mock";
  c.Logger = log.logger;
  c.MyCall = "K1ABC";
  c.Dial = [&](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
    std::lock_guard lock(mu);
    transport::MockConfig mc;
    mc.AudioRate = 16000;
    radio = transport::NewMockWith(mc);
    return std::shared_ptr<transport::Transport>(radio);
  };
  auto s = NewSession(nullptr, c);
  Subscription sub = s->Subscribe();
  Status result = Fail("not run");
  // Stopped through its own token, so a failed assertion still ends the session on the way out.
  std::jthread runner([&](std::stop_token stop) { result = s->Run(stop); });

  std::vector<uint64_t> sweepSeqs;
  bool audio = false;
  State last;
  auto drain = [&] {
    for (auto& e : Pending(sub)) {
      if (e.Kind == EventKind::Sweep) sweepSeqs.push_back(e.Sweep->Seq);
      if (e.Kind == EventKind::Audio) audio = true;
      if (e.Kind == EventKind::State) last = *e.State;
    }
  };
  ASSERT_TRUE(Eventually(
      [&] {
        drain();
        return last.Connected && last.FreqHz == 14074000 && last.Mode == "USB" &&
               sweepSeqs.size() >= 3 && audio && !last.Levels.empty();
      },
      10s))
      << "connected=" << last.Connected << " freq=" << last.FreqHz << " sweeps=" << sweepSeqs.size()
      << " audio=" << audio;
  EXPECT_EQ(last.Model, "IC-7300 MK2");
  EXPECT_EQ(last.Band, "20m");
  EXPECT_TRUE(last.Scope.Streaming);
  EXPECT_GT(last.Scope.EndHz, last.Scope.StartHz);
  EXPECT_EQ(sweepSeqs.front(), 1u);
  for (size_t i = 1; i < sweepSeqs.size(); ++i) EXPECT_EQ(sweepSeqs[i], sweepSeqs[i - 1] + 1);
  EXPECT_EQ(log.Count("radio link up"), 1);
  State st = s->Snapshot();
  EXPECT_TRUE(st.Audio.Available);
  EXPECT_EQ(st.Audio.Rate, 16000);
  EXPECT_EQ(st.Stats.Errors, 0u);

  runner.request_stop();
  runner.join();  // every task of the session has ended when Run returns
  EXPECT_TRUE(result.has_value());
  drain();
  EXPECT_FALSE(last.Connected);
  EXPECT_FALSE(s->Snapshot().Connected);
  // The radio was closed: its reads report the end of the stream.
  std::lock_guard lock(mu);
  uint8_t buf[16];
  auto r = radio->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrEndOfStream));
}

// Operating the simulated radio: frequency, mode, a level and split are set, and the polls
// read them back from the radio itself. Each value shown locally is overwritten once the
// operator's hold-off has passed, so only the radio's own answer can bring it back.
TEST(WholeSession, SetAndReadBackThroughThePoll) {
  TestLog log;
  Config c;
  c.Kind = "mock";
  c.Logger = log.logger;
  // The level rotation comes round in 4.5 s; nine questions a tick stay well within what the
  // command writer sends.
  c.PollInterval = 300ms;
  c.Dial = [&](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
    transport::MockConfig mc;
    mc.AudioRate = 16000;
    return std::shared_ptr<transport::Transport>(transport::NewMockWith(mc));
  };
  auto s = NewSession(nullptr, c);
  SessionTestPeer peer(*s);
  std::jthread runner([&](std::stop_token stop) { s->Run(stop).IgnoreError(); });

  // Connected and read: levels, functions and link rates fill from the polls.
  ASSERT_TRUE(Eventually(
      [&] {
        State st = s->Snapshot();
        return st.Connected && st.FreqHz != 0 && !st.Levels.empty() && !st.Funcs.empty() &&
               st.Stats.BytesPerSec > 0;
      },
      10s));

  for (Status st :
       {s->SetFreq(7074000), s->SetMode("CW", 2), s->SetLevel("rfPower", 77), s->SetSplit(true)}) {
    ASSERT_TRUE(st) << st.error().message();
  }
  std::this_thread::sleep_for(800ms);  // past every hold-off
  peer.Locked([](State& st) {
    st.FreqHz = 1;
    st.Mode = "unknown";
    st.Levels["rfPower"] = 0;
  });
  State st;
  EXPECT_TRUE(Eventually(
      [&] {
        st = s->Snapshot();
        auto it = st.Levels.find("rfPower");
        return st.FreqHz == 7074000 && st.Mode == "CW" && it != st.Levels.end() &&
               it->second == 77 && st.Split;
      },
      10s))
      << "freq=" << st.FreqHz << " mode=" << st.Mode << " split=" << st.Split;
  EXPECT_EQ(st.Band, "40m");
  EXPECT_EQ(st.Filter, 2);
}

}  // namespace
}  // namespace qm::state
