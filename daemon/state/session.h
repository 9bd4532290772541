// The radio session: the one owner of the radio link. It dials and supervises the link, moves
// bytes to and from the radio, merges the radio's reports into the station snapshot, and fans
// snapshots, scope sweeps and receive audio out to subscribers.
//
// Locking: `mu` guards every field below that is not marked otherwise. Readers of the snapshot
// take the shared side; changes take the exclusive side. No transport call, no publication and
// no wait on a queue happens while it is held; a task holding the exclusive side releases it
// before it publishes, because publishing takes the shared side itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "civ/commands.h"
#include "rig/rig.h"
#include "state/ft8watch.h"
#include "state/proto.h"
#include "state/snapshot.h"
#include "store/store.h"
#include "transport/transport.h"

namespace qm::state {

// The dial operation found no usable radio configuration; the supervisor waits quietly.
inline constexpr ErrorId ErrNotConfigured{"no radio configured"};
inline constexpr ErrorId errPTTHeld{"another client is transmitting"};
inline constexpr ErrorId errNotSupported{"state: the radio's protocol has no such command"};
inline constexpr ErrorId errTXDisabled{
    "transmit is disabled; start the daemon with -allow-tx to enable it"};
inline constexpr ErrorId errQueueFull{"state: command queue full"};

inline constexpr size_t maxSubscribers = 32;
inline constexpr size_t subscriberQueueLen = 64;
inline constexpr size_t commandQueueLen = 64;
inline constexpr size_t maxCWText = 400;
inline constexpr size_t ft8AudioQueueLen = 256;
// The pause after a wake-up before dialling again, so a network radio can release its
// previous session.
inline constexpr Duration reconnectGrace = std::chrono::milliseconds(1500);

// Opens a link to the radio. Gives ErrNotConfigured (or an error wrapping it) when no radio is
// set up. It should return soon after `stop` is requested.
using DialFunc = std::function<Result<std::shared_ptr<transport::Transport>>(std::stop_token)>;

// Receives the samples of every received audio block while installed.
using AudioTap = std::function<void(std::span<const int16_t>)>;

// What the creator gives the session. Zero durations, an empty model or kind, address 0 and an
// absent logger or clock take the defaults shown.
struct Config {
  uint8_t RadioAddr = 0;  // 0xB6
  std::string Model;      // "IC-7300 MK2"
  int Baud = 0;           // 0 = unknown
  std::string Kind;       // "serial", "lan" or "mock"; "serial"
  std::string Protocol;   // "kenwood" or "yaesu" for CAT; anything else CI-V
  bool Configured = false;
  Duration MeterInterval{};  // 200 ms
  Duration PTTKeepalive{};   // 300 ms
  Duration PTTMax{};         // 5 min
  bool TXAudio = false;
  std::string PracticeIn;
  bool Cluster = false;
  std::string ClusterHost;
  bool Reporter = false;
  std::string ReporterURL;
  bool RBN = false;
  bool PSKReporter = false;
  store::Store* Store = nullptr;  // absent: nothing is loaded or saved
  DialFunc Dial;                  // absent: the session runs only on a transport given at creation
  bool AllowTX = false;
  std::string MyCall;
  std::string MyGrid;
  bool ForceNoTX = false;
  Duration ReconnectMin{};            // 1 s
  Duration ReconnectMax{};            // 30 s
  Duration PollInterval{};            // 1 s
  Duration CommandGap{};              // 15 ms
  std::optional<log::Logger> Logger;  // the process's default logger

  // Timing that is fixed in operation; tests shorten or fake it.
  qm::Clock* Clock = nullptr;   // the system clock
  Duration ReconnectGrace{};    // 1.5 s: lets a network radio release its previous session
  Duration EarlyStartWindow{};  // 90 s: while younger, failed dials back off at most...
  Duration EarlyStartCap{};     // ...2 s
  Duration IdlePublish{};       // 3 s: snapshot republished while no connection runs
  Duration PowerOffDelay{};     // 300 ms between the power-off command and pausing the link
  Duration NakReportDelay{};    // 10 s: one warning for a burst of rejected commands

  Config withDefaults() const;
};

// One band's remembered tuning.
struct bandEntry {
  uint64_t Hz = 0;
  std::string Mode;
  uint8_t Filter = 0;
};

// The latest raw reading of a meter.
struct meterSample {
  uint16_t Raw = 0;
  Time At;
};

// One heard station waiting to be shared with the decode-sharing service.
struct reporterDecode {
  std::string Call;
  std::string Grid;
  std::string Band;
  std::string Mode;
  int SNR = 0;
};

// The FT8 sequencer; defined with the FT8 coupling.
struct ft8Seq;

// What Subscribe gives: with `ok` false the session refused (too many subscribers), `events` is
// null and `cancel` does nothing.
struct Subscription {
  std::shared_ptr<Chan<Event>> events;
  std::function<void()> cancel;
  bool ok = false;
};

class Session {
 public:
  Session(std::shared_ptr<transport::Transport> t, Config c);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A copy of the station snapshot: fresh "levels" and "funcs", lists shared.
  State Snapshot() const;

