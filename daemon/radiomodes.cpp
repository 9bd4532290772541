/*
 * Runs the two one-shot radio modes against a live session: a keyed test tone and a JSON radio
 * report. Both first poll session snapshots through WaitFor until the radio (and, for the tone,
 * its audio) is up, and treat a stop request as a quiet Ok. The tone arms a ToneKey before keying,
 * so every exit path unkeys and then polls until the snapshot shows the carrier gone. While keyed,
 * it streams ToneBlock output paced by the clock, with a PTT keepalive per block. The report waits
 * for connection, lets answers settle, builds from the handshake facts and writes the file,
 * falling back to the partial report when the radio never connects.
 */
#include "radiomodes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <numbers>

#include "base/json.h"

namespace qm::daemon {

namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 1000;
constexpr double kToneAmplitude = 16000;
constexpr int kFallbackRate = 48000;

// Outcome of WaitFor. Callers map kStopped to a quiet success and kTimedOut to their own error or
// fallback.
enum class Waited { kYes, kTimedOut, kStopped };

// Checks `ok` against fresh snapshots every `check` until it holds, `limit` passes or `stop`.
Waited WaitFor(std::stop_token stop, const state::Session& sess, Clock& clock, Duration limit,
               Duration check, const std::function<bool(const state::State&)>& ok) {
  // The deadline is fixed once, so time spent in ok() and in the sleeps all counts against limit.
  SteadyTime deadline = clock.SteadyNow() + limit;
  for (;;) {
    // Stop is checked before the condition, so an already-requested stop wins even when the state
    // already satisfies ok. A zero limit still gives ok one check before timing out.
    if (stop.stop_requested()) return Waited::kStopped;
    if (ok(sess.Snapshot())) return Waited::kYes;
    if (clock.SteadyNow() >= deadline) return Waited::kTimedOut;
    // SleepFor returning false is taken as the stop interrupting the sleep.
    if (!clock.SleepFor(check, stop)) return Waited::kStopped;
  }
}

// Writes the whole text, creating or truncating path with mode 0644 (subject to the umask). Any
// open, write or close failure becomes an error naming the path.
Status WriteReportFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A write interrupted by a signal is retried, and a short write is continued from where it
    // stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close can overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("write {}: {}", path, ErrnoText(e)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A failing close is reported as an error too, not ignored.
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, ErrnoText(errno)));
  return Ok();
}

// Flushes after each line, so the operator sees the message even when the process ends right
// after.
void Print(std::ostream& out, std::string_view line) {
  out << line << '\n';
  out.flush();
}

// Releases the transmitter however the keyed run ends, and checks that the radio let go.
class ToneKey {
 public:
  // Holds references only: the session, logger, waits and clock must outlive the key.
  ToneKey(state::Session& sess, const log::Logger& logger, const RadioWaits& waits, Clock& clock)
      : sess_(sess), logger_(logger), waits_(waits), clock_(clock) {}
  // Destruction releases too, so an early return or an exception after construction still unkeys.
  ~ToneKey() { Release(); }
  ToneKey(const ToneKey&) = delete;
  ToneKey& operator=(const ToneKey&) = delete;

  void Release() {
    // Release runs at most once: an explicit call followed by the destructor does nothing the
    // second time.
    if (released_) return;
    released_ = true;
    // The radio must drop the carrier even when the session refuses the release (a holder
    // already dropped for silence is no longer the holder): the confirmation below is what
    // counts, so the unkey's own outcome is only logged.
    if (Status st = sess_.UnkeyPTT(std::string(kToneHolder)); !st) {
      logger_.Debug("test tone: unkey", "err", st.error());
    }
    // Not cut short by the stop: the confirmation matters most when the operator interrupts.
    Waited w = WaitFor({}, sess_, clock_, waits_.UnkeyConfirm, waits_.Check,
                       [](const state::State& s) { return !s.Transmitting; });
    // With the defaults this polls every 100 ms for up to 3 s. A timeout only logs the two error
    // lines, so the caller's Status is unchanged.
    if (w == Waited::kYes) {
      logger_.Info("test tone finished, radio confirmed unkeyed");
    } else {
      logger_.Error("RADIO MAY STILL BE TRANSMITTING: it did not confirm unkey");
      logger_.Error("unkey it at the radio now");
    }
  }

