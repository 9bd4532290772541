// FT8/FT4 receiver benchmark. Run by hand, never by CI.
//
//   ft8bench [--ft4] DIR
//       Decodes every WAV file in DIR as one slot through the receive task's path (fast pass,
//       then deep pass), prints each decode as "<file> <snr> <dt> <audio Hz> ~ <message>",
//       compares with a .txt of reference decodes beside each WAV where there is one, and
//       prints the time per slot (single thread).
//   ft8bench --sweep [--ft4] [--n N] [--noise M] [--seed S] [--threads T] [--snr DB]
//       For each SNR from -24 to -14 dB (noise in 2500 Hz), synthesises N slots each holding
//       one random message, decodes them, and prints the fraction decoded; also decodes M
//       noise-only slots (N unless given) and counts what comes out of them.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/text.h"
#include "ft8/deep.h"
#include "ft8/monitor.h"
#include "testing/wav.h"

namespace ft8 = qm::ft8;

// CPU time of the calling thread, in milliseconds: the machine may be busy with other work,
// and a slot's decode runs on one thread.
double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

namespace {

struct SlotResult {
  std::vector<ft8::Decoded> fast;
  std::vector<ft8::Decoded> deep;  // only texts the fast pass did not give
  double fastMs = 0;
  double totalMs = 0;
};

// The receive task's decimation: whole multiples of 12000 Hz are averaged down to 12000.
std::vector<double> toSlotAudio(const std::vector<int16_t>& pcm, int& rate) {
  int decimate = 1;
  if (rate % 12000 == 0) {
    decimate = rate / 12000;
    rate = 12000;
  }
  std::vector<double> out;
  out.reserve(pcm.size() / decimate);
  for (size_t i = 0; i + decimate <= pcm.size(); i += decimate) {
    double sum = 0;
    for (int k = 0; k < decimate; ++k) sum += pcm[i + k];
    out.push_back(sum / decimate / 32768.0);
  }
  return out;
}

SlotResult decodeSlot(const std::vector<double>& audio, int rate, ft8::Protocol protocol) {
  SlotResult r;
  auto table = ft8::NewHashTable();
  auto hyps = ft8::APHypotheses("", "", table.get());
  double t0 = threadMs();
  ft8::MonitorConfig cfg;
  cfg.SampleRate = rate;
  cfg.Protocol = protocol;
  auto mon = ft8::NewMonitor(cfg);
  if (!mon) {
    fmt::print(stderr, "{}\n", mon.error().message());
    return r;
  }
  (*mon)->Feed(audio);
  r.fast = (*mon)->DecodeAll(table.get(), hyps);
  double t1 = threadMs();
  std::set<std::string> seen;
  for (const auto& d : r.fast) seen.insert(d.Text);
  for (auto& d : ft8::DecodeDeep(audio, rate, protocol, table.get(), hyps)) {
    if (seen.count(d.Text)) continue;
    r.deep.push_back(std::move(d));
  }
  double t2 = threadMs();
  r.fastMs = t1 - t0;
  r.totalMs = t2 - t0;
  return r;
}

// Hashed calls show as "<...>" or "<CALL>" depending on what the decoder had heard: compare
// them as equal.
std::string comparable(const std::string& text) {
  std::string out;
  for (const auto& w : qm::text::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += (w.size() >= 2 && w.front() == '<' && w.back() == '>') ? "<>" : w;
  }
  return out;
}

std::vector<std::string> readReference(const std::filesystem::path& txt) {
  std::vector<std::string> out;
  std::ifstream in(txt);
  std::string line;
  while (std::getline(in, line)) {
    auto tilde = line.find(" ~ ");
    if (tilde == std::string::npos) continue;
    out.push_back(comparable(line.substr(tilde + 3)));
  }
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

int runFolder(const std::string& dir, ft8::Protocol protocol) {
  std::vector<std::filesystem::path> wavs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".wav") wavs.push_back(it->path());
  }
  if (ec) {
    fmt::print(stderr, "ft8bench: cannot read folder {}: {}\n", dir, ec.message());
    return 1;
  }
  std::sort(wavs.begin(), wavs.end());
  const int snrOffset = protocol == ft8::ProtocolFT4 ? 18 : 24;
  int decodes = 0, refTotal = 0, refFound = 0, notInRef = 0, withRef = 0;
  std::vector<double> fastMs, totalMs;
  for (const auto& path : wavs) {
    auto wav = qm::testing::ReadWav(path.string());
    if (!wav) {
      fmt::print(stderr, "{}\n", wav.error().message());
      continue;
    }
    int rate = wav->rate;
    auto audio = toSlotAudio(wav->samples, rate);
    SlotResult r = decodeSlot(audio, rate, protocol);
    fastMs.push_back(r.fastMs);
    totalMs.push_back(r.totalMs);
    std::vector<ft8::Decoded> all = r.fast;
    all.insert(all.end(), r.deep.begin(), r.deep.end());
    std::string name = path.filename().string();
    auto txt = path;
    txt.replace_extension(".txt");
    bool haveRef = std::filesystem::exists(txt);
    std::vector<std::string> ref = haveRef ? readReference(txt) : std::vector<std::string>{};
    std::set<std::string> mine;
    for (const auto& d : all) {
      bool known = !haveRef || std::count(ref.begin(), ref.end(), comparable(d.Text)) > 0;
      fmt::print("{} {:3d} {:4.1f} {:4.0f} ~ {}{}{}\n", name, d.Score - snrOffset, d.TimeSec,
                 d.FreqHz, d.Text, d.refined ? "   [fine search]" : "",
                 known ? "" : "   [not in reference]");
      mine.insert(comparable(d.Text));
      if (!known) ++notInRef;
    }
    decodes += static_cast<int>(all.size());
    if (haveRef) {
      ++withRef;
      refTotal += static_cast<int>(ref.size());
      for (const auto& m : ref) {
        if (mine.count(m)) {
          ++refFound;
        } else {
          fmt::print("{}   missed ~ {}\n", name, m);
        }
      }
    }
  }
  fmt::print("\nslots: {}  decodes: {}\n", wavs.size(), decodes);
  if (withRef > 0) {
    fmt::print("reference messages found: {} of {} ({:.1f}%)  decodes not in reference: {}\n",
               refFound, refTotal, refTotal ? 100.0 * refFound / refTotal : 0.0, notInRef);
  }
  fmt::print("CPU time per slot (one thread):\n");
  fmt::print("time per slot, fast pass: median {:.1f} ms, worst {:.1f} ms\n",
             percentile(fastMs, 0.5), percentile(fastMs, 1.0));
  fmt::print("time per slot, fast + deep: median {:.1f} ms, worst {:.1f} ms\n",
             percentile(totalMs, 0.5), percentile(totalMs, 1.0));
  return 0;
}

