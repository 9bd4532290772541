#include "icom/lan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "icom/hooks.h"

namespace qm::icom {

using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultTimeout = 10s;
constexpr Duration kSpinBefore = 2ms;     // the pump spins on the clock for the last 2 ms
constexpr Duration kMaxLateness = 200ms;  // lateness beyond this is dropped, not caught up
constexpr int kMaxFramesPerWake = 10;

int64_t Ticks(SteadyTime t) { return t.time_since_epoch().count(); }
SteadyTime FromTicks(int64_t n) { return SteadyTime(SteadyTime::duration(n)); }

// Rounds half away from zero to a multiple of `unit`, as durations are shown to operators.
Duration RoundTo(Duration d, Duration unit) {
  auto q = d / unit;
  Duration r = d - q * unit;
  if (r + r >= unit) ++q;
  return q * unit;
}

}  // namespace

namespace {
template <typename J>
J ReportJson(const TransportReport& r) {
  return J{{"name", r.Name},
           {"civAddr", r.CIVAddr},
           {"commonCap", r.CommonCap},
           {"usesMAC", r.UsesMAC},
           {"rxSampleBits", r.RXSampleBits},
           {"txSampleBits", r.TXSampleBits},
           {"advertisedCIVPort", r.AdvertisedCIV},
           {"advertisedAudioPort", r.AdvertisedAudio},
           {"rawCapabilities", r.RawCapabilities}};
}
}  // namespace

void to_json(json::OrderedJson& j, const TransportReport& r) {
  j = ReportJson<json::OrderedJson>(r);
}
void to_json(json::Json& j, const TransportReport& r) { j = ReportJson<json::Json>(r); }

// ---------------------------------------------------------------------------------------
// Dial

