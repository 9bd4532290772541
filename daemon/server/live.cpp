// The live channel's building blocks: command reading, binary frames, ids and the registry of
// open connections.
#include "server/live.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace qm::server {

// Reads each member in turn with json::Get. The first member that fails ends the parse with its
// error through QM_RETURN_IF_ERROR, so no partly filled command is returned.
Result<Command> ParseCommand(std::string_view text) {
  auto parsed = json::Parse(text);
  // Text that is not JSON at all returns the parser's own error, unwrapped.
  if (!parsed) return Fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return Fail("live channel: a command is a JSON object");
  Command c;
  QM_RETURN_IF_ERROR(json::Get(j, "type", c.Type));
  QM_RETURN_IF_ERROR(json::Get(j, "hz", c.Hz));
  QM_RETURN_IF_ERROR(json::Get(j, "mode", c.Mode));
  QM_RETURN_IF_ERROR(json::Get(j, "filter", c.Filter));
  QM_RETURN_IF_ERROR(json::Get(j, "on", c.On));
  QM_RETURN_IF_ERROR(json::Get(j, "name", c.Name));
  QM_RETURN_IF_ERROR(json::Get(j, "value", c.Value));
  QM_RETURN_IF_ERROR(json::Get(j, "fvalue", c.FValue));
  QM_RETURN_IF_ERROR(json::Get(j, "offset", c.Offset));
  QM_RETURN_IF_ERROR(json::Get(j, "id", c.ID));
  QM_RETURN_IF_ERROR(json::Get(j, "text", c.Text));
  QM_RETURN_IF_ERROR(json::Get(j, "call", c.Call));
  return c;
}

namespace {

// Writes the low sizeof(T) bytes of `v`, least significant first, starting at `at`. The caller
// must already have sized `out`. For example, a uint16_t 0x0102 written at 23 puts 0x02 at 23 and
// 0x01 at 24.
template <typename T>
void PutLE(std::string& out, size_t at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[at + i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i) & 0xFF);
  }
}

}  // namespace

// Layout: byte 0 kind, 1–4 sequence, 5–12 start Hz, 13–20 end Hz, 21 out-of-range flag, 22 AmpMax,
// 23–24 bin count, then one byte per bin from 25 (kSweepHeaderLen). Missing bins give a 25-byte
// frame with count 0.
std::string SweepFrameBytes(const state::SweepFrame& f) {
  static const std::vector<uint8_t> kNone;
  const std::vector<uint8_t>& bins = f.Bins ? *f.Bins : kNone;
  // The count field holds 16 bits; a longer sweep (none is) is cut rather than mislabelled.
  size_t n = std::min<size_t>(bins.size(), 0xFFFF);
  std::string out(kSweepHeaderLen + n, '\0');
  out[0] = static_cast<char>(kFrameSweep);
  PutLE<uint32_t>(out, 1, static_cast<uint32_t>(f.Seq));
  PutLE<uint64_t>(out, 5, f.StartHz);
  PutLE<uint64_t>(out, 13, f.EndHz);
  out[21] = static_cast<char>(f.OutOfRange ? 1 : 0);
  out[22] = static_cast<char>(f.AmpMax);
  PutLE<uint16_t>(out, 23, static_cast<uint16_t>(n));
  if (n > 0) std::copy_n(bins.begin(), n, out.begin() + kSweepHeaderLen);
  return out;
}

// Layout: byte 0 kind, 1–4 sequence, 5–8 rate, 9–10 sample count, then two bytes per sample from
// 11 (kAudioHeaderLen). For example, 480 samples make 11 + 960 = 971 bytes. Each sample is written
// as its 16-bit pattern.
std::string AudioFrameBytes(const AudioFrame& f, uint32_t rate) {
  size_t n = std::min<size_t>(f.samples.size(), 0xFFFF);
  std::string out(kAudioHeaderLen + 2 * n, '\0');
  out[0] = static_cast<char>(kFrameAudio);
  PutLE<uint32_t>(out, 1, f.seq);
  PutLE<uint32_t>(out, 5, rate);
  PutLE<uint16_t>(out, 9, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    PutLE<uint16_t>(out, kAudioHeaderLen + 2 * i, static_cast<uint16_t>(f.samples[i]));
  }
  return out;
}