  // A queue of 64 events that loses its oldest event when full. Refused past 32 subscribers.
  // Cancelling removes the subscription and closes its queue; a second cancel does nothing.
  Subscription Subscribe();

  // The supervisor: dials, runs one connection at a time and reconnects until `stop`. Returns
  // at once without a dial operation or transport; without a dial operation but with a
  // transport given at creation, returns that one connection's error when it ends. The
  // session must outlive the call.
  Status Run(std::stop_token stop);

  // Off: pauses the link (unkeys, closes the transport; no dialling while paused). On: clears
  // the pause. Both publish and wake the supervisor.
  void SetLinkEnabled(bool on);

  // Queues the radio's power-off command and pauses the link shortly after.
  Status PowerOff();

  // Applies a saved radio configuration: own call and grid, transmit permission, protocol,
  // link kind, transmit audio, spot clients. With `redial` and a live link the link is dropped
  // so the supervisor dials again with the new configuration.
  void Reconfigure(const store::RadioConfig& rc, bool redial);

  // Installs the host's receive-audio tap (the WAV recorder); none removes it.
  void RecordAudio(AudioTap tap);
  // Installs the FT8 transmitter's envelope capture; none removes it. Kept apart from the
  // host's tap so a transmission never displaces the recorder.
  void RecordEnvelope(AudioTap tap);

  // Switches the radio's scope output on or off and marks the snapshot.
  Status SetScopeStreaming(bool on);

 private:
  friend class SessionTestPeer;

  // The wake-up queue of one entry that steers the supervisor.
  class wakeQueue {
   public:
    enum Outcome { kTimeUp, kWoken, kStopped };
    // Offers a wake-up without waiting; one already pending absorbs it.
    void Offer();
    // Takes a pending wake-up without waiting.
    bool Take();
    // Waits for `d`, a wake-up (used up) or `stop`.
    Outcome Wait(Clock& clock, Duration d, std::stop_token stop);

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool pending_ = false;
  };
  struct waitResult {
    bool proceed = false;
    bool reconfigured = false;
  };

  // --- core ---
  void publish(const Event& e) const;
  void publishState() const;
  Status send(const civ::Frame& f);
  Status sendRaw(Bytes bytes);
  std::shared_ptr<rigProto> proto() const;
  civ::Builder builder() const;
  bool allows(rig::Key key) const;

  // --- supervisor ---
  bool isPaused() const;
  waitResult wait(std::stop_token stop, Duration d);
  bool pause(std::stop_token stop, Duration d);
  bool drainRestart();
  void setUnconfigured();
  void setLinkError(const Error& err);
  void reportLinkError(const Error& err);
  void clearTransport();
  std::shared_ptr<transport::Transport> transport() const;
  // False, leaving the transport unused, when the link was switched off or a wake-up came
  // since the dial began.
  bool adoptTransport(std::shared_ptr<transport::Transport> t);
  void applyProfileLocked(uint8_t addr);
  Status runOnce(std::stop_token stop);
  void idlePublisher(std::stop_token stop);