Result<std::shared_ptr<LANTransport>> DialLANWith(std::string_view host, std::string_view user,
                                                  std::string_view pass,
                                                  std::string_view clientName,
                                                  const LANOptions& opts, const Env& env,
                                                  std::stop_token stop) {
  Clock& clock = env.Clk();
  Duration timeout = opts.Timeout > Duration::zero() ? opts.Timeout : kDefaultTimeout;
  if (stop.stop_requested()) return Fail(ErrDialStopped);
  // Once stopped, whatever wait broke off broke off because of the stop.
  auto outcome = [&stop](Error e) {
    return stop.stop_requested() ? Error(ErrDialStopped) : std::move(e);
  };

  QM_ASSIGN_OR_RETURN(std::unique_ptr<Session> control, DialSession(host, timeout, env));
  // A stop ends every wait on the dial's sockets at once; they still carry the logout.
  control->conn().InterruptOn(stop);

  auto login = control->Authenticate(user, pass, clientName, timeout);
  if (!login) {
    // Only a login the radio accepted leaves something to end.
    if (control->LoggedIn()) control->Logout();
    return Fail(outcome(login.error()));
  }
  // From here the radio holds a login: every way out logs out and disconnects, or the radio
  // keeps the session and refuses the next dial's streams.
  if (stop.stop_requested()) {
    control->Logout();
    return Fail(ErrDialStopped);
  }
  if (login->Radios.empty()) {
    control->Logout();
    return Fail("icom: radio sent no capabilities, cannot request streams");
  }
  const RadioCap& radio = login->Radios.front();
  Log("radio capabilities: name={} civ=0x{:02x} rxSample={} txSample={} commonCap=0x{:04x}",
      text::Quote(radio.Name), radio.CIVAddr, radio.RXSample, radio.TXSample, radio.CommonCap);

  StreamConfig cfg = StreamRequestFor(radio, user);
  StreamConfig plain = cfg;
  bool wantAudio = opts.AudioRate != 0;
  if (wantAudio) {
    cfg.EnableRX = true;
    cfg.RXCodec = CodecLPCM1ch16;
    cfg.SampleRate = opts.AudioRate;
    if (opts.TX) {
      cfg.EnableTX = true;
      cfg.TXCodec = CodecLPCM1ch16;
    }
  }
  Log("stream request: rx={} tx={} rxCodec=0x{:02x} txCodec=0x{:02x} rate={}", cfg.EnableRX,
      cfg.EnableTX, cfg.RXCodec, cfg.TXCodec, cfg.SampleRate);

  auto ports = control->RequestStreams(cfg, timeout);
  if (!ports && wantAudio && !stop.stop_requested()) {
    Trace("stream request with audio failed ({}), retrying without it", ports.error().message());
    wantAudio = false;
    ports = control->RequestStreams(plain, timeout);
  }
  if (!ports) {
    control->Logout();
    return Fail(outcome(ports.error()));
  }

  // CI-V stream.
  auto civSock = DialControl(host, ports->CIV, clock);
  if (!civSock) {
    control->Logout();
    return Fail(outcome(Wrapf(civSock.error(), "icom: open CI-V stream")));
  }
  auto civ = std::make_unique<Session>(std::move(civSock->conn), civSock->LocalSID, env.timings);
  civ->conn().InterruptOn(stop);
  civ->conn().SetReadDeadline(clock.SteadyNow() + timeout);
  if (auto hs = civ->Handshake(timeout); !hs) {
    civ->Disconnect();
    civ.reset();
    control->Logout();
    return Fail(outcome(Wrapf(hs.error(), "icom: CI-V stream handshake")));
  }

  std::shared_ptr<LANTransport> link(
      new LANTransport(std::string(host), radio, *ports, std::move(control), std::move(civ), env));

  // Audio stream: a radio that cannot give audio still gives a working control link.
  if (wantAudio && ports->Audio != 0 && !stop.stop_requested()) {
    auto audioSock = DialControl(host, ports->Audio, clock);
    if (!audioSock) {
      link->civ_->Disconnect();
      link->civ_.reset();
      link->control_->Logout();
      link->control_.reset();
      return Fail(outcome(Wrapf(audioSock.error(), "icom: open audio stream")));
    }
    auto audio =
        std::make_unique<Session>(std::move(audioSock->conn), audioSock->LocalSID, env.timings);
    audio->conn().InterruptOn(stop);
    audio->conn().SetReadDeadline(clock.SteadyNow() + timeout);
    if (auto hs = audio->Handshake(timeout); !hs) {
      Trace("audio stream handshake failed, continuing without audio: {}", hs.error().message());
    } else {
      audio->conn().ClearReadDeadline();
      link->audio_ = std::move(audio);
      link->audio_rate_ = static_cast<int>(opts.AudioRate);
      link->audio_ch_ = std::make_shared<AudioQueue>(64);
    }
  }
  link->tx_ = std::make_unique<TXAudioBuffer>(link->audio_rate_, clock);
  link->rx_rate_ = std::make_unique<RXRateMeter>(link->audio_rate_, clock);

  link->control_->conn().ClearReadDeadline();
  link->civ_->conn().ClearReadDeadline();

  auto alive = [raw = link.get()] { raw->markAlive(); };
  link->control_->SetOnAlive(alive);
  link->civ_->SetOnAlive(alive);
  if (link->audio_) link->audio_->SetOnAlive(alive);

  // The link answers to its own cancellation from here; a stop that comes later reaches it
  // through its owner's Close.
  link->control_->conn().InterruptOn({});
  link->civ_->conn().InterruptOn({});
  if (link->audio_) link->audio_->conn().InterruptOn({});
  if (stop.stop_requested()) {
    // Complete, but no longer wanted: Close stops the flow, logs out and disconnects.
    link->Close().IgnoreError();  // it always succeeds
    return Fail(ErrDialStopped);
  }

  if (auto open = link->sendCIVOpen(true); !open) {
    link->civ_->Disconnect();
    link->civ_.reset();
    link->audio_.reset();
    link->control_->Logout();
    link->control_.reset();
    return std::unexpected(open.error());
  }

  link->start(opts.TX && link->audio_ != nullptr);
  return link;
}

Result<std::shared_ptr<transport::Transport>> OpenLAN(const LANConfig& cfg, const Env& env,
                                                      std::stop_token stop) {
  if (cfg.AudioRate < 0) {
    return Fail(Errorf("icom: audio rate {} Hz is not valid; use 0 for no audio", cfg.AudioRate));
  }
  LANOptions opts;
  opts.AudioRate = static_cast<uint32_t>(cfg.AudioRate);
  opts.TX = cfg.TXAudio && cfg.AllowTX;
  opts.Timeout = cfg.Timeout;
  QM_ASSIGN_OR_RETURN(auto link,
                      DialLANWith(cfg.Host, cfg.User, cfg.Pass, kClientName, opts, env, stop));
  return std::shared_ptr<transport::Transport>(std::move(link));
}