// An empty random source falls back to the system source. Twelve bytes encode to exactly 16 base64
// characters, so no padding arises.
Result<std::string> NewHolderID(const auth::RandomSource& random) {
  std::array<uint8_t, 12> b{};
  Status st = random ? random(b) : auth::SystemRandom(b);
  if (!st) return Fail(Wrapf(st.error(), "live channel: making a connection id"));
  return Base64URL(b);
}

// Twenty bytes at two hexadecimal digits each give 40 characters, which is the size reserved.
Result<std::string> NewSpectateToken(const auth::RandomSource& random) {
  std::array<uint8_t, 20> b{};
  Status st = random ? random(b) : auth::SystemRandom(b);
  if (!st) return Fail(Wrapf(st.error(), "spectate: making a key"));
  std::string out;
  out.reserve(40);
  for (uint8_t v : b) out += fmt::format("{:02x}", v);
  return out;
}

// The duplicate check comes before the limit, so a spectator whose id is taken gets kIDTaken even
// when the spectators are full. Operators are never counted against kMaxSpectators.
LiveHub::Admit LiveHub::Add(const std::string& id, bool spectator, std::string key,
                            std::function<void()> close) {
  std::lock_guard lock(mu_);
  if (conns_.contains(id)) return Admit::kIDTaken;
  if (spectator && spectators_ >= kMaxSpectators) return Admit::kFull;
  conns_.emplace(id, Entry{spectator, std::move(key), std::move(close)});
  if (spectator) ++spectators_;
  return Admit::kOk;
}

// An unknown id does nothing, so a second Remove for the same connection cannot lower the
// spectator count twice.
void LiveHub::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.spectator) --spectators_;
  conns_.erase(it);
}

// Collects the close functions under the lock and calls them after releasing it. A close that
// calls Remove, which takes mu_, therefore cannot deadlock.
void LiveHub::Revoke(const std::string& token, bool on) {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : conns_) {
      // Operators are never closed. A spectator is closed when links are off, when the token is
      // empty, or when its key differs; with links on, only spectators holding exactly `token`
      // stay.
      if (e.spectator && (!on || token.empty() || e.key != token)) closes.push_back(e.close);
    }
  }
  for (auto& close : closes) close();
}

size_t LiveHub::Spectators() const {
  std::lock_guard lock(mu_);
  return spectators_;
}

// Caches by source pointer: the same State object returns the same shared message, and a new one
// builds a fresh message. It also records a positive audio rate for AudioMessage to use.
std::shared_ptr<const std::string> LiveHub::StateMessage(const state::Event& e) {
  if (!e.State) return nullptr;
  std::lock_guard lock(made_mu_);
  if (state_.source != e.State) {
    auto msg = std::make_shared<std::string>(R"({"type":"state","state":)");
    *msg += e.StateJSON();
    *msg += '}';
    state_ = Made{e.State, std::move(msg)};
    if (e.State->Audio.Rate > 0) audio_rate_ = static_cast<uint32_t>(e.State->Audio.Rate);
  }
  return state_.message;
}

std::shared_ptr<const std::string> LiveHub::SweepMessage(const state::Event& e) {
  if (!e.Sweep) return nullptr;
  std::lock_guard lock(made_mu_);
  if (sweep_.source != e.Sweep) {
    sweep_ = Made{e.Sweep, std::make_shared<const std::string>(SweepFrameBytes(*e.Sweep))};
  }
  return sweep_.message;
}

std::shared_ptr<const std::string> LiveHub::AudioMessage(const state::Event& e) {
  if (!e.Audio) return nullptr;
  std::lock_guard lock(made_mu_);
  if (audio_.source != e.Audio) {
    // A frame without its own rate takes the last rate recorded from a state snapshot. Until a
    // snapshot with a positive rate has been seen, that rate is 0.
    uint32_t rate = e.Audio->rate > 0 ? static_cast<uint32_t>(e.Audio->rate) : audio_rate_;
    audio_ = Made{e.Audio, std::make_shared<const std::string>(AudioFrameBytes(*e.Audio, rate))};
  }
  return audio_.message;
}

}  // namespace qm::server
