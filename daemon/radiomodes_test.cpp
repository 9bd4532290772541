// The test tone and the radio report against the whole session on the simulated radio: the
// tone keys and always lets go (by time, by the stop, whatever the way out), and the report
// is written full or partial.
#include "radiomodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "testutil.h"
#include "transport/mock.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TempDir;

// Reads the whole file. A missing file gives an empty string, which then fails the JSON checks.
std::string ReportText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A running session on the simulated radio (with receive audio when `audio_rate` > 0).
class ToneStation {
 public:
  // Builds a mock-transport session with transmit allowed and starts Run on its own thread. With
  // dial false the session is left unconfigured with no Dial, so it never connects. An audio_rate
  // of 0 gives a mock with no receive audio.
  ToneStation(bool tx_audio, int audio_rate = 16000, bool dial = true) {
    logger = log::Logger({logs}, log::Level::kDebug);
    state::Config c;
    c.Kind = "mock";
    c.Logger = logger;
    c.AllowTX = true;
    c.TXAudio = tx_audio;
    c.Configured = dial;
    if (dial) {
      c.Dial = [this,
                audio_rate](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
        // The dial runs on the session's thread while tests read radio from theirs, hence the lock
        // on both sides.
        std::lock_guard lock(mu);
        transport::MockConfig mc;
        mc.AudioRate = audio_rate;
        radio = transport::NewMockWith(mc);
        return std::shared_ptr<transport::Transport>(radio);
      };
    }
    sess = state::NewSession(nullptr, c);
    runner = std::jthread([this](std::stop_token st) { sess->Run(st).IgnoreError(); });
  }
  // Stopping and joining first keeps sess and radio alive until Run has returned.
  ~ToneStation() {
    runner.request_stop();
    runner.join();
  }

  bool RadioTransmitting() {
    std::lock_guard lock(mu);
    // False until the first dial has made a radio.
    return radio && radio->Transmitting();
  }

  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  log::Logger logger;
  std::mutex mu;
  std::shared_ptr<transport::Mock> radio;  // guarded by mu
  std::unique_ptr<state::Session> sess;
  std::jthread runner;
};

// Keeps the default check and block periods and the unkey window. The connect and audio waits stay
// generous upper bounds, while the settle pause and the report probe timings are cut so a full
// report finishes quickly.
RadioWaits Quick() {
  RadioWaits w;
  w.Connect = 10s;
  w.Audio = 10s;
  w.ReportConnect = 10s;
  w.ReportSettle = 200ms;
  w.Report.Probe = 150ms;
  w.Report.Scan = 20ms;
  return w;
}

// 960 samples at 48000 Hz are 20 ms, exactly 20 cycles of 1000 Hz: that gives 1920 bytes and a
// phase that ends back near zero.
TEST(ToneBlock, ASineOfOneKilohertzCarriedAcrossBlocks) {
  double phase = 0;
  std::string a = ToneBlock(48000, 960, phase);
  ASSERT_EQ(a.size(), 1920u);
  EXPECT_GE(phase, 0);
  EXPECT_LT(phase, 2 * std::numbers::pi);
  // Reassembles a little-endian sample: the low byte, then the high byte shifted up, cast back to
  // signed.
  auto sample = [](const std::string& b, size_t i) {
    return static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) | static_cast<uint8_t>(b[2 * i + 1])
                                                                     << 8);
  };
  // 48 samples a cycle: a quarter cycle in is the peak, truncated towards zero.
  EXPECT_EQ(sample(a, 0), 0);
  EXPECT_EQ(sample(a, 12), 16000);
  EXPECT_EQ(sample(a, 36), -16000);
  // One step in: 16000·sin(2π/48), truncated the same way the generator truncates.
  EXPECT_EQ(sample(a, 1),
            static_cast<int16_t>(std::trunc(16000 * std::sin(2 * std::numbers::pi / 48))));
  // The next block goes on where this one stopped (20 whole cycles: back at zero).
  std::string b = ToneBlock(48000, 960, phase);
  EXPECT_EQ(sample(b, 12), 16000);
  // Since phase returned to its start, the whole second block equals the first, byte for byte.
  EXPECT_EQ(b, a);
}