std::string randomCall(std::mt19937& rng) {
  static const char* prefixes[] = {"K",  "W",  "N",  "G",  "F",  "DL",
                                   "JA", "VK", "PY", "EA", "IK", "OH"};
  std::string c = prefixes[rng() % std::size(prefixes)];
  c += static_cast<char>('0' + rng() % 10);
  int letters = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < letters; ++i) c += static_cast<char>('A' + rng() % 26);
  return c;
}

std::string randomMessage(std::mt19937& rng) {
  std::string grid = {static_cast<char>('A' + rng() % 18), static_cast<char>('A' + rng() % 18),
                      static_cast<char>('0' + rng() % 10), static_cast<char>('0' + rng() % 10)};
  switch (rng() % 4) {
    case 0:
      return "CQ " + randomCall(rng) + " " + grid;
    case 1:
      return randomCall(rng) + " " + randomCall(rng) + " " + grid;
    case 2:
      return fmt::format("{} {} {:+03d}", randomCall(rng), randomCall(rng),
                         static_cast<int>(rng() % 41) - 30);
    default:
      return randomCall(rng) + " " + randomCall(rng) + " RR73";
  }
}

struct SweepCounts {
  int decoded = 0;
  int wrong = 0;  // decodes other than the message sent
};

// One slot of white noise (and a message, when `text` is set) at the given SNR in 2500 Hz.
std::vector<double> synthSlot(std::mt19937& rng, const std::string& text, double snr,
                              ft8::Protocol protocol, int rate) {
  const double slot = ft8::SlotSecondsOf(protocol);
  std::vector<double> audio(static_cast<size_t>(slot * rate), 0.0);
  const double sigma = 0.05;
  std::normal_distribution<double> noise(0, sigma);
  for (auto& x : audio) x = noise(rng);
  if (text.empty()) return audio;
  auto payload = ft8::EncodeMessage(text, nullptr);
  if (!payload) return audio;
  std::uniform_real_distribution<double> freq(300, 2600), dt(0.0, 1.0);
  double f0 = freq(rng);
  // Both ends of the range must come from one array: the tones of a single transmission.
  std::vector<uint8_t> tones;
  if (protocol == ft8::ProtocolFT4) {
    auto t = ft8::EncodeFT4(*payload);
    tones.assign(t.begin(), t.end());
  } else {
    auto t = ft8::EncodeFT8(*payload);
    tones.assign(t.begin(), t.end());
  }
  double bt = protocol == ft8::ProtocolFT4 ? 1.0 : 2.0;
  auto wave = ft8::SynthGFSK(tones, f0, bt, ft8::SymbolPeriodOf(protocol), rate);
  if (!wave) return audio;
  // Noise power in 2500 Hz is sigma^2 * 2500 / (rate / 2); a sine of amplitude A has A^2 / 2.
  double noise2500 = sigma * sigma * 2500.0 / (rate / 2.0);
  double amp = std::sqrt(2 * noise2500 * std::pow(10.0, snr / 10));
  size_t start = static_cast<size_t>((protocol == ft8::ProtocolFT4 ? 0.5 : 0.5 + dt(rng)) * rate);
  for (size_t i = 0; i < wave->size() && start + i < audio.size(); ++i) {
    audio[start + i] += amp * (*wave)[i];
  }
  return audio;
}