// ---------------------------------------------------------------------------------------
// The link

LANTransport::LANTransport(std::string host, const RadioCap& cap, const StreamPorts& ports,
                           std::unique_ptr<Session> control, std::unique_ptr<Session> civ,
                           const Env& env)
    : clock_(env.Clk()),
      timings_(env.timings),
      host_(std::move(host)),
      radio_(cap.Name),
      civ_addr_(cap.CIVAddr),
      control_(std::move(control)),
      civ_(std::move(civ)),
      last_civ_(Ticks(clock_.SteadyNow())),
      last_rx_(Ticks(clock_.SteadyNow())) {
  report_.Name = cap.Name;
  report_.CIVAddr = cap.CIVAddr;
  report_.CommonCap = cap.CommonCap;
  report_.UsesMAC = cap.UsesMAC;
  report_.RXSampleBits = cap.RXSample;
  report_.TXSampleBits = cap.TXSample;
  report_.AdvertisedCIV = ports.CIV;
  report_.AdvertisedAudio = ports.Audio;
  report_.RawCapabilities = text::HexSpaced(cap.Raw);
}

LANTransport::~LANTransport() {
  // A link that was never closed still logs out, so the radio does not keep the session.
  if (control_) Close().IgnoreError();  // always succeeds
}

std::string LANTransport::Describe() const { return fmt::format("LAN {} ({})", host_, radio_); }

std::optional<Error> LANTransport::Failure() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

void LANTransport::fail(Error e) {
  {
    std::lock_guard lock(err_mu_);
    if (!err_) err_ = std::move(e);
  }
  cancel_.request_stop();
}

void LANTransport::markAlive() { last_rx_.store(Ticks(clock_.SteadyNow())); }

uint16_t LANTransport::nextCIVInnerSeq() {
  std::lock_guard lock(inner_mu_);
  return civ_inner_seq_++;
}

Status LANTransport::sendCIVOpen(bool open) {
  uint16_t inner = nextCIVInnerSeq();
  return civ_->SendTracked(open ? "civ-open" : "civ-close",
                           OpenClose(0, civ_->LocalSID(), civ_->RemoteSID(), inner, open));
}

void LANTransport::spawn(void (LANTransport::*task)()) {
  tasks_.emplace_back([this, task] { (this->*task)(); });
}

void LANTransport::start(bool txOn) {
  // Cancellation wakes every reader without closing a socket under it.
  on_cancel_.emplace(cancel_.get_token(), std::function<void()>([this] {
                       control_->conn().Interrupt();
                       civ_->conn().Interrupt();
                       if (audio_) audio_->conn().Interrupt();
                     }));
  spawn(&LANTransport::readControl);
  spawn(&LANTransport::readCIV);
  spawn(&LANTransport::keepaliveControl);
  spawn(&LANTransport::keepaliveCIV);
  spawn(&LANTransport::watchLiveness);
  if (audio_) {
    spawn(&LANTransport::readAudio);
    spawn(&LANTransport::keepaliveAudio);
    if (txOn) {
      tx_enabled_ = true;
      spawn(&LANTransport::txPump);
    }
  }
}

Status LANTransport::Close() {
  if (closed_.exchange(true)) return Ok();
  // Whatever state the link is in: a radio left transmitting is the worst way to leave it.
  Status unkeyed = Ok();
  Bytes unkey;
  {
    std::lock_guard lock(ptt_mu_);
    if (keyed_) unkey = unkey_frame_;
  }
  if (!unkey.empty()) {
    Trace("closing: unkeying the radio first");
    unkeyed = sendCIVFrame(unkey);
    // Twice, as every unkey: a radio that missed one must not stay on the air.
    Status again = sendCIVFrame(unkey);
    if (unkeyed || again) {
      unkeyed = Ok();
      std::lock_guard lock(ptt_mu_);
      keyed_ = false;
    } else {
      unkeyed = Fail(Error::Wrap(transport::ErrUnkeyFailed,
                                 "icom: could not unkey the radio while closing", unkeyed.error()));
      Log("{}", unkeyed.error().message());
    }
  }
  Trace("closing: stopping CI-V flow, logging out, disconnecting");
  sendCIVOpen(false).IgnoreError();  // send errors while closing change nothing
  control_->Deauth();
  clock_.SleepFor(timings_.LogoutPause);
  civ_->Disconnect();
  if (audio_) audio_->Disconnect();
  control_->Disconnect();
  clock_.SleepFor(timings_.CloseSettle);
  cancel_.request_stop();
  // The readers have been woken; the sockets close once every task has left them.
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  civ_->conn().Close();
  if (audio_) audio_->conn().Close();
  control_->conn().Close();
  Trace("closed");
  return unkeyed;
}