  // --- link I/O ---
  Status readLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t);
  Status writeLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t);
  void waitBusQuiet();
  void handle(const civ::Frame& f);
  void onSweep(std::shared_ptr<const civ::Sweep> sw);
  void refreshRate();

  // --- update merge and receive audio ---
  void applyUpdate(const civ::Update& u);
  void mergeFreq(uint64_t hz);
  void mergeMode(const civ::Update& u);
  void mergeMeter(const std::string& name, uint16_t raw);
  void noteNak();
  void audioLoop(std::stop_token stop, std::shared_ptr<transport::Transport> t);
  void appendCWText(std::string_view text);
  void recomputePassbandLocked();

  // --- polling (the full read at connect; the periodic tasks come with polling) ---
  void readEverything();
  void pollLoop(std::stop_token stop);
  void meterLoop(std::stop_token stop);

  // --- transmit: the way down that every link end takes ---
  void pttWatchdog(std::stop_token stop);
  void forceDropIfKeyed();
  Status dropPTT();
  Status writePTT(bool on);
  void setKeyed(bool on);
  void rebuildOperatorsLocked();

  // --- CW practice input ---
  void practiceLoop(std::stop_token stop);

  // --- spot feeds ---
  void syncRBN(bool enabled, const std::string& call);
  void syncCluster(bool enabled, const std::string& host, const std::string& call);

  // --- digital modes ---
  void loadFT8TxAtten();
  void syncPSK(bool on, const std::string& call, const std::string& locator);
  void reporterLoop(std::stop_token stop);

  // configuration
  Config cfg;
  qm::log::Logger log;
  qm::Clock& clock;

  mutable std::shared_mutex mu;

  // link
  std::shared_ptr<transport::Transport> tr;
  bool paused = false;
  bool suppressLinkErr = false;
  wakeQueue restart;  // own lock, taken after `mu` when both are held

  // codec
  civ::Builder b;
  std::shared_ptr<civ::Decoder> d;  // used by the reader alone while a connection runs
  std::shared_ptr<rigProto> rig;
  rig::Profile caps;

  // snapshot
  State st;

  // subscribers
  std::map<int, std::shared_ptr<Chan<Event>>> subs;
  int nextSub = 0;
  // Held (before `mu`) from taking a snapshot copy until its "state" event is sent, so those
  // events leave in the order their copies were taken.
  mutable std::mutex stateOrder;

  // commands (own lock)
  Chan<Bytes> cmds{commandQueueLen};

  // link statistics
  SteadyTime winStart;
  int64_t winCount = 0;
  int64_t byteCount = 0;
  int64_t frameCount = 0;
  int64_t scopeCount = 0;
  uint64_t sweepSeq = 0;
  std::atomic<int64_t> lastRx{0};  // ns since 1970 of the last received byte; no lock

  std::mutex wmu;     // serialises every transport write
  std::mutex downMu;  // one way down at a time, so an unkey finishes before the link closes

  // probes
  std::shared_ptr<Chan<civ::Frame>> probeTap;
  std::shared_ptr<Chan<Bytes>> asciiTap;
  std::mutex probeMu;

  // band memory
  std::map<std::string, bandEntry> bandMemory;

  // operator hold-offs
  Time freqSetAt;
  uint64_t freqSetHz = 0;
  Time modeSetAt;
  std::map<std::string, Time> levelSetAt;
  std::map<std::string, Time> funcSetAt;
  Time attSetAt;
  std::set<civ::UpdateKind> pollSeen;
  int nakCount = 0;
  bool nakPending = false;

  // meters
  std::map<std::string, meterSample> lastMeterRaw;
  std::map<std::string, uint16_t> txPeakRaw;
  std::map<std::string, uint16_t> txMeterRaw;
  Time txMeterLogAt;
  int txPowerReplies = 0;
  std::vector<double> lastTxEnvelope;

  // transmitter
  std::string txHolder;
  Time txDeadline;
  Time txMaxUntil;
  int64_t txAudioBytes = 0;
  Time txKeyedAt;
  int64_t txDryAtKey = 0;
  Time txAskAt;
  std::map<std::string, std::string> presence;
  Time lastActionAt;

  // receive audio
  std::shared_ptr<const AudioTap> audioTap;
  std::shared_ptr<const AudioTap> envelopeTap;
  uint32_t lastAudioSeq = 0;

  // CW text
  Time lastCWPub;
  bool cwPubArmed = false;

  // spot feeds
  std::optional<std::stop_source> rbnCancel;
  std::optional<std::stop_source> clusterCancel;

  // digital modes
  std::shared_ptr<ft8Watch> ft8w;
  std::shared_ptr<ft8Seq> ft8seq;
  double ft8TxFreq = 0;
  uint64_t ft8TxGen = 0;
  std::vector<double> ft8DTs;
  std::shared_ptr<void> psk;  // the PSK Reporter client while it runs
  std::optional<std::stop_source> pskCancel;
  std::vector<reporterDecode> reporterQueue;

  // Timers last, so they stop before the fields their functions touch go away.
  OneShotTimer nakTimer;
  OneShotTimer cwPubTimer;
  OneShotTimer powerOffTimer;
};

// Creates the session. Never fails.
std::unique_ptr<Session> NewSession(std::shared_ptr<transport::Transport> t, Config c);

// The session's link kind for a stored transport name: "lan", "mock", else "serial".
std::string KindFor(std::string_view transport);

// Whether browsers may send transmit audio with this configuration: for a serial link when a
// sound-card output is named, otherwise when the configuration allows it; in both cases only
// with transmit permitted and not hard-disabled.
bool TXAudioFor(const store::RadioConfig& rc, bool forceNoTX);

}  // namespace qm::state
