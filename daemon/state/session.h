// The radio session: the one owner of the radio link. It dials and supervises the link, moves
// bytes to and from the radio, merges the radio's reports into the station snapshot, and fans
// snapshots, scope sweeps and receive audio out to subscribers.
//
// Session is the one facade the rest of the program calls. The work is done by parts, each with
// its own header in this folder and its own state:
//   station.h     the session lock, the live snapshot and the configuration copy
//   publisher.h   subscribers and the publication of events
//   commands.h    the radio codec (builder, decoder, protocol adapter, profile), command queue
//   radiolink.h   the current transport and the transport write lock
//   linkio.h      the reader and the paced command writer
//   linkstats.h   link counters and rates, and the scope sweeps they count
//   merge.h       the update merge and the operator's hold-offs
//   meterbook.h   raw meter bookkeeping
//   transmit.h    the transmitter's holder and its way down
//   audio.h       the receive-audio task and its taps
//   cwops.h       decoded CW text
//   digital.h     what the session does for the digital modes
//   ft8station.h  FT8/FT4: receiver, operations, sequencer, transmit path, logging
//   rigcontrol.h  rig control operations and band memory
//   poll.h        asking the radio, and the once-a-tick housekeeping
//   metering.h    asking for the meters
//   presence.h    operators present and their notices
//   presets.h     frequency presets
//   meterdebug.h  the transmit meter diagnostic
//   spots.h       the RBN and DX-cluster feeds and their spot lists
//   probes.h      single questions to the radio for the radio report
//   supervisor.h  the link supervisor and the operations that steer the link
// station.h gives the order in which their locks are taken.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "civ/frame.h"
#include "sndcard/sndcard.h"
#include "state/reporting.h"
#include "state/snapshot.h"
#include "store/store.h"
#include "transport/transport.h"

namespace qm::state {

// The dial operation found no usable radio configuration; the supervisor waits quietly.
inline constexpr ErrorId ErrNotConfigured{"no radio configured"};
inline constexpr ErrorId ErrPTTHeld{"another client is transmitting"};
inline constexpr ErrorId ErrNotSupported{"state: the radio's protocol has no such command"};
inline constexpr ErrorId ErrTXDisabled{
    "transmit is disabled; start the daemon with -allow-tx to enable it"};
inline constexpr ErrorId ErrQueueFull{"state: command queue full"};

inline constexpr size_t kMaxSubscribers = 32;
inline constexpr size_t kSubscriberQueueLen = 64;
inline constexpr size_t kCommandQueueLen = 64;
// The pause after a wake-up before dialling again, so a network radio can release its
// previous session.
inline constexpr Duration kReconnectGrace = std::chrono::milliseconds(1500);

// Opens a link to the radio. Gives ErrNotConfigured (or an error wrapping it) when no radio is
// set up. It should return soon after `stop` is requested.
using DialFunc = std::function<Result<std::shared_ptr<transport::Transport>>(std::stop_token)>;

// Receives the samples of every received audio block while installed.
using AudioTap = std::function<void(std::span<const int16_t>)>;
// The same with the block's sample rate in Hz (0 when the link does not say), for a recorder
// that must write the rate the audio really has.
using RecordingTap = std::function<void(int rate, std::span<const int16_t>)>;

// Who else hears the decodes: PSK Reporter (each publication) and the decode-sharing service
// (the slot and late work). Either may be empty.
struct FT8DecodeListeners {
  std::function<void(const std::vector<FT8Decode>&)> Published;
  std::function<void(const std::vector<FT8Decode>&)> Worked;
};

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
  // 1 s: longest wait for the radio link to take a transmit on or off command, so a
  // transport that does not return cannot hold up an unkey or a stop.
  Duration PTTWriteLimit{};
  // Where PSK Reporter and decode sharing send and ask, and how often.
  ReportingOptions Reporting;
  // Opens the CW practice input by its device name; absent: the sound card's default input.
  std::function<Result<std::unique_ptr<sndcard::Card>>(std::string_view device)> OpenPracticeIn;