// ---------------------------------------------------------------------------------------
// Byte stream

Result<size_t> LANTransport::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  if (leftover_pos_ >= leftover_.size()) {
    std::optional<Bytes> block;
    if (!cancelled()) block = rx_.Recv(cancel_.get_token());
    if (!block || cancelled()) {
      if (auto e = Failure()) return std::unexpected(*e);
      return Fail(ErrEndOfStream);
    }
    leftover_ = std::move(*block);
    leftover_pos_ = 0;
  }
  size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
  std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftover_pos_), n, buf.begin());
  leftover_pos_ += n;
  return n;
}

namespace {

// The transmit on (true) or off (false) of a written CI-V frame, or nothing for any other.
std::optional<bool> PTTOf(std::span<const uint8_t> f) {
  if (f.size() != 8 || f[0] != 0xFE || f[1] != 0xFE || f[4] != 0x1C || f[5] != 0x00 ||
      f[7] != 0xFD) {
    return std::nullopt;
  }
  return f[6] != 0;
}

}  // namespace

Status LANTransport::sendCIVFrame(std::span<const uint8_t> data) {
  uint16_t inner = nextCIVInnerSeq();
  return civ_->SendTracked("civ", CIVData(0, civ_->LocalSID(), civ_->RemoteSID(), inner, data));
}

Result<size_t> LANTransport::Write(std::span<const uint8_t> data) {
  const std::optional<bool> ptt = PTTOf(data);
  if (closed_.load() || (cancelled() && ptt != false)) {
    if (auto e = Failure()) return std::unexpected(*e);
    return Fail(ErrClosedPipe);
  }
  if (ptt == true) {
    // Noted before it goes out, so a close that races this write still unkeys.
    Bytes off(data.begin(), data.end());
    off[6] = 0x00;
    std::lock_guard lock(ptt_mu_);
    keyed_ = true;
    unkey_frame_ = std::move(off);
  }
  QM_RETURN_IF_ERROR(sendCIVFrame(data));
  if (ptt == false) {
    std::lock_guard lock(ptt_mu_);
    keyed_ = false;
  }
  return data.size();
}

// ---------------------------------------------------------------------------------------
// Readers

void LANTransport::readControl() {
  for (;;) {
    auto pkt = control_->Receive();
    if (!pkt) {
      if (!cancelled()) fail(Wrapf(pkt.error(), "icom: control stream"));
      return;
    }
    markAlive();
    if (pkt->size() == SizeToken && (*pkt)[21] == AuthRenew) {
      last_renew_ok_.store(Ticks(clock_.SteadyNow()));
    } else if (pkt->size() == SizeStatus) {
      if (auto st = ParseStatus(*pkt); !st) {
        fail(st.error());
        return;
      }
    }
  }
}

void LANTransport::readCIV() {
  for (;;) {
    auto pkt = civ_->Receive();
    if (!pkt) {
      if (!cancelled()) fail(Wrapf(pkt.error(), "icom: CI-V stream"));
      return;
    }
    auto frame = CIVFrameOf(*pkt);
    if (!frame) continue;
    markAlive();
    last_civ_.store(Ticks(clock_.SteadyNow()));
    rx_.TrySend(Bytes(frame->begin(), frame->end()));
  }
}

void LANTransport::readAudio() {
  for (;;) {
    auto pkt = audio_->Receive();
    if (!pkt) {
      if (!cancelled()) Trace("audio stream ended: {}", pkt.error().message());
      break;
    }
    auto samples = RXAudioOf(*pkt);
    if (!samples) continue;
    markAlive();
    if (!rx_logged_.exchange(true)) {
      Log("first received audio packet: {} bytes total, {} samples, header {}", pkt->size(),
          samples->size(), HexHead(*pkt));
    }
    rx_rate_->Measure(samples->size());
    AudioFrame frame;
    frame.seq = LE16(&(*pkt)[6]);
    frame.rate = audio_rate_;
    frame.samples = std::move(*samples);
    audio_ch_->TrySend(std::move(frame));
  }
  audio_ch_->Close();
}

