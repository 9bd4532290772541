// FT8/FT4 receiver benchmark. Run by hand, never by CI.
//
//   ft8bench [--ft4] [--jt9] [--ref REFDIR] DIR
//       Decodes every WAV file in DIR as one slot through the receive task's path (fast pass,
//       then deep pass), prints each decode as "<file> <snr> <dt> <audio Hz> ~ <message>",
//       compares with reference decodes (a .txt per WAV in REFDIR, else beside each WAV) and
//       prints the time per slot (single thread). With --jt9, WSJT-X's jt9 decodes the same
//       files at its deepest setting in the same run: both lists are compared with each other,
//       and both decoders' CPU time per slot is shown side by side. A decode that neither jt9
//       nor the reference has is marked "[unconfirmed]" for a reader to judge.
//   ft8bench --sweep [--ft4] [--jt9] [--fading HZ] [--n N] [--noise M] [--seed S]
//                    [--threads T] [--snr DB | --from DB --to DB]
//       For each SNR (noise in 2500 Hz; -24 to -14 dB unless given), synthesises N slots each
//       holding one random message, decodes them, and prints the fraction decoded and the SNR
//       at which half are decoded; also decodes M noise-only slots (N unless given) and counts
//       what comes out of them. --fading passes each signal through two equal paths 1 ms apart,
//       each faded by its own Rayleigh process with the given Doppler spread. --jt9 decodes the
//       very same slots (as 16-bit WAV files) with jt9 beside ours, and the CPU time of both
//       over all slots (signal and noise) is printed side by side.
//       The exit status is 1 when anything decodes from a noise-only slot.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/process.h"
#include "base/text.h"
#include "ft8/deep.h"
#include "ft8/monitor.h"
#include "testing/temp_dir.h"
#include "testing/wav.h"

namespace ft8 = qm::ft8;

// CPU time of the calling thread, in milliseconds: the machine may be busy with other work,
// and a slot's decode runs on one thread.
double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time (user and system) of every child process waited for so far, in milliseconds.
double childrenMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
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