 private:
  state::Session& sess_;
  const log::Logger& logger_;
  const RadioWaits& waits_;
  Clock& clock_;
  // Set on the first Release, which makes the destructor's call a no-op.
  bool released_ = false;
};

}  // namespace

// Worked example: at rate 48000 the step is 2π·1000/48000 = 2π/48, so one cycle is 48 samples.
// Sample 12 is sin(π/2)·16000 = 16000 and sample 36 is −16000.
std::string ToneBlock(int rate, size_t n, double& phase) {
  // Two bytes per sample, zero-filled and then overwritten.
  std::string pcm(n * 2, '\0');
  const double step = 2 * std::numbers::pi * kToneHz / rate;
  for (size_t i = 0; i < n; ++i) {
    auto v = static_cast<int16_t>(std::trunc(kToneAmplitude * std::sin(phase)));
    // The signed value is reinterpreted as unsigned so the shifts give two's-complement bytes:
    // −16000 becomes 0xC180, stored as 0x80 then 0xC1.
    auto u = static_cast<uint16_t>(v);
    pcm[2 * i] = static_cast<char>(u & 0xFF);
    pcm[2 * i + 1] = static_cast<char>(u >> 8);
    phase += step;
    // Wrapping keeps phase from growing without bound over a long run, where large arguments would
    // cost sin its precision.
    if (phase >= 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
  }
  return pcm;
}

Status RunTXTone(std::stop_token stop, state::Session& sess, const log::Logger& logger, int seconds,
                 const RadioWaits& waits) {
  // A null Clock in waits means the system clock.
  Clock& clock = waits.Clock != nullptr ? *waits.Clock : SystemClock();
  logger.Warn("TRANSMIT TEST TONE: this will key the radio", "seconds", seconds);
  logger.Warn("make sure the radio is on a dummy load or a suitable antenna");

  Waited w = WaitFor(stop, sess, clock, waits.Connect, waits.Check,
                     [](const state::State& s) { return s.Connected; });
  // A stop during the wait means the operator gave up before anything was keyed, so nothing is
  // reported as failed.
  if (w == Waited::kStopped) return Ok();
  if (w == Waited::kTimedOut) {
    // duration_cast truncates, so a 1500 ms Connect wait is reported as 1 seconds.
    return Fail(
        fmt::format("radio did not connect within {} seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(waits.Connect).count()));
  }
  w = WaitFor(stop, sess, clock, waits.Audio, waits.Check,
              [](const state::State& s) { return s.Audio.Available; });
  if (w == Waited::kStopped) return Ok();
  if (w == Waited::kTimedOut) {
    return Fail("audio stream did not start; is an audio rate configured?");
  }
  state::State snap = sess.Snapshot();
  // A session that reports no positive rate gets 48000 Hz.
  const int rate = snap.Audio.Rate > 0 ? snap.Audio.Rate : kFallbackRate;
  // Checked after both waits, on the same snapshot the rate came from, and before any key.
  if (!snap.Audio.TX) {
    return Fail(
        "transmit audio is not enabled; turn it on in Settings, save, and make sure transmit "
        "is enabled too");
  }

  logger.Info("sending test tone", "rate", rate, "seconds", seconds);
  const std::string holder(kToneHolder);
  // Armed before the key: a key that fails half-way (the radio keyed but never confirmed, or
  // the operator's interrupt stopping the session under it) must still end confirmed unkeyed.
  ToneKey key(sess, logger, waits, clock);
  // On failure the key is released before the stop check, so the unkey and its confirmation wait
  // run whichever way this returns.
  if (Status st = sess.KeyPTT(holder); !st) {
    key.Release();
    // An interrupt that lands while the radio keys is the operator's stop, not a fault.
    if (stop.stop_requested()) return Ok();
    return Fail(Wrapf(st.error(), "could not key the radio"));
  }
  // rate/50 samples is 20 ms of audio (960 at 48000, 320 at 16000), the same span as the default
  // waits.Block.
  const auto block = static_cast<size_t>(rate / 50);
  double phase = 0;
  // next advances in fixed steps from the start, so pacing follows absolute deadlines and a late
  // wake-up does not push later blocks back.
  SteadyTime end = clock.SteadyNow() + std::chrono::seconds(seconds);
  SteadyTime next = clock.SteadyNow();
  while (!stop.stop_requested() && clock.SteadyNow() < end) {
    std::string pcm = ToneBlock(rate, block, phase);
    sess.PushTXAudio(holder, std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size()));
    sess.KeepalivePTT(holder);
    next += waits.Block;
    // A stop during the sleep breaks out at once. Otherwise the loop test ends the run, so the
    // last block starts before end.
    if (!clock.SleepUntil(next, stop)) break;
  }
  // The explicit release logs the confirmation before Ok is returned, and Ok is returned even when
  // the unkey went unconfirmed. The destructor then does nothing.
  key.Release();
  return Ok();
}

Status RunRadioReport(std::stop_token stop, state::Session& sess, const store::RadioConfig& rc,
                      const log::Logger& logger, const std::string& path, std::ostream& out,
                      const RadioWaits& waits) {
  // Same null-clock rule as the tone.
  Clock& clock = waits.Clock != nullptr ? *waits.Clock : SystemClock();
  logger.Info("waiting for the radio, then collecting a read-only report");
  Waited w = WaitFor(stop, sess, clock, waits.ReportConnect, waits.Check,
                     [](const state::State& s) { return s.Connected; });
  if (w == Waited::kStopped) return Ok();
  // A radio that never connects within ReportConnect still produces a file: the partial report,
  // with that function's own console text.
  if (w == Waited::kTimedOut) return WritePartialReport(sess, rc, logger, path, out, waits);
  // The settle pause. A stop during it returns Ok with no file written.
  if (!clock.SleepFor(waits.ReportSettle, stop)) return Ok();

  state::Handshake h = sess.HandshakeFacts();
  report::Timing timing = waits.Report;
  // The report's probes share this run's clock unless waits.Report names its own.
  if (timing.Clock == nullptr) timing.Clock = &clock;
  report::Report r = report::Build(report::RadioOf(sess), h.Kind, h.Facts, timing);
  json::OrderedJson j = r;
  // Two-space indented JSON with a trailing newline. A write failure returns before anything is
  // printed.
  QM_RETURN_IF_ERROR(WriteReportFile(path, json::Dump(j, 2) + "\n"));
  // The logged count adds the regular probes and the CAT probes.
  logger.Info("report written", "file", path, "probes", r.Probes.size() + r.CATProbes.size());
  Print(out, "");
  Print(out, fmt::format("  Radio report written to {}", path));
  Print(out, "  It contains no passwords and no addresses. If Quillmoor does not");
  Print(out,
        fmt::format("  fully support this radio yet, sending this file to {}", kSupportAddress));
  Print(out, "  is the single most useful thing you can do.");
  Print(out, "");
  return Ok();
}

Status WritePartialReport(state::Session& sess, const store::RadioConfig& rc,
                          const log::Logger& logger, const std::string& path, std::ostream& out,
                          const RadioWaits& waits) {
  // Built only from the configuration, the snapshot's last link error and waits.Partial, so it
  // needs no connected session.
  json::OrderedJson j = report::Partial(rc, sess.Snapshot().LinkError, waits.Partial);
  QM_RETURN_IF_ERROR(WriteReportFile(path, json::Dump(j, 2) + "\n"));
  logger.Warn("full session did not form; wrote a PARTIAL report", "file", path);
  Print(out, "");
  Print(out, "  Quillmoor could not fully connect to this radio, which makes this");
  Print(out, "  report MORE useful, not less. It captured what the radio did say.");
  Print(out, fmt::format("  Please send {} to {}.", path, kSupportAddress));
  Print(out, "");
  return Ok();
}

}  // namespace qm::daemon