// ---------------------------------------------------------------------------------------
// Keepalives and liveness

void LANTransport::keepaliveControl() { keepalive(*control_, true, false); }
void LANTransport::keepaliveCIV() { keepalive(*civ_, false, true); }
void LANTransport::keepaliveAudio() { keepalive(*audio_, false, false); }

void LANTransport::keepalive(Session& s, bool isControl, bool isCIV) {
  struct Timer {
    Duration period;
    SteadyTime next;
  };
  enum { kIdle, kPing, kRenew, kCIVCheck, kCount };
  SteadyTime now = clock_.SteadyNow();
  Timer timers[kCount] = {
      {timings_.IdleEvery, now + timings_.IdleEvery},
      {timings_.PingEvery, now + timings_.PingEvery},
      {timings_.RenewEvery, now + timings_.RenewEvery},
      {timings_.CIVCheckEvery, now + timings_.CIVCheckEvery},
  };
  bool active[kCount] = {true, true, isControl, isCIV};
  uint16_t pingSeq = 0;
  std::stop_token stop = cancel_.get_token();

  for (;;) {
    SteadyTime wake = SteadyTime::max();
    for (int i = 0; i < kCount; ++i) {
      if (active[i]) wake = std::min(wake, timers[i].next);
    }
    if (!clock_.SleepUntil(wake, stop)) return;
    now = clock_.SteadyNow();
    for (int i = 0; i < kCount; ++i) {
      if (!active[i] || timers[i].next > now) continue;
      // At most one tick is taken however late the task woke.
      timers[i].next += timers[i].period;
      if (timers[i].next <= now) timers[i].next = now + timers[i].period;
      switch (i) {
        case kIdle:
          if (s.QuietFor(timings_.IdleEvery)) {
            // A keepalive lost on the way is followed by the next; the liveness watch judges.
            s.SendTracked("idle", Control(TypeIdle, 0, s.LocalSID(), s.RemoteSID())).IgnoreError();
          }
          break;
        case kPing:
          ++pingSeq;
          // A ping lost on the way is followed by the next one half a second later.
          s.SendUntracked("ping", PingRequest(pingSeq, s.LocalSID(), s.RemoteSID())).IgnoreError();
          break;
        case kRenew:
          // A renewal lost on the way is sent again at the next tick, which comes well before
          // the token runs out; a stream that cannot send at all is caught by the liveness
          // watch.
          s.SendTracked("token-renew",
                        BuildAuthPacket(0, s.LocalSID(), s.RemoteSID(), s.NextInnerSeq(),
                                        s.CurrentAuthID(), AuthRenew))
              .IgnoreError();
          break;
        case kCIVCheck: {
          Duration silent = now - FromTicks(last_civ_.load());
          if (silent > timings_.CIVGiveUpAfter) {
            fail(Errorf(
                "icom: CI-V stream silent for {} despite restarts; dropping the link to redial",
                text::FormatDuration(RoundTo(silent, 1s))));
            return;
          }
          if (silent > timings_.CIVRestartAfter) {
            Log("no CI-V data for {}, restarting the stream",
                text::FormatDuration(RoundTo(silent, 1ms)));
            sendCIVOpen(true).IgnoreError();  // tried again at the next check
          }
          break;
        }
      }
    }
  }
}