// The message of one line in jt9's layout ("<time> <snr> <dt> <Hz> ~  <message>"): the
// message is padded with spaces, and what follows the padding (an "a1" for a decode made with
// assumed bits, a "?" for a doubtful one) is a remark, not part of the message. A message never
// holds two spaces in a row. FT8 lines carry "~", FT4 "+".
std::optional<std::string> jt9Message(const std::string& line, ft8::Protocol protocol) {
  auto at = line.find(protocol == ft8::ProtocolFT4 ? " + " : " ~ ");
  if (at == std::string::npos) return std::nullopt;
  std::string text = line.substr(at + 3);
  text.erase(0, text.find_first_not_of(' '));
  if (auto gap = text.find("  "); gap != std::string::npos) text.resize(gap);
  text.erase(text.find_last_not_of(' ') + 1);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> readReference(const std::filesystem::path& txt) {
  std::vector<std::string> out;
  std::ifstream in(txt);
  std::string line;
  while (std::getline(in, line)) {
    if (auto m = jt9Message(line, ft8::ProtocolFT8)) out.push_back(comparable(*m));
  }
  return out;
}

// WSJT-X's jt9 as a peer decoder at its deepest setting.
struct PeerDecodes {
  std::vector<std::string> texts;
  double cpuMs = 0;  // meaningful only when nothing else runs children at the same time
};

bool jt9Installed() { return qm::process::Run("jt9", {"-h"}, {}).has_value(); }

std::optional<PeerDecodes> runJt9(const std::string& wav, ft8::Protocol protocol,
                                  const std::string& scratch) {
  qm::process::Options o;
  o.dir = scratch;
  o.timeout = std::chrono::seconds(120);
  const double before = childrenMs();
  auto out = qm::process::Run(
      "jt9",
      {protocol == ft8::ProtocolFT4 ? "-5" : "-8", "-d", "3", "-a", scratch, "-t", scratch, wav},
      o);
  if (!out || !out->Success()) {
    fmt::print(stderr, "ft8bench: jt9 on {} failed: {}\n", wav,
               out ? out->err : out.error().message());
    return std::nullopt;
  }
  PeerDecodes p;
  p.cpuMs = childrenMs() - before;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (auto m = jt9Message(line, protocol)) p.texts.push_back(*m);
  }
  return p;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

int runFolder(const std::string& dir, const std::string& refDir, bool withJt9,
              ft8::Protocol protocol) {
  std::vector<std::filesystem::path> wavs;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".wav") wavs.push_back(it->path());
  }
  if (ec) {
    fmt::print(stderr, "ft8bench: cannot read folder {}: {}\n", dir, ec.message());
    return 1;
  }
  if (withJt9 && !jt9Installed()) {
    fmt::print("jt9 is not installed: decoding without it\n");
    withJt9 = false;
  }
  std::optional<qm::testing::TempDir> scratch;
  if (withJt9) scratch.emplace();
  std::sort(wavs.begin(), wavs.end());
  const int snrOffset = protocol == ft8::ProtocolFT4 ? 18 : 24;
  int decodes = 0, refTotal = 0, refFound = 0, notInRef = 0, withRef = 0;
  int peerTotal = 0, peerFound = 0, peerRefFound = 0, oursOnly = 0, unconfirmed = 0;
  std::vector<double> fastMs, totalMs, peerMs;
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
    std::optional<PeerDecodes> peer;
    if (withJt9) {
      peer = runJt9(path.string(), protocol, scratch->path().string());
      if (peer) peerMs.push_back(peer->cpuMs);
    }
    std::set<std::string> peerSet;
    if (peer) {
      for (const auto& t : peer->texts) peerSet.insert(comparable(t));
    }
    std::vector<ft8::Decoded> all = r.fast;
    all.insert(all.end(), r.deep.begin(), r.deep.end());
    std::string name = path.filename().string();
    auto txt = refDir.empty() ? path : std::filesystem::path(refDir) / path.filename();
    txt.replace_extension(".txt");
    bool haveRef = std::filesystem::exists(txt);
    std::vector<std::string> ref = haveRef ? readReference(txt) : std::vector<std::string>{};
    std::set<std::string> mine;
    for (const auto& d : all) {
      const std::string c = comparable(d.Text);
      bool known = !haveRef || std::count(ref.begin(), ref.end(), c) > 0;
      bool peerHas = peerSet.count(c) > 0;
      std::string marks;
      if (d.refined) marks += "   [fine search]";
      if (!known) marks += "   [not in reference]";
      if (peer && !peerHas) marks += "   [not from jt9]";
      if ((peer || haveRef) && !known && !peerHas) marks += "   [unconfirmed]";
      fmt::print("{} {:3d} {:4.1f} {:4.0f} ~ {}{}\n", name, d.Score - snrOffset, d.TimeSec,
                 d.FreqHz, d.Text, marks);
      mine.insert(c);
      if (!known) ++notInRef;
      if (peer && !peerHas) ++oursOnly;
      if ((peer || haveRef) && !known && !peerHas) ++unconfirmed;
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
        if (peerSet.count(m)) ++peerRefFound;
      }
    }
    if (peer) {
      peerTotal += static_cast<int>(peerSet.size());
      for (const auto& m : peerSet) {
        if (mine.count(m)) {
          ++peerFound;
        } else {
          fmt::print("{}   jt9 only ~ {}\n", name, m);
        }
      }
    }
  }
  fmt::print("\nslots: {}  decodes: {}\n", wavs.size(), decodes);
  if (withRef > 0) {
    fmt::print("reference messages found: {} of {} ({:.1f}%)  decodes not in reference: {}\n",
               refFound, refTotal, refTotal ? 100.0 * refFound / refTotal : 0.0, notInRef);
  }
  if (withJt9) {
    fmt::print("jt9 -d 3 decodes: {}  of them found by us: {} ({:.1f}%)  ours that jt9 lacks: {}\n",
               peerTotal, peerFound, peerTotal ? 100.0 * peerFound / peerTotal : 0.0, oursOnly);
    if (withRef > 0) {
      fmt::print("reference messages found by jt9: {} of {}\n", peerRefFound, refTotal);
    }
    fmt::print("decodes in neither jt9's list nor the reference (judge by hand): {}\n",
               unconfirmed);
    fmt::print("our decodes / jt9's: {:.3f}\n", peerTotal ? double(decodes) / peerTotal : 0.0);
  }
  fmt::print("CPU time per slot (one thread):\n");
  fmt::print("time per slot, fast pass: median {:.1f} ms, worst {:.1f} ms\n",
             percentile(fastMs, 0.5), percentile(fastMs, 1.0));
  fmt::print("time per slot, fast + deep: median {:.1f} ms, worst {:.1f} ms\n",
             percentile(totalMs, 0.5), percentile(totalMs, 1.0));
  if (!peerMs.empty()) {
    fmt::print("time per slot, jt9 -d 3 (its whole process): median {:.1f} ms, worst {:.1f} ms\n",
               percentile(peerMs, 0.5), percentile(peerMs, 1.0));
    fmt::print("our time / jt9's, all slots: {:.3f}\n", sum(totalMs) / std::max(1e-9, sum(peerMs)));
  }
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