  Config WithDefaults() const;
};

// What Subscribe gives: with `Accepted` false the session refused (too many subscribers),
// `Events` is null and `Cancel` does nothing.
struct Subscription {
  std::shared_ptr<Chan<Event>> Events;
  std::function<void()> Cancel;
  bool Accepted = false;
};

// One question put to the radio and what came back: "sent" is CI-V bytes as spaced lower-case
// hex or the text command as sent; "reply" is the answer in the same form, or "no reply",
// "NAK", "send failed: ..." or "rejected (?;)".
struct ProbeResult {
  std::string Name;
  std::string Sent;
  std::string Reply;
  bool operator==(const ProbeResult&) const = default;
};
void to_json(json::OrderedJson& j, const ProbeResult& p);

// How the radio is reached: the configured link kind ("serial", "lan" or "mock") and what the
// current link reported when it was set up (a network radio's icom::TransportReport; empty
// for other links or without a link).
struct Handshake {
  std::string Kind;
  std::any Facts;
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
  // link kind, transmit audio, the PSK Reporter switch. With `redial` and a live link the link
  // is dropped so the supervisor dials again with the new configuration.
  void Reconfigure(const store::RadioConfig& rc, bool redial);

  // Installs the host's receive-audio tap (the WAV recorder); none removes it.
  void RecordAudio(RecordingTap tap);
  // Installs the FT8 transmitter's envelope capture; none removes it. Kept apart from the
  // host's tap so a transmission never displaces the recorder.
  void RecordEnvelope(AudioTap tap);

  // Rig control. Each checks its arguments and the radio's profile first and fails without
  // changing anything; frequency, mode, levels, functions and the attenuator show in the
  // snapshot at once; then the radio's set and read-back commands are queued without
  // waiting ("state: command queue full" when the queue is full). Numbers the radio takes as
  // one byte are range-checked whole, never cut to their low bits.
  //
  // Tunes to `hz` (30000 to 9999999999), then out of FM below 29 MHz to the band plan's mode.
  Status SetFreq(uint64_t hz);
  Status SetSubFreq(uint64_t hz);
  // Filter 1 to 3, or 0 to keep the radio's.
  Status SetMode(std::string_view name, int64_t filter);
  // Remembers the band being left and returns to the target band's last tuning.
  Status SetBand(std::string_view name);
  Status SetLevel(std::string_view name, int64_t value);
  Status SetFunc(std::string_view name, int64_t value);
  // The radio's byte form: two BCD digits of dB, 0 off.
  Status SetAttenuator(int64_t db);
  // 0 off, 1 on, 2 starts a tuning cycle (transmits: needs transmit allowed and free).
  Status SetTuner(int64_t v);
  Status SetSplit(bool on);
  Status SelectVFO(bool a);  // true: VFO A
  Status ExchangeVFO();
  Status EqualiseVFO();
  Status SetScopeSweep(int64_t mode);  // 0 centre, 1 fixed, 2 scroll-c, 3 scroll-f
  Status SetScopeSpan(uint64_t hz);
  // Switches the radio's scope output on or off and marks the snapshot.
  Status SetScopeStreaming(bool on);
  Status SetRIT(bool on);
  Status SetXIT(bool on);
  Status SetRITOffset(int64_t hz);  // -9999 to 9999
  Status SetDataMode(bool on);
  Status SetFilterWidth(int64_t index);  // 0 to 99

  // Frequency presets in the store. List: by frequency; empty without a store. The others
  // fail without a store; a change publishes the list as a "presets" event.
  std::vector<store::Preset> Presets() const;
  // Stores the current tuning under `name` (1 to 60 bytes).
  Status AddPreset(std::string_view name);
  Status DeletePreset(int64_t id);
  // Tunes to the preset's frequency, then its mode and filter (or the band plan's mode when
  // it has none).
  Status RecallPreset(int64_t id);

  // The transmit meter diagnostic record.
  json::OrderedJson MeterDebug() const;
  // The monitor-audio level (RMS per window, in time order) heard during the last FT8
  // transmission, for the diagnostic.
  void SetLastTxEnvelope(std::vector<double> rms);

