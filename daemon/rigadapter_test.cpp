// The rigctld bridge over the real session and the simulated radio: what the bridge reads is
// the session's snapshot, what it sets reaches the radio, its key is the session's transmitter,
// and Hamlib's own client drives it all.
#include "rigadapter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/process.h"
#include "rigctld/server.h"
#include "rigctld/testclient.h"
#include "state/session.h"
#include "store/config.h"
#include "testutil.h"
#include "transport/mock.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using rigctld::testing::Client;
using rigctld::testing::Rigctl;
using rigctld::testing::RigctlKeyer;
using testing::Eventually;

// A session on the simulated radio with the bridge listening over it.
struct Station {
  explicit Station(bool allow_tx = true, Duration keepalive = Duration::zero()) {
    state::Config c;
    c.Kind = "mock";
    c.AllowTX = allow_tx;
    c.PTTKeepalive = keepalive;
    c.Dial = [this](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
      std::lock_guard lock(mu);
      radio = transport::NewMockWith(transport::MockConfig{});
      return std::shared_ptr<transport::Transport>(radio);
    };
    session = state::NewSession(nullptr, c);
    runner = std::jthread([this](std::stop_token stop) { session->Run(stop).IgnoreError(); });
    bridge = rigctld::New(std::make_shared<SessionRadio>(*session), log::Logger());
    port = rigctld::testing::ListenOnFreePort(*bridge);
  }
  ~Station() {
    bridge.reset();
    runner.request_stop();
    runner.join();
  }

  bool Connected() {
    return Eventually([&] { return session->Snapshot().Connected; }, 20s);
  }
  bool RadioTransmitting() {
    std::lock_guard lock(mu);
    return radio && radio->Transmitting();
  }

  std::mutex mu;
  std::shared_ptr<transport::Mock> radio;  // guarded by mu
  std::unique_ptr<state::Session> session;
  std::jthread runner;
  std::unique_ptr<rigctld::Server> bridge;
  int port = 0;
};

TEST(SessionRadio, ReadsTheSnapshot) {
  Station s;
  ASSERT_TRUE(s.Connected());
  SessionRadio adapter(*s.session);
  ASSERT_TRUE(adapter.SetFreq(7074000));
  ASSERT_TRUE(adapter.SetMode("LSB", 0));
  ASSERT_TRUE(adapter.SetDataMode(true));
  ASSERT_TRUE(adapter.SetSplit(true));
  ASSERT_TRUE(Eventually(
      [&] {
        state::State st = s.session->Snapshot();
        return st.DataMode && st.Split && st.FilterWidthHz != 0;
      },
      10s));
  state::State st = s.session->Snapshot();
  rigctld::Snapshot r = adapter.Snapshot();
  EXPECT_EQ(r.FreqHz, 7074000u);
  EXPECT_EQ(r.Mode, "LSB");
  EXPECT_TRUE(r.DataMode);
  EXPECT_TRUE(r.Split);
  EXPECT_EQ(r.FilterWidthHz, st.FilterWidthHz);
  EXPECT_EQ(r.SubFreqHz, st.SubFreqHz);
  EXPECT_FALSE(r.Transmitting);

  // Keyed by the session: transmitting at once, before the radio's own report.
  ASSERT_TRUE(adapter.KeyPTT("rigctld"));
  EXPECT_TRUE(adapter.Snapshot().Transmitting);
  ASSERT_TRUE(adapter.UnkeyPTT("rigctld"));
  EXPECT_TRUE(Eventually([&] { return !adapter.Snapshot().Transmitting; }, 10s));
}

// The bridge keeps renewing the session's key while it holds it, past the session's keepalive
// window, and a client that goes away leaves the radio unkeyed.
TEST(SessionRadio, TheBridgeHoldsTheKeyUntilItsClientLeaves) {
  // A wider window than the default 300 ms, so a loaded machine's late tick is no lapse.
  Station s(true, 600ms);
  ASSERT_TRUE(s.Connected());
  {
    Client c(s.port);
    ASSERT_EQ(c.Ask("T 1"), "RPRT 0\n");
    EXPECT_TRUE(Eventually([&] { return s.RadioTransmitting(); }, 10s));
    std::this_thread::sleep_for(1500ms);  // more than twice the keepalive window
    EXPECT_TRUE(s.RadioTransmitting()) << "the key lapsed while the client held it";
    EXPECT_EQ(c.Ask("t"), "1\n");
  }
  EXPECT_TRUE(Eventually([&] { return !s.RadioTransmitting(); }, 10s));
  EXPECT_FALSE(s.session->Snapshot().TXKeyed);
}