// A watcher polls the mock every 10 ms, so the test can show the radio was keyed at some point and
// unkeyed by the end.
TEST(TXTone, KeysForItsTimeThenTheRadioConfirmsTheUnkey) {
  ToneStation st(/*tx_audio=*/true);
  std::atomic<bool> seen_keyed{false};
  std::jthread watch([&](std::stop_token s) {
    while (!s.stop_requested()) {
      if (st.RadioTransmitting()) seen_keyed = true;
      std::this_thread::sleep_for(10ms);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  Status r = RunTXTone({}, *st.sess, st.logger, 1, Quick());
  ASSERT_TRUE(r) << r.error().message();
  watch.request_stop();
  watch.join();
  EXPECT_TRUE(seen_keyed.load()) << "the radio was never keyed";
  EXPECT_FALSE(st.RadioTransmitting()) << "the radio was left keyed";
  EXPECT_FALSE(st.sess->Snapshot().Transmitting);
  // A one-second tone cannot return earlier than its duration.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(st.logs->Contains("TRANSMIT TEST TONE: this will key the radio"));
  EXPECT_TRUE(st.logs->Contains("sending test tone"));
  // The rate comes from the mock's 16000 Hz receive audio, not the 48000 fallback.
  EXPECT_TRUE(st.logs->Contains("rate=16000"));
  EXPECT_TRUE(st.logs->Contains("test tone finished, radio confirmed unkeyed"));
}

// The stopper waits until the mock transmits, then stops. RunTXTone must return Ok well inside the
// 30 s run, with the unkey confirmed.
TEST(TXTone, TheStopEndsItUnkeyedWithoutError) {
  ToneStation st(/*tx_audio=*/true);
  std::stop_source stop;
  std::jthread stopper([&] {
    // Once keyed, the operator interrupts.
    EXPECT_TRUE(Eventually([&] { return st.RadioTransmitting(); }, 20s));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  Status r = RunTXTone(stop.get_token(), *st.sess, st.logger, 30, Quick());
  stopper.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
  EXPECT_FALSE(st.RadioTransmitting());
  EXPECT_TRUE(st.logs->Contains("test tone finished, radio confirmed unkeyed"));
}

// With transmit audio off, the failure comes after connection and audio but before any key, so
// nothing is logged as sending and the mock never transmits.
TEST(TXTone, FailsBeforeKeyingWithoutTransmitAudio) {
  ToneStation st(/*tx_audio=*/false);
  Status r = RunTXTone({}, *st.sess, st.logger, 5, Quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "transmit audio is not enabled; turn it on in Settings, save, and make sure transmit "
            "is enabled too");
  EXPECT_FALSE(st.logs->Contains("sending test tone"));
  EXPECT_FALSE(st.RadioTransmitting());
}

// First a session that never dials, with a 1 s connect wait, which gives the connect error with
// its seconds count. Then a connected radio whose mock has no audio rate, which gives the audio
// error and no key.
TEST(TXTone, FailsWhenTheRadioOrItsAudioNeverComes) {
  ToneStation none(/*tx_audio=*/true, 16000, /*dial=*/false);
  RadioWaits w = Quick();
  w.Connect = 1s;
  Status r = RunTXTone({}, *none.sess, none.logger, 5, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "radio did not connect within 1 seconds");

  ToneStation silent(/*tx_audio=*/true, /*audio_rate=*/0);
  w.Audio = 1s;
  // A radio without receive audio: it connects, and the audio never starts.
  Status a = RunTXTone({}, *silent.sess, silent.logger, 5, w);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "audio stream did not start; is an audio rate configured?");
  EXPECT_FALSE(silent.RadioTransmitting());
}

// The stop is already requested, so the first WaitFor returns stopped on its first pass and
// RunTXTone returns Ok without waiting out the connect.
TEST(TXTone, AStopWhileWaitingIsNoError) {
  ToneStation none(/*tx_audio=*/true, 16000, /*dial=*/false);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(RunTXTone(stop.get_token(), *none.sess, none.logger, 5, Quick()));
}

// Checks that the file is two-space indented JSON ending in a newline, names the mock transport
// and has probes, and that the console text is exactly what RunRadioReport prints.
TEST(RadioReport, WrittenForAConnectedRadio) {
  ToneStation st(/*tx_audio=*/false);
  TempDir dir;
  std::string path = dir.File("report.json");
  std::ostringstream out;
  Status r = RunRadioReport({}, *st.sess, store::DefaultConfig(), st.logger, path, out, Quick());
  ASSERT_TRUE(r) << r.error().message();
  std::string text = ReportText(path);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "two-space indentation";
  auto j = json::Parse(text);
  ASSERT_TRUE(j.has_value()) << text;
  EXPECT_EQ((*j)["transport"], "mock");
  EXPECT_FALSE((*j)["probes"].empty());
  EXPECT_EQ(out.str(),
            "\n  Radio report written to " + path +
                "\n  It contains no passwords and no addresses. If Quillmoor does not\n"
                "  fully support this radio yet, sending this file to support@quillmoor.net\n"
                "  is the single most useful thing you can do.\n\n");
  EXPECT_TRUE(st.logs->Contains("report written"));
  // The report mode never keys the radio.
  EXPECT_FALSE(st.RadioTransmitting());
}

// A session that never dials, with a 500 ms connect wait, sends RunRadioReport down the partial
// path, which still returns Ok.
TEST(RadioReport, PartialWhenTheRadioNeverConnects) {
  ToneStation none(/*tx_audio=*/false, 16000, /*dial=*/false);
  TempDir dir;
  std::string path = dir.File("report.json");
  std::ostringstream out;
  RadioWaits w = Quick();
  w.ReportConnect = 500ms;
  ASSERT_TRUE(RunRadioReport({}, *none.sess, store::DefaultConfig(), none.logger, path, out, w));
  auto j = json::Parse(ReportText(path));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["partial"], true);
  EXPECT_EQ(out.str(),
            "\n  Quillmoor could not fully connect to this radio, which makes this\n"
            "  report MORE useful, not less. It captured what the radio did say.\n"
            "  Please send " +
                path + " to support@quillmoor.net.\n\n");
  EXPECT_TRUE(none.logs->Contains("full session did not form; wrote a PARTIAL report"));
}

// The parent directory does not exist, so open fails and the function returns the error before
// printing anything.
TEST(RadioReport, AnUnwritablePathFails) {
  ToneStation none(/*tx_audio=*/false, 16000, /*dial=*/false);
  TempDir dir;
  std::ostringstream out;
  Status r = WritePartialReport(*none.sess, store::DefaultConfig(), none.logger,
                                dir.File("missing/report.json"), out, Quick());
  EXPECT_FALSE(r);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qm::daemon
