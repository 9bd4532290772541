/*
 * Simulates a CI-V transceiver in software. Write cuts incoming bytes into frames, and handle
 * filters them by address and dialect. answer then changes the radio state under mu_ and queues
 * replies and broadcasts on out_, which Read hands back in pieces of any size. Two background
 * tasks, started by NewMockWith after construction, share that queue and state: one turns each
 * sweep tick into eleven scope frames while the scope data output is on, and the other builds 20
 * ms receive-audio blocks of tone, noise and played samples. Close stops both through done_, joins
 * them and closes out_; after that, reads end and writes fail.
 */
#include "transport/mock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/task.h"
#include "civ/bcd.h"

namespace qm::transport {
namespace {

constexpr uint8_t kDefaultAddr = 0xB6;
constexpr uint8_t kIC706Addr = 0x58;
constexpr int kDefaultSweepRate = 15;
constexpr uint64_t kDefaultSpanHz = 25000;
constexpr size_t kAudioQueue = 32;
// Scope bins per sweep. Ten data frames of up to 50 bins carry them, and the last frame holds the
// remaining 25.
constexpr int kBins = 475;
// Bin values are clamped to this before the cast to a byte, so a strong station cannot wrap past
// 255.
constexpr double kScopeCeiling = 160;

// The verdict of ic706Refuses; the values match the 0/1/2 contract declared for it.
enum Refusal { kAnswer = 0, kNak = 1, kSilent = 2 };

// Joins byte vectors in order, for payloads such as a sub-command byte followed by its BCD value.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint8_t OnOff(bool on) { return on ? 0x01 : 0x00; }

}  // namespace

// Start runs only after the constructor has drawn the stations from the shared generator, so the
// task threads never draw before them.
std::unique_ptr<Mock> NewMockWith(const MockConfig& cfg, Clock& clock) {
  std::unique_ptr<Mock> m(new Mock(cfg, clock));
  m->Start();
  return m;
}

// Defaults are applied here: a SweepRate below 1 becomes 15, and a SpanHz of 0 becomes 25000. A
// zero Addr becomes 0x58 for the ic706 dialect or 0xB6 otherwise; a nonzero Addr wins whatever the
// dialect.
Mock::Mock(const MockConfig& cfg, Clock& clock)
    : clock_(clock),
      sweep_rate_(cfg.SweepRate < 1 ? kDefaultSweepRate : cfg.SweepRate),
      span_hz_(cfg.SpanHz == 0 ? kDefaultSpanHz : cfg.SpanHz),
      addr_(cfg.Addr != 0 ? cfg.Addr : (cfg.Dialect == "ic706" ? kIC706Addr : kDefaultAddr)),
      dialect_(cfg.Dialect),
      audio_rate_(cfg.AudioRate),
      repeat_(cfg.Repeat),
      repeat_every_(cfg.RepeatEvery),
      repeat_delay_(cfg.RepeatDelay) {
  // Starting levels and function switches, read back by commands 14 and 16. A sub-command not
  // listed here reads as 0, because operator[] inserts it.
  levels_ = {{0x01, 128}, {0x02, 255}, {0x03, 0},   {0x07, 128}, {0x08, 128},
             {0x09, 128}, {0x0A, 255}, {0x0B, 128}, {0x0C, 128}};
  funcs_ = {{0x02, 1}, {0x12, 2}};
  // The stations draw first, so every run shows the same band.
  for (uint64_t f = 14000000; f < 14350000; f += 7000) {
    // Three draws per station from a fixed seed give 50 stations from 14,000,000 Hz in 7 kHz
    // steps. Each is offset 0 to 2999 Hz into its slot, with an amplitude of 45 to 124 and a width
    // of 250 to 1149 Hz.
    uint64_t a = next(), b = next(), c = next();
    stations_.push_back(SimStation{f + a % 3000, static_cast<double>(b % 80 + 45),
                                   static_cast<double>(c % 900 + 250)});
  }
  // Without an audio rate no queue exists, so AudioFrames gives nullptr and Start launches no
  // audio task.
  if (audio_rate_ > 0) audio_ = std::make_shared<AudioQueue>(kAudioQueue);
}

void Mock::Start() {
  // The tickers count from now, not from whenever their tasks first run: a task that starts
  // late must not shift the radio's blocks past a step of fake time already taken.
  if (audio_) {
    // A 20 ms period, one audio block per tick.
    Ticker audio(clock_, std::chrono::milliseconds(20));
    // Both tasks ignore their jthread's own token and watch done_, so the single request_stop in
    // Close ends both.
    audio_task_ = std::jthread(
        [this, audio](std::stop_token) mutable { runAudio(done_.get_token(), audio); });
  }
  // Above a billion sweeps a second the period would round to nothing; keep it at 1 ns.
  Ticker sweep(clock_,
               std::chrono::nanoseconds(std::max<int64_t>(1'000'000'000LL / sweep_rate_, 1)));
  // The period is 1e9 / rate in whole ns. A rate of 15 gives 66,666,666 ns and 30 gives 33,333,333
  // ns; int max divides to 0, which is kept at 1 ns.
  sweep_task_ =
      std::jthread([this, sweep](std::stop_token) mutable { run(done_.get_token(), sweep); });
}

Mock::~Mock() { Close().IgnoreError(); }  // closing the simulation cannot fail

Status Mock::Close() {
  // call_once makes later calls, including the destructor's, return Ok without repeating the
  // joins.
  std::call_once(close_once_, [this] {
    // The stop is requested before joining, since both tasks loop until done_ stops them; joining
    // first would wait forever.
    done_.request_stop();
    if (sweep_task_.joinable()) sweep_task_.join();
    if (audio_task_.joinable()) audio_task_.join();
    // out_ is closed only after both tasks have ended, so neither task offers into a closed queue.
    out_.Close();
  });
  return Ok();
}

std::string Mock::Describe() const {
  return dialect_ == "ic706" ? "mock IC-706MKIIG (no hardware)" : "mock IC-7300 MK2 (no hardware)";
}

Result<size_t> Mock::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  // A block taken from out_ is one whole encoded frame. Its bytes are handed out across as many
  // reads as the caller's buffer needs, with leftover_pos_ marking how far it has been read.
  if (leftover_pos_ >= leftover_.size()) {
    // Only fetching a new block checks the stop, so bytes of a block already taken are still
    // handed out after Close.
    if (done_.stop_requested()) return Fail(Error(ErrEndOfStream));
    auto block = out_.Recv(done_.get_token());
    // Recv gives nothing once the stop is requested, which ends the stream.
    if (!block) return Fail(Error(ErrEndOfStream));
    leftover_ = std::move(*block);
    leftover_pos_ = 0;
  }
  // For example, a 16-byte frame read through a 7-byte buffer comes back as 7, 7 and 2 bytes. An
  // empty buffer returns 0 and leaves the frame in place.
  size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
  std::memcpy(buf.data(), leftover_.data() + leftover_pos_, n);
  leftover_pos_ += n;
  return n;
}

Result<size_t> Mock::Write(std::span<const uint8_t> data) {
  // Writes fail as soon as Close has requested the stop, even before its joins finish.
  if (done_.stop_requested()) return Fail(Error(ErrClosedPipe));
  std::vector<civ::Frame> frames;
  {
    std::lock_guard lock(write_mu_);
    // The scanner keeps partial frames between writes, so a frame split over several writes, even
    // byte by byte, is answered once its last byte arrives.
    frames = scanner_.Feed(data);
  }
  // Frames are handled outside write_mu_, and handle takes mu_ itself. Their replies are offered
  // before Write returns, so a read after Write finds them.
  for (const auto& f : frames) handle(f);
  return data.size();
}

// An xorshift step on 64-bit state. The lock lets the constructor, the sweep task, the audio task
// and meter reads share one sequence.
uint64_t Mock::next() {
  std::lock_guard lock(rng_mu_);
  uint64_t x = rng_;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng_ = x;
  return x;
}

void Mock::offer(std::vector<uint8_t> bytes) {
  if (done_.stop_requested()) return;
  out_.TrySend(std::move(bytes));  // a full queue loses the frame
}

void Mock::reply(uint8_t cmd, std::vector<uint8_t> data) {
  // Replies always go to the controller address, whoever sent the request; broadcast sends to the
  // broadcast address instead.
  offer(civ::Frame{civ::AddrController, addr_, cmd, std::move(data)}.Encode());
}

void Mock::broadcast(uint8_t cmd, std::vector<uint8_t> data) {
  offer(civ::Frame{civ::AddrBroadcast, addr_, cmd, std::move(data)}.Encode());
}

void Mock::handle(const civ::Frame& f) {
  // Frames for another address are dropped without a reply. Frames sent to the broadcast address
  // are answered like direct ones.
  if (f.To != addr_ && f.To != civ::AddrBroadcast) return;
  // mu_ is held through answer, so each request reads and changes the radio state as one step
  // against other writers and against the tasks' state reads.
  std::lock_guard lock(mu_);
  // Only the ic706 dialect filters; any other dialect answers every addressed frame.
  if (dialect_ == "ic706") {
    switch (ic706Refuses(f)) {
      case kNak:
        nak();
        return;
      case kSilent:
        return;
      default:
        break;
    }
  }
  answer(f);
}

// Decides by command and first payload byte. Some commands are refused outright, some only for
// certain sub-commands, and some are never answered. For example, 15 02 answers, 15 16 stays
// silent and 15 11 gets a NAK; 27 is silent whatever follows, so the ic706 scope never starts.
int Mock::ic706Refuses(const civ::Frame& f) const {
  bool has_sub = !f.Payload.empty();
  uint8_t sub = has_sub ? f.Payload[0] : 0;
  switch (f.Cmd) {
    case 0x0F:
    case 0x17:
    case 0x1A:
    case 0x1C:
    case 0x21:
    case 0x25:
    case 0x26:
      return kNak;
    case 0x14:
      return has_sub && sub == 0x0D ? kSilent : kNak;
    case 0x15:
      if (has_sub && sub == 0x02) return kAnswer;
      return has_sub && sub == 0x16 ? kSilent : kNak;
    case 0x16:
      if (!has_sub) return kNak;
      switch (sub) {
        case 0x02:
        case 0x12:
        case 0x22:
        case 0x44:
        case 0x46:
          return kAnswer;
        case 0x47:
        case 0x48:
        case 0x4F:
          return kSilent;
        default:
          return kNak;
      }
    case 0x27:
      return kSilent;
    default:
      return kAnswer;
  }
}

// Meter 02 reads 40 to 99 at random, the transmit-dependent meters read their low value unless
// keyed, and unknown meters read 0. For example, with transmit_ off, meter 16 gives 10, encoded as
// 00 10.
uint16_t Mock::meterValue(uint8_t meter) {
  switch (meter) {
    case 0x02:
      return static_cast<uint16_t>(40 + next() % 60);
    case 0x11:
      return transmit_ ? 200 : 0;
    case 0x12:
      return transmit_ ? 30 : 0;
    case 0x13:
    case 0x14:
      return transmit_ ? 50 : 0;
    case 0x15:
      return 200;
    case 0x16:
      return transmit_ ? 100 : 10;
    default:
      return 0;
  }
}

void Mock::answer(const civ::Frame& f) {
  const auto& p = f.Payload;
  const size_t n = p.size();
  switch (f.Cmd) {
    case 0x03:
      // The frequency goes out as five BCD bytes, lowest digits first: 14,074,000 Hz becomes 00 40
      // 07 14 00.
      reply(0x03, civ::EncodeFreqBCD(hz_, 5));
      return;
    case 0x04:
      reply(0x04, {mode_, filter_});
      return;
    case 0x05: {
      // A set without digits would tune to 0 Hz; a radio refuses it.
      auto hz = n == 0 ? Result<uint64_t>(Fail("empty frequency")) : civ::DecodeFreqBCD(p);
      // An invalid BCD digit, such as a nibble of A, also ends in a NAK and leaves hz_ unchanged.
      if (!hz) return nak();
      hz_ = *hz;
      // The ACK is queued before the broadcast, so the requester sees its answer first.
      ack();
      broadcast(0x00, civ::EncodeFreqBCD(hz_, 5));
      return;
    }
    case 0x06:
      if (n == 0) return nak();
      mode_ = p[0];
      // A one-byte set keeps the previous filter.
      if (n >= 2) filter_ = p[1];
      ack();
      broadcast(0x01, {mode_, filter_});
      return;
    case 0x07:
      if (n == 0) return nak();
      // A0 copies the main frequency and mode into the second VFO and B0 swaps them. Any other
      // sub-command is acknowledged and changes nothing.
      if (p[0] == 0xA0) {
        sub_hz_ = hz_;
        sub_mode_ = mode_;
      } else if (p[0] == 0xB0) {
        std::swap(hz_, sub_hz_);
        std::swap(mode_, sub_mode_);
      }
      return ack();
    case 0x0F:
      // An empty payload reads the switch; any byte sets it, with nonzero meaning on.
      if (n == 0) return reply(0x0F, {OnOff(split_)});
      split_ = p[0] != 0;
      return ack();
    case 0x11:
      if (n == 0) return reply(0x11, {atten_});
      atten_ = p[0];
      return ack();
    case 0x14: {
      if (n == 0) return nak();
      // A payload of up to two bytes is a read, and its second byte is ignored; a set needs the
      // sub-command and two BCD bytes. For example, level 01 at 128 reads back as 01 01 28, and an
      // unknown sub-command reads 0 and is added to the map.
      if (n <= 2) return reply(0x14, Concat({{p[0]}, civ::EncodeBCD(levels_[p[0]], 2)}));
      auto v = civ::DecodeBCD(std::span(p).subspan(1, 2));
      if (!v) return nak();
      levels_[p[0]] = static_cast<uint16_t>(*v);
      return ack();
    }
    case 0x15:
      if (n == 0) return nak();
      return reply(0x15, Concat({{p[0]}, civ::EncodeBCD(meterValue(p[0]), 2)}));
    case 0x16:
      if (n == 0) return nak();
      // One byte reads the function; a second byte is stored as given.
      if (n == 1) return reply(0x16, {p[0], funcs_[p[0]]});
      funcs_[p[0]] = p[1];
      return ack();
    case 0x1A:
      if (n == 0) return nak();
      if (p[0] == 0x03) {
        // filter_width_ is one BCD byte, so 31 is sent as 0x31. A set byte that is not valid BCD,
        // such as 2A, is refused.
        if (n == 1) return reply(0x1A, Concat({{0x03}, civ::EncodeBCD(filter_width_, 1)}));
        auto v = civ::DecodeBCDByte(p[1]);
        if (!v) return nak();
        filter_width_ = *v;
        return ack();
      }
      if (p[0] == 0x06) {
        // Fewer than three bytes reads the data mode, reported with a trailing 01. A set needs
        // three bytes, though only the second is used.
        if (n < 3) return reply(0x1A, {0x06, OnOff(data_mode_), 0x01});
        data_mode_ = p[1] != 0;
        return ack();
      }
      return nak();
    case 0x1C:
      // Only sub-command 00 is served; a missing one or any other gets a NAK.
      if (n == 0 || p[0] != 0x00) return nak();
      if (n == 1) return reply(0x1C, {0x00, OnOff(transmit_)});
      transmit_ = p[1] != 0;
      return ack();
    case 0x21:
      if (n == 0) return nak();
      if (p[0] == 0x00) {
        // Fewer than four bytes reads the offset: its magnitude as two BCD bytes, then 01 if it is
        // negative. For example, an offset of -150 Hz reads as 00 50 01 01.
        if (n < 4) {
          uint64_t size = static_cast<uint64_t>(rit_offset_ < 0 ? -rit_offset_ : rit_offset_);
          return reply(0x21,
                       Concat({{0x00}, civ::EncodeFreqBCD(size, 2), {OnOff(rit_offset_ < 0)}}));
        }
        auto off = civ::DecodeRITOffset(p);
        if (!off) return nak();
        rit_offset_ = *off;
        return ack();
      }
      if (p[0] == 0x01 || p[0] == 0x02) {
        // sw refers to the RIT or the XIT switch, so the read and the set below share one path.
        bool& sw = p[0] == 0x01 ? rit_ : xit_;
        if (n == 1) return reply(0x21, {p[0], OnOff(sw)});
        sw = p[1] != 0;
        return ack();
      }
      return nak();
    case 0x25: {
      // Selector 00 is the selected (main) VFO, as other station software uses it; every
      // other selector is the unselected one.
      bool main = n >= 1 && p[0] == 0x00;
      uint64_t& vfo = main ? hz_ : sub_hz_;
      // Fewer than six bytes is a read. An empty payload selects the second VFO and is answered
      // with selector 01.
      if (n < 6) {
        return reply(
            0x25, Concat({{static_cast<uint8_t>(main ? 0x00 : 0x01)}, civ::EncodeFreqBCD(vfo, 5)}));
      }
      // The five BCD bytes after the selector; a bad digit gives a NAK and leaves the VFO as it
      // was.
      auto hz = civ::DecodeFreqBCD(std::span(p).subspan(1, 5));
      if (!hz) return nak();
      vfo = *hz;
      ack();
      // The operating frequency changed: a real radio tells every controller on the bus, as
      // it does for 05, or a session never learns of a change another program made.
      if (main) broadcast(0x00, civ::EncodeFreqBCD(hz_, 5));
      return;
    }
    case 0x26: {
      // As for 25, only selector 00 is the main VFO.
      bool main = n >= 1 && p[0] == 0x00;
      if (n >= 2) {
        // Selector, mode, then optional data-mode flag and filter.
        if (!main) {
          // Only the mode is kept for the second VFO; any data-mode and filter bytes are ignored.
          sub_mode_ = p[1];
          return ack();
        }
        mode_ = p[1];
        if (n >= 3) data_mode_ = p[2] != 0;
        if (n >= 4) filter_ = p[3];
        ack();
        // The operating mode changed: broadcast it as for 06.
        broadcast(0x01, {mode_, filter_});
        return;
      }
      if (main) return reply(0x26, {0x00, mode_, OnOff(data_mode_), filter_});
      // The second VFO always reports data mode off and filter 1.
      return reply(0x26, {0x01, sub_mode_, 0x00, 0x01});
    }
    case 0x27:
      // Both sub-commands need a value byte. The scope state is only stored, and run looks at
      // scope_output_ alone.
      if (n < 2) return nak();
      if (p[0] == 0x10) {
        scope_on_ = p[1] != 0;
        return ack();
      }
      if (p[0] == 0x11) {
        scope_output_ = p[1] != 0;
        return ack();
      }
      return nak();
    default:
      return nak();
  }
}

std::vector<std::vector<uint8_t>> Mock::sweepPayloads() {
  uint64_t centre;
  {
    std::lock_guard lock(mu_);
    // Only the centre is read under mu_; the bins are computed without holding it.
    centre = hz_;
  }
  // The low edge stops at 0 Hz when the span exceeds the centre. For example, centre 14,074,000
  // and span 25,000 give 14,049,000 to 14,099,000 Hz, about 105.5 Hz between bins.
  uint64_t low = span_hz_ < centre ? centre - span_hz_ : 0;
  uint64_t high = centre + span_hz_;
  std::vector<uint8_t> bins(kBins);
  for (int i = 0; i < kBins; ++i) {
    uint64_t r = next();
    double freq = static_cast<double>(low) +
                  static_cast<double>(i) * static_cast<double>(high - low) / (kBins - 1);
    // A noise floor of 16 to 22.
    double value = static_cast<double>(r % 7 + 16);
    for (const auto& st : stations_) {
      double d = (freq - static_cast<double>(st.Hz)) / st.Width;
      // Each station adds a Gaussian bump of height Amp. Beyond four widths its share is
      // negligible, so it is skipped.
      if (d > -4 && d < 4) value += st.Amp * std::exp(-d * d);
    }
    bins[i] = static_cast<uint8_t>(std::min(value, kScopeCeiling));
  }
  std::vector<std::vector<uint8_t>> payloads;
  // Frame 1 carries the header, the centre and the span as five BCD bytes each, and a final 00: 16
  // bytes in all.
  payloads.push_back(Concat({{0x00, 0x00, 0x01, 0x11, 0x00},
                             civ::EncodeFreqBCD(centre, 5),
                             civ::EncodeFreqBCD(span_hz_, 5),
                             {0x00}}));
  // Frames 2 to 11 carry up to 50 bins each, with the sequence number as one BCD byte (11 is
  // 0x11). Frame 11 takes the last 25 of the 475 bins.
  for (int seq = 2; seq <= 11; ++seq) {
    auto seq_bcd = civ::EncodeBCD(static_cast<uint64_t>(seq), 1);
    std::vector<uint8_t> p = {0x00, 0x00, seq_bcd[0], 0x11};
    size_t from = static_cast<size_t>(seq - 2) * 50;
    size_t to = std::min<size_t>(from + 50, kBins);
    p.insert(p.end(), bins.begin() + static_cast<ptrdiff_t>(from),
             bins.begin() + static_cast<ptrdiff_t>(to));
    payloads.push_back(std::move(p));
  }
  return payloads;
}

void Mock::run(std::stop_token st, Ticker& ticker) {
  while (ticker.Wait(st)) {
    bool output;
    {
      std::lock_guard lock(mu_);
      output = scope_output_;
    }
    // Ticks with the output off are skipped without computing a sweep, so turning the output on
    // starts sweeps at the next tick.
    if (!output) continue;
    for (auto& p : sweepPayloads()) {
      offer(civ::Frame{civ::AddrController, addr_, 0x27, std::move(p)}.Encode());
    }
  }
}

void Mock::runAudio(std::stop_token st, Ticker& ticker) {
  // Samples per 20 ms block: 320 at 16,000 Hz, 160 at 8,000 Hz.
  const size_t per_block = static_cast<size_t>(audio_rate_) * 20 / 1000;
  // The phase step per sample of the 700 Hz tone.
  const double step = 2 * std::numbers::pi * 700 / audio_rate_;
  // A repeated signal needs both samples and a positive period; otherwise the period check below
  // is skipped.
  const bool repeats = !repeat_.empty() && repeat_every_ > Duration::zero();
  // The period of the repeated signal that `t` falls in; the signal plays as each one begins.
  auto period_of = [&](Time t) {
    // Floor division of the time since the shifted epoch. With a 1 s period, -0.3 s divides to 0
    // with a remainder of -0.3 s, so it belongs to period -1.
    auto since = (t - repeat_delay_).time_since_epoch();
    auto n = since / repeat_every_;
    return since % repeat_every_ < Duration::zero() ? n - 1 : n;
  };
  // The starting period is taken before the first tick, so the period already running at start
  // never plays; only a period that begins later does.
  int64_t period = repeats ? period_of(clock_.Now()) : 0;
  while (ticker.Wait(st)) {
    if (repeats) {
      // Started part-way into a period, the signal waits for the next one: a station is heard
      // from the start of its slot or not at all.
      int64_t now_period = period_of(clock_.Now());
      if (now_period != period) {
        period = now_period;
        // The signal is queued before the block is built, so the first block in the new period
        // starts with it.
        PlayAudio(repeat_);
      }
    }
    AudioFrame frame;
    frame.samples.resize(per_block);
    // play_mu_ is held for the whole block, so samples given to PlayAudio meanwhile wait and begin
    // with the next block.
    std::unique_lock play(play_mu_);
    for (auto& sample : frame.samples) {
      double s = std::sin(phase_);
      phase_ += step;
      // Wrapping keeps the phase small. The tone stays continuous across blocks because phase_
      // persists between them.
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
      uint64_t r = next();
      // Noise of -600 to 599 plus a tone of amplitude 2500, so without played samples |v| stays
      // within 3100.
      double v = static_cast<double>(static_cast<int64_t>(r % 1200) - 600) + 2500 * s;
      if (!play_.empty()) {
        v += play_.front();
        play_.pop_front();
      }
      // Clamping keeps loud played samples from wrapping the 16-bit value.
      sample = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    play.unlock();
    // Blocks are numbered from 1, and a dropped block leaves a gap in seq.
    frame.seq = ++audio_seq_;
    frame.rate = audio_rate_;
    audio_->TrySend(std::move(frame));  // a full queue loses the block
  }
  // Closing the queue when the loop ends lets audio consumers see the end. Close joins this task
  // first, so the queue is closed by the time Close returns.
  audio_->Close();
}

void Mock::PlayAudio(std::span<const int16_t> samples) {
  std::lock_guard lock(play_mu_);
  // Samples are appended after any still queued, so successive calls play one after another.
  play_.insert(play_.end(), samples.begin(), samples.end());
}

bool Mock::Transmitting() {
  std::lock_guard lock(mu_);
  return transmit_;
}

}  // namespace qm::transport