// A complex Rayleigh fading gain at `rate` Hz for `count` samples: white complex Gaussian
// noise shaped to a Gaussian Doppler spectrum whose two-sigma width is `spreadHz`, with mean
// power 1. Made at a low rate and interpolated, since it changes slowly.
std::vector<std::complex<double>> fadingGain(std::mt19937& rng, double spreadHz, int rate,
                                             size_t count) {
  const double lowRate = 200;
  const double sigmaF = spreadHz / 2;
  const double sigmaT = 1 / (2 * std::numbers::pi * sigmaF);
  const int half = static_cast<int>(std::ceil(4 * sigmaT * lowRate));
  std::vector<double> kernel(static_cast<size_t>(2 * half + 1));
  double energy = 0;
  for (int k = -half; k <= half; ++k) {
    double t = k / lowRate;
    double h = std::exp(-t * t / (2 * sigmaT * sigmaT));
    kernel[static_cast<size_t>(k + half)] = h;
    energy += h * h;
  }
  for (auto& h : kernel) h /= std::sqrt(energy);
  const size_t lowCount = static_cast<size_t>(count / (rate / lowRate)) + 2;
  std::normal_distribution<double> g(0, std::sqrt(0.5));
  std::vector<std::complex<double>> white(lowCount + kernel.size());
  for (auto& w : white) w = {g(rng), g(rng)};
  std::vector<std::complex<double>> low(lowCount);
  for (size_t i = 0; i < lowCount; ++i) {
    std::complex<double> s = 0;
    for (size_t k = 0; k < kernel.size(); ++k) s += kernel[k] * white[i + k];
    low[i] = s;
  }
  std::vector<std::complex<double>> out(count);
  for (size_t i = 0; i < count; ++i) {
    double x = i * lowRate / rate;
    size_t j = static_cast<size_t>(x);
    double u = x - static_cast<double>(j);
    out[i] = low[j] * (1 - u) + low[j + 1] * u;
  }
  return out;
}