  // Presence and notices. `holder` is a live-channel connection's id. An empty name removes
  // the holder; a long one is cut to 24 bytes.
  void SetPresence(const std::string& holder, std::string_view name);
  // Shows the others what this operator did, for 15 s; nothing while the operator is alone
  // or has no name.
  void NoteAction(const std::string& holder, std::string_view action);
  // Shows who asks for the transmitter, for 45 s or until someone keys.
  void AskTX(const std::string& holder);
  // Shows an available update; none clears it.
  void SetUpdate(std::optional<UpdateInfo> info);

  // The transmitter. One holder id at a time holds it: a key by another holder is refused, a
  // repeated key or a keepalive renews it, and a holder that stops renewing within the
  // keepalive (300 ms) or passes the longest transmission (5 min) is dropped. Transmit audio
  // from the holder renews it too. A release after network transmit audio unkeys once the
  // radio has played its buffer; a disconnected holder is dropped at once.
  Status KeyPTT(const std::string& holder);
  void KeepalivePTT(const std::string& holder);
  void PushTXAudio(const std::string& holder, std::span<const uint8_t> pcm);
  Status UnkeyPTT(const std::string& holder);
  void ReleasePTTFor(const std::string& holder);

  // CW through the radio's own keyer: one message of at most 30 characters after "%C" (own
  // call) and "%R" (`theirCall`) are filled in, sent as one frame; and the stop of the keyer.
  Status SendCW(std::string_view text, std::string_view theirCall);
  Status AbortCW();
  // The stored CW macros, in id order; empty without a store or when it fails (logged).
  std::vector<store::CWMacro> CWMacros();
  // Checks and stores a macro; each change publishes the list as a "macros" event.
  Status AddCWMacro(std::string_view name, std::string_view text);
  Status DeleteCWMacro(int64_t id);
  Status SendCWMacro(int64_t id, std::string_view theirCall);
  // Empties the decoded CW text.
  void ClearCWText();

  // FT8/FT4. The receiver on or off, FT8 or ("FT4") FT4; the decode list emptied.
  void SetFT8Monitor(bool on, std::string_view protocol);
  void ClearFT8Decodes();
  // Answers a decoded message heard in a slot of `parity` at `snr` dB and `audioHz`; `force`
  // answers a station already worked on this band and mode.
  Status EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audioHz, bool force);
  // `slot`: "odd", "even", or anything else for the next slot that can still be made.
  Status StartFT8CQ(std::string_view slot, std::string_view modifier);
  Status SendFT8Free(std::string_view text, std::string_view slot);
  void SetFT8Hound(bool on);
  // Ends the exchange and unkeys.
  void HaltFT8();
  // Holds the exchange (false) or lets it transmit again.
  void SetFT8TxEnabled(bool on);
  void SetFT8TxLane(int64_t hz);
  void SetFT8TxAtten(double db);
  // Who else hears the decodes (the reporters).
  void SetFT8DecodeListeners(FT8DecodeListeners l);

  // Radio probes, read-only questions for the radio report. One runs at a time, whoever asks;
  // the session's other work goes on meanwhile. Each goes out through the command queue and
  // takes the first answer within `timeout`. They never fail: every outcome is a reply text.
  //
  // A CI-V frame, sent as given. Its answer is a frame of the same command (and sub-command,
  // where the answer carries data) or a bare ACK or NAK; the radio's echo of the frame is not.
  ProbeResult Probe(std::string name, const civ::Frame& f, Duration timeout);
  // A text command of a Kenwood or Yaesu radio, sent as given; its answer is the first piece
  // beginning with the command's two letters, with its ";", or the radio's refusal.
  ProbeResult ProbeASCII(std::string name, std::string_view command, Duration timeout);
  // The link kind and the current link's handshake facts.
  Handshake HandshakeFacts() const;

 private:
  friend class SessionTestPeer;
  struct Parts;  // parts.h
  std::unique_ptr<Parts> parts_;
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