// Transmit not allowed: the key is refused, and once allowed the next request keys.
TEST(SessionRadio, AKeyRefusedByTheSessionIsAskedForAgain) {
  Station s(false);
  ASSERT_TRUE(s.Connected());
  Client c(s.port);
  EXPECT_EQ(c.Ask("T 1"), "RPRT -9\n");
  EXPECT_FALSE(s.RadioTransmitting());
  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "mock";
  rc.AllowTX = true;
  s.session->Reconfigure(rc, false);
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_TRUE(Eventually([&] { return s.RadioTransmitting(); }, 10s));
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  EXPECT_TRUE(Eventually([&] { return !s.RadioTransmitting(); }, 10s));
}

// Hamlib's network client, one program run per step as a digital-mode program's polls are:
// it reads what it set, through the bridge, the session and the simulated radio.
TEST(SessionRadio, RigctlDrivesTheSimulatedRadio) {
  Station s;
  ASSERT_NE(s.port, 0);
  ASSERT_TRUE(s.Connected());
  auto rigctl = [&](std::vector<std::string> cmds) { return Rigctl(s.port, cmds); };
  EXPECT_EQ(rigctl({"F", "7074000", "M", "PKTUSB", "3000", "S", "1", "VFOB"}), "");
  EXPECT_TRUE(Eventually(
      [&] {
        state::State st = s.session->Snapshot();
        return st.FreqHz == 7074000 && st.Mode == "USB" && st.DataMode && st.Split;
      },
      10s));
  int width = s.session->Snapshot().FilterWidthHz;
  std::string passband = std::to_string(width != 0 ? width : 2400);
  EXPECT_EQ(rigctl({"f", "m", "s", "v", "t"}),
            "7074000\nPKTUSB\n" + passband + "\n1\nVFOB\nVFOA\n0\n");

  EXPECT_EQ(rigctl({"F", "14074000.000000", "M", "CW", "500", "S", "0", "VFOA", "V", "VFOA"}), "");
  EXPECT_TRUE(Eventually(
      [&] {
        state::State st = s.session->Snapshot();
        return st.FreqHz == 14074000 && st.Mode == "CW" && !st.DataMode && !st.Split;
      },
      10s));
  EXPECT_EQ(rigctl({"f"}), "14074000\n");
  EXPECT_EQ(rigctl({"m"}).substr(0, 3), "CW\n");
  EXPECT_EQ(rigctl({"s"}), "0\nVFOB\n");

  // A frequency the radio cannot take is refused, and the tuning stays.
  std::string refused = rigctl({"F", "1e30"});
  EXPECT_NE(refused.find("set_freq: error"), std::string::npos) << refused;
  EXPECT_EQ(rigctl({"f"}), "14074000\n");

  // Keyed while the program holds the key: the radio transmits and another run reads it so.
  {
    RigctlKeyer keyer(s.port);
    EXPECT_TRUE(Eventually([&] { return s.RadioTransmitting(); }, 30s));
    EXPECT_EQ(rigctl({"t"}), "1\n");
    std::string out = keyer.Finish();
    EXPECT_EQ(out.find("RPRT"), std::string::npos) << out;
  }
  EXPECT_TRUE(Eventually([&] { return !s.RadioTransmitting(); }, 10s));
  // Once the radio's next report says so too.
  EXPECT_TRUE(Eventually([&] { return rigctl({"t"}) == "0\n"; }, 20s));

  // Every run above opened with the capabilities reply, which Hamlib must parse to open at all;
  // asked for on its own it is taken quietly.
  EXPECT_EQ(rigctl({"\\dump_state"}), "");
}

}  // namespace
}  // namespace qm::daemon