// `wave` (real, its spectrum within a few hundred Hz of `centreHz`) through two equal paths
// 1 ms apart, each with its own fading gain: the usual model of a disturbed ionospheric
// channel. The wave is taken to complex baseband (mixed down and low-pass filtered), faded,
// and mixed back up; mean power is kept.
std::vector<double> fade(std::mt19937& rng, const std::vector<double>& wave, double centreHz,
                         double spreadHz, int rate) {
  const double w = 2 * std::numbers::pi * centreHz / rate;
  // A Hann-windowed sinc low-pass, cut-off 150 Hz: the image at twice the carrier (at least
  // 400 Hz away) falls in its stop band.
  const int taps = 241, mid = taps / 2;
  const double cutoff = 150.0 / rate;
  std::vector<double> h(taps);
  for (int k = 0; k < taps; ++k) {
    double x = k - mid;
    double sinc =
        x == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
    h[static_cast<size_t>(k)] = sinc * 0.5 * (1 - std::cos(2 * std::numbers::pi * k / (taps - 1)));
  }
  const size_t n = wave.size();
  std::vector<std::complex<double>> mixed(n), base(n);
  for (size_t i = 0; i < n; ++i)
    mixed[i] = 2.0 * wave[i] * std::polar(1.0, -w * static_cast<double>(i));
  for (size_t i = 0; i < n; ++i) {
    std::complex<double> s = 0;
    for (int k = 0; k < taps; ++k) {
      ptrdiff_t j = static_cast<ptrdiff_t>(i) + k - mid;
      if (j >= 0 && j < static_cast<ptrdiff_t>(n))
        s += h[static_cast<size_t>(k)] * mixed[static_cast<size_t>(j)];
    }
    base[i] = s;
  }
  const size_t delay = static_cast<size_t>(rate / 1000);
  auto g1 = fadingGain(rng, spreadHz, rate, n + delay);
  auto g2 = fadingGain(rng, spreadHz, rate, n + delay);
  std::vector<double> out(n + delay, 0.0);
  for (size_t i = 0; i < n + delay; ++i) {
    std::complex<double> s = 0;
    if (i < n) s += g1[i] * base[i];
    if (i >= delay) s += g2[i] * base[i - delay];
    s *= std::sqrt(0.5) * std::polar(1.0, w * static_cast<double>(i));
    out[i] = s.real();
  }
  return out;
}

// One slot of white noise (and a message, when `text` is set) at the given SNR in 2500 Hz,
// optionally faded, as 16-bit samples the way a sound card delivers them.
std::vector<int16_t> synthSlot(std::mt19937& rng, const std::string& text, double snr,
                               ft8::Protocol protocol, int rate, double fadingHz) {
  const double slot = ft8::SlotSecondsOf(protocol);
  std::vector<double> audio(static_cast<size_t>(slot * rate), 0.0);
  const double sigma = 0.05;
  std::normal_distribution<double> noise(0, sigma);
  for (auto& x : audio) x = noise(rng);
  auto pcm = [&] {
    std::vector<int16_t> out(audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
      out[i] = static_cast<int16_t>(std::clamp(std::lround(audio[i] * 32768), -32768L, 32767L));
    }
    return out;
  };
  if (text.empty()) return pcm();
  auto payload = ft8::EncodeMessage(text, nullptr);
  if (!payload) return pcm();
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
  if (!wave) return pcm();
  if (fadingHz > 0) {
    const double width = (protocol == ft8::ProtocolFT4 ? 3 : 7) / ft8::SymbolPeriodOf(protocol);
    *wave = fade(rng, *wave, f0 + width / 2, fadingHz, rate);
  }
  // Noise power in 2500 Hz is sigma^2 * 2500 / (rate / 2); a sine of amplitude A has A^2 / 2.
  double noise2500 = sigma * sigma * 2500.0 / (rate / 2.0);
  double amp = std::sqrt(2 * noise2500 * std::pow(10.0, snr / 10));
  size_t start = static_cast<size_t>((protocol == ft8::ProtocolFT4 ? 0.5 : 0.5 + dt(rng)) * rate);
  for (size_t i = 0; i < wave->size() && start + i < audio.size(); ++i) {
    audio[start + i] += amp * (*wave)[i];
  }
  return pcm();
}