void LANTransport::watchLiveness() {
  last_renew_ok_.store(Ticks(clock_.SteadyNow()));
  Ticker ticker(clock_, timings_.LivenessEvery);
  std::stop_token stop = cancel_.get_token();
  while (ticker.Wait(stop)) {
    SteadyTime now = clock_.SteadyNow();
    Duration silent = now - FromTicks(last_rx_.load());
    if (silent > timings_.SilentAfter) {
      fail(Errorf("icom: radio silent for {}", text::FormatDuration(RoundTo(silent, 1s))));
      return;
    }
    Duration sinceRenew = now - FromTicks(last_renew_ok_.load());
    if (sinceRenew > timings_.RenewExpiry) {
      fail(Errorf(
          "icom: no token renewal confirmed for {}; reconnecting before the radio expires the "
          "session",
          text::FormatDuration(RoundTo(sinceRenew, 1s))));
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Transmit audio

Status LANTransport::SendAudio(std::span<const uint8_t> pcm) {
  if (cancelled()) {
    // Audio handed to a link whose pump has stopped would vanish without a word.
    if (auto e = Failure()) return std::unexpected(*e);
    return Fail(ErrClosedPipe);
  }
  if (!audio_ || !tx_enabled_ || pcm.empty()) return Ok();
  tx_->Append(pcm);
  return Ok();
}

int LANTransport::TXAudioBufferedMs() const { return tx_ ? tx_->BufferedMs() : 0; }
void LANTransport::ExpectTXTail() {
  if (tx_) tx_->ExpectTail();
}
void LANTransport::SetTXGain(double factor) {
  if (tx_) tx_->SetGain(factor);
}
void LANTransport::FlushTXAudio() {
  if (tx_) tx_->Flush();
}

std::map<std::string, int64_t> LANTransport::TXAudioStats() const {
  std::map<std::string, int64_t> out = tx_ ? tx_->Stats() : std::map<std::string, int64_t>{};
  if (audio_) out["audioResends"] = audio_->ResendCount();
  out["civResends"] = civ_->ResendCount();
  out["controlResends"] = control_->ResendCount();
  return out;
}

Status LANTransport::sendAudioFrame(ByteView frame) {
  for (size_t off = 0; off < frame.size(); off += kTXAudioPiece) {
    ByteView piece = frame.subspan(off, std::min(kTXAudioPiece, frame.size() - off));
    uint16_t seq = tx_->NextAudioSeq();
    Bytes pkt = AudioTX(0, audio_->LocalSID(), audio_->RemoteSID(), seq, piece);
    if (tx_->TakeFirstLog()) {
      Log("transmit audio stream started: {} byte frames, first packet {} bytes, header {}",
          frame.size(), piece.size(), HexHead(pkt));
    }
    QM_RETURN_IF_ERROR(audio_->SendTracked("tx-audio", std::move(pkt)));
  }
  return Ok();
}

void LANTransport::txPump() {
  const size_t samplesPerFrame = tx_->FrameBytes() / 2;
  std::vector<Bytes> frames;
  std::stop_token stop = cancel_.get_token();
  SteadyTime next = clock_.SteadyNow();
  tx_->StartPriming();

  while (!stop.stop_requested()) {
    double rate = rx_rate_->RadioRate();
    Duration period = rate > 0 ? Duration(static_cast<int64_t>(std::llround(
                                     static_cast<double>(samplesPerFrame) * 1e9 / rate)))
                               : Duration(20ms);
    bool ready = tx_->Ready();
    SteadyTime now = clock_.SteadyNow();
    if (next > now) {
      if (ready) {
        if (next - now > kSpinBefore) clock_.SleepUntil(next - kSpinBefore, stop);
        while (!stop.stop_requested() && clock_.SteadyNow() < next) std::this_thread::yield();
      } else {
        clock_.SleepUntil(next, stop);
      }
      if (stop.stop_requested()) return;
    }
    now = clock_.SteadyNow();
    if (now - next > kMaxLateness) next = now;
    for (int i = 0; i < kMaxFramesPerWake && next <= clock_.SteadyNow(); ++i) {
      size_t n = tx_->NextStep(frames);
      for (size_t f = 0; f < n; ++f) {
        auto sent = sendAudioFrame(frames[f]);
        if (sent) continue;
        // A port-unreachable report left over from an earlier datagram says nothing about
        // the radio now; the liveness watch decides whether the link is gone.
        if (Is(sent.error(), ErrConnRefused)) {
          Trace("transmit audio: ignoring transient socket error: {}", sent.error().message());
          break;
        }
        // Transmit audio cannot go on: the link fails, so the session sees it, unkeys and
        // redials, rather than the radio transmitting silence for the rest of the link.
        if (!cancelled()) {
          Log("transmit audio failed: {}", sent.error().message());
          fail(Wrapf(sent.error(), "icom: transmit audio"));
        }
        return;
      }
      next += period;
    }
  }
}

}  // namespace qm::icom