int runSweep(int n, int noiseSlots, uint32_t seed, int threads, ft8::Protocol protocol,
             std::optional<int> onlySnr) {
  const int rate = 12000;
  std::vector<int> snrs;
  for (int s = -24; s <= -14; ++s) snrs.push_back(s);
  if (onlySnr) snrs = {*onlySnr};
  fmt::print("{} slots per SNR, seed {}\n", n, seed);
  fmt::print(" SNR  decoded  fraction  wrong\n");
  auto run = [&](double snr, bool withSignal, int slots) {
    SweepCounts counts;
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = next++; i < slots; i = next++) {
          std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(i) * 104729u +
                           static_cast<uint32_t>(snr * 1000 + 100000));
          std::string text = withSignal ? randomMessage(rng) : std::string();
          auto audio = synthSlot(rng, text, snr, protocol, rate);
          SlotResult r = decodeSlot(audio, rate, protocol);
          bool found = false;
          int wrong = 0;
          auto want = ft8::EncodeMessage(text, nullptr);
          for (const auto* list : {&r.fast, &r.deep}) {
            for (const auto& d : *list) {
              if (want && d.Payload == *want) {
                found = true;
              } else {
                ++wrong;
                std::lock_guard lock(mu);
                fmt::print("  unexpected decode at {} dB: {:?} (sent {:?}, score {}, refined {})\n",
                           snr, d.Text, text, d.Score, d.refined);
              }
            }
          }
          std::lock_guard lock(mu);
          counts.decoded += found;
          counts.wrong += wrong;
        }
      });
    }
    for (auto& t : pool) t.join();
    return counts;
  };
  for (int snr : snrs) {
    SweepCounts c = run(snr, true, n);
    fmt::print("{:4d}  {:7d}  {:8.2f}  {:5d}\n", snr, c.decoded, double(c.decoded) / n, c.wrong);
    std::fflush(stdout);
  }
  SweepCounts noise = run(0, false, noiseSlots);
  fmt::print("noise-only slots: {}  decodes from them: {}\n", noiseSlots, noise.wrong);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using qm::bench::ParseNumber;
  ft8::Protocol protocol = ft8::ProtocolFT8;
  bool sweep = false;
  int n = 100, threads = 1;
  std::optional<int> noiseSlots;
  uint32_t seed = 1;
  std::string dir;
  std::optional<int> onlySnr;
  auto usage = [] {
    fmt::print(stderr,
               "usage: ft8bench [--ft4] DIR\n       ft8bench --sweep [--ft4] [--n N] [--noise M] "
               "[--seed S] [--threads T] [--snr DB]\n");
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--ft4") {
      protocol = ft8::ProtocolFT4;
      continue;
    }
    if (a == "--sweep") {
      sweep = true;
      continue;
    }
    if (!a.starts_with("--")) {
      if (!dir.empty()) return usage();
      dir = a;
      continue;
    }
    static constexpr std::string_view kValueOptions[] = {"--n", "--noise", "--seed", "--snr",
                                                         "--threads"};
    if (std::ranges::find(kValueOptions, a) == std::end(kValueOptions)) {
      if (a != "--help") fmt::print(stderr, "ft8bench: unknown option {}\n", a);
      return usage();
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "ft8bench: {} needs a value\n", a);
      return 2;
    }
    const std::string_view value = argv[++i];
    const auto number = ParseNumber(value);
    bool ok = true;
    if (a == "--n") {
      ok = number && *number >= 1;
      if (ok) n = *number;
    } else if (a == "--noise") {
      ok = number && *number >= 0;
      if (ok) noiseSlots = *number;
    } else if (a == "--seed") {
      const auto parsed = ParseNumber<uint32_t>(value);
      ok = parsed.has_value();
      if (ok) seed = *parsed;
    } else if (a == "--snr") {
      ok = number.has_value();
      if (ok) onlySnr = *number;
    } else {  // --threads
      ok = number && *number >= 1 && *number <= 64;
      if (ok) threads = *number;
    }
    if (!ok) {
      fmt::print(stderr, "ft8bench: bad value {} for {}\n", value, a);
      return 2;
    }
  }
  if (sweep) return runSweep(n, noiseSlots.value_or(n), seed, threads, protocol, onlySnr);
  if (dir.empty()) return usage();
  return runFolder(dir, protocol);
}