struct SweepCounts {
  int decoded = 0;
  int wrong = 0;  // decodes other than the message sent
  int peerDecoded = 0;
  int peerWrong = 0;
  double ms = 0;  // our CPU time, fast and deep pass
};

// The SNR at which the decoded fraction first reaches one half, interpolated between the two
// points around it; nullopt when the sweep never crosses it.
std::optional<double> halfPoint(const std::vector<int>& snrs, const std::vector<double>& fraction) {
  for (size_t i = 0; i < snrs.size(); ++i) {
    if (fraction[i] < 0.5) continue;
    if (i == 0) return std::nullopt;
    double a = fraction[i - 1], b = fraction[i];
    return snrs[i - 1] + (0.5 - a) / (b - a) * (snrs[i] - snrs[i - 1]);
  }
  return std::nullopt;
}

std::string dbText(std::optional<double> v) {
  return v ? fmt::format("{:.1f} dB", *v) : std::string("not reached");
}

int runSweep(int n, int noiseSlots, uint32_t seed, int threads, ft8::Protocol protocol,
             std::vector<int> snrs, double fadingHz, bool withJt9) {
  const int rate = 12000;
  if (withJt9 && !jt9Installed()) {
    fmt::print("jt9 is not installed: sweeping without it\n");
    withJt9 = false;
  }
  fmt::print("{} {} slots per SNR, seed {}, {}\n", n, protocol == ft8::ProtocolFT4 ? "FT4" : "FT8",
             seed,
             fadingHz > 0 ? fmt::format("two paths 1 ms apart, {} Hz Doppler spread", fadingHz)
                          : std::string("no fading"));
  fmt::print(" SNR  decoded  fraction  wrong{}\n",
             withJt9 ? "   jt9 decoded  fraction  wrong" : "");
  auto run = [&](double snr, bool withSignal, int slots) {
    SweepCounts counts;
    std::mutex mu;
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::optional<qm::testing::TempDir> scratch;
        if (withJt9) scratch.emplace();
        for (int i = next++; i < slots; i = next++) {
          std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(i) * 104729u +
                           static_cast<uint32_t>(snr * 1000 + 100000));
          std::string text = withSignal ? randomMessage(rng) : std::string();
          auto pcm = synthSlot(rng, text, snr, protocol, rate, fadingHz);
          std::vector<double> audio(pcm.size());
          for (size_t k = 0; k < pcm.size(); ++k) audio[k] = pcm[k] / 32768.0;
          SlotResult r = decodeSlot(audio, rate, protocol);
          bool found = false, peerFound = false;
          int wrong = 0, peerWrong = 0;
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
          if (withJt9) {
            const std::string file = scratch->File("000000.wav");
            if (auto st = qm::testing::WriteWav(file, rate, pcm); !st) {
              std::lock_guard lock(mu);
              fmt::print(stderr, "ft8bench: {}\n", st.error().message());
            } else if (auto peer = runJt9(file, protocol, scratch->path().string())) {
              for (const auto& t : peer->texts) {
                if (t == text) {
                  peerFound = true;
                } else {
                  ++peerWrong;
                  std::lock_guard lock(mu);
                  fmt::print("  unexpected jt9 decode at {} dB: {:?} (sent {:?})\n", snr, t, text);
                }
              }
            }
          }
          std::lock_guard lock(mu);
          counts.decoded += found;
          counts.wrong += wrong;
          counts.peerDecoded += peerFound;
          counts.peerWrong += peerWrong;
          counts.ms += r.totalMs;
        }
      });
    }
    for (auto& t : pool) t.join();
    return counts;
  };
  std::vector<double> ours, peer;
  // jt9 runs in several threads at once, so its CPU time is only known for the whole sweep.
  const double peerBefore = childrenMs();
  double ourMs = 0;
  int slotsRun = 0;
  for (int snr : snrs) {
    SweepCounts c = run(snr, true, n);
    ourMs += c.ms;
    slotsRun += n;
    ours.push_back(double(c.decoded) / n);
    peer.push_back(double(c.peerDecoded) / n);
    fmt::print("{:4d}  {:7d}  {:8.2f}  {:5d}", snr, c.decoded, ours.back(), c.wrong);
    if (withJt9) {
      fmt::print("   {:11d}  {:8.2f}  {:5d}", c.peerDecoded, peer.back(), c.peerWrong);
    }
    fmt::print("\n");
    std::fflush(stdout);
  }
  fmt::print("half decoded at: {}", dbText(halfPoint(snrs, ours)));
  if (withJt9) fmt::print("   jt9: {}", dbText(halfPoint(snrs, peer)));
  fmt::print("\n");
  SweepCounts noise = run(0, false, noiseSlots);
  ourMs += noise.ms;
  slotsRun += noiseSlots;
  fmt::print("noise-only slots: {}  decodes from them: {}", noiseSlots, noise.wrong);
  if (withJt9) fmt::print("   jt9: {}", noise.peerWrong);
  fmt::print("\n");
  if (slotsRun > 0) {
    fmt::print("CPU time per slot: {:.1f} ms", ourMs / slotsRun);
    if (withJt9) {
      const double peerMs = childrenMs() - peerBefore;
      fmt::print("   jt9: {:.1f} ms   ours / jt9: {:.3f}", peerMs / slotsRun,
                 peerMs > 0 ? ourMs / peerMs : 0.0);
    }
    fmt::print("\n");
  }
  return noise.wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using qm::bench::ParseNumber;
  ft8::Protocol protocol = ft8::ProtocolFT8;
  bool sweep = false, withJt9 = false;
  int n = 100, threads = 1;
  std::optional<int> noiseSlots;
  uint32_t seed = 1;
  std::string dir, refDir;
  std::optional<int> onlySnr, from, to;
  double fadingHz = 0;
  auto usage = [] {
    fmt::print(stderr,
               "usage: ft8bench [--ft4] [--jt9] [--ref REFDIR] DIR\n"
               "       ft8bench --sweep [--ft4] [--jt9] [--fading HZ] [--n N] [--noise M] "
               "[--seed S] [--threads T] [--snr DB | --from DB --to DB]\n");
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
    if (a == "--jt9") {
      withJt9 = true;
      continue;
    }
    if (!a.starts_with("--")) {
      if (!dir.empty()) return usage();
      dir = a;
      continue;
    }
    static constexpr std::string_view kValueOptions[] = {
        "--n", "--noise", "--seed", "--snr", "--threads", "--from", "--to", "--fading", "--ref"};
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
    } else if (a == "--from") {
      ok = number.has_value();
      if (ok) from = *number;
    } else if (a == "--to") {
      ok = number.has_value();
      if (ok) to = *number;
    } else if (a == "--fading") {
      const auto parsed = ParseNumber(value);
      ok = parsed && *parsed >= 1 && *parsed <= 20;
      if (ok) fadingHz = *parsed;
    } else if (a == "--ref") {
      refDir = value;
    } else {  // --threads
      ok = number && *number >= 1 && *number <= 64;
      if (ok) threads = *number;
    }
    if (!ok) {
      fmt::print(stderr, "ft8bench: bad value {} for {}\n", value, a);
      return 2;
    }
  }
  if (sweep) {
    std::vector<int> snrs;
    const int lo = from.value_or(-24), hi = to.value_or(-14);
    if (hi < lo) {
      fmt::print(stderr, "ft8bench: --to {} is below --from {}\n", hi, lo);
      return 2;
    }
    for (int s = lo; s <= hi; ++s) snrs.push_back(s);
    if (onlySnr) snrs = {*onlySnr};
    return runSweep(n, noiseSlots.value_or(n), seed, threads, protocol, snrs, fadingHz, withJt9);
  }
  if (dir.empty()) return usage();
  return runFolder(dir, refDir, withJt9, protocol);
}
