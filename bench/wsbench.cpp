// wsbench: the live channel under load. It starts the daemon on the simulated radio, connects
// operators and spectators on loopback and reports:
//   - the daemon's CPU share (of one core) and memory (RSS) while the clients watch;
//   - fan-out of state events: from an operator's setFreq to each client's snapshot showing it;
//   - fan-out of sweep frames: how far apart the clients receive the same sweep, and how many
//     sweeps each one missed;
//   - command to radio: from a setFreq leaving the client to the set-frequency command reaching
//     the radio's port (the daemon on a serial link to the simulated radio over a
//     pseudo-terminal that the benchmark watches).
//
//   wsbench [-daemon PATH] [-operators N] [-spectators M] [-seconds S] [-commands K]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "radiosim_server.h"
#include "server/wsclient.h"
#include "testing/net.h"
#include "transport/mock.h"

// The parent environment, copied into each spawned daemon by the Daemon constructor.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::server::testing::WsClient;
using qm::server::testing::WsClientOptions;
using qm::server::testing::WsIncoming;

// Converts a steady-clock duration to fractional milliseconds, e.g. 1500 µs gives 1.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Summary of one sample set; every field stays zero when there are no samples.
struct Stats {
  size_t n = 0;
  double median = 0, p95 = 0, max = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector untouched. For an even count
// the median is the upper middle element. The p95 index n*95/100 is clamped to the last element:
// with 20 samples the median is index 10 and p95 is index 19, which equals max. With one sample,
// all three figures equal it.
Stats Summarise(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  s.max = v.back();
  return s;
}

std::string Show(const Stats& s) {
  return fmt::format("median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms ({} samples)", s.median, s.p95,
                     s.max, s.n);
}

// The daemon as a child process with a private configuration folder.
class Daemon {
 public:
  // argv and envp hold pointers into the strings in all and env_store, so those vectors must live
  // until posix_spawn returns. Any inherited XDG_CONFIG_HOME is dropped and one pointing at home
  // is appended, so the daemon reads and writes only the private folder. The child's stdout and
  // stderr go to /dev/null. If the spawn fails, pid_ is -1, which callers detect through pid().
  Daemon(const std::string& path, const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) continue;
      env_store.emplace_back(*e);
    }
    env_store.push_back("XDG_CONFIG_HOME=" + home);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Asks the child to stop with SIGTERM, then polls up to 100 times at 50 ms (about 5 s). Only
  // after that does it send SIGKILL and block in waitpid, so the child is reaped either way.
  // Nothing is done when the spawn failed.
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // User and system CPU time so far, in seconds.
  double CPUSeconds() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string line;
    std::getline(f, line);
    // The process name sits in parentheses and may itself contain spaces or ')'. Splitting
    // therefore starts two characters after the last ')', where the state field begins. An
    // unreadable or missing file yields an empty line and a result of 0.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14, stime 15 (1-based over the whole line).
    if (fields.size() < 13) return 0;
    // With the state field at index 0, overall fields 14 and 15 land at indexes 11 and 12. Their
    // sum is in clock ticks, which are divided by ticks per second to give seconds.
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // A line of /proc/PID/status in kB ("VmRSS", "VmHWM").
  long StatusKB(const std::string& key) const {
    // Matching on key plus ':' keeps "VmRSS" from matching a longer key. std::stol skips the
    // spaces after the colon and stops at " kB". A key that is not found yields 0.
    std::ifstream f(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

// Makes up to 200 attempts 50 ms apart, each allowed a 1 s timeout. A daemon that never answers is
// therefore given at least 10 s before false is returned.
bool WaitHealthy(int port) {
  qm::http::Client client(qm::http::Options{.timeout = 1s});
  for (int i = 0; i < 200; ++i) {
    auto r = client.Get(fmt::format("http://127.0.0.1:{}/api/health", port));
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Turns spectating on and returns the text after the first '=' in the returned path. A failed
// request or an unparsable body gives an empty string. With no '=', npos + 1 wraps to 0 and the
// whole path is returned.
std::string SpectatorKey(int port) {
  qm::http::Client client;
  auto r = client.Post(fmt::format("http://127.0.0.1:{}/api/spectate", port), "application/json",
                       R"({"action":"enable"})");
  if (!r || r->status != 200) return "";
  auto j = qm::json::Parse(r->body);
  if (!j) return "";
  std::string path = (*j)["path"];
  return path.substr(path.find('=') + 1);
}

// The "freqHz" of a state message, read without parsing the whole snapshot.
uint64_t FreqOf(const std::string& text) {
  // Reads the digits after the first "freqHz": in the text; strtoull skips leading whitespace. A
  // missing key returns 0, the same as a frequency of 0.
  static constexpr std::string_view kKey = "\"freqHz\":";
  auto at = text.find(kKey);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + kKey.size(), nullptr, 10);
}

// What one client saw.
struct Watcher {
  // Guards both maps: OnMessage fills them as messages arrive, and RunLoad reads them under this
  // lock after the load window.
  std::mutex mu;
  // emplace never overwrites, so each map keeps the first arrival time of a sequence or frequency,
  // and repeats are ignored.
  std::map<uint32_t, Clock::time_point> sweeps;     // by sequence
  std::map<uint64_t, Clock::time_point> freq_seen;  // first snapshot with each frequency
  std::unique_ptr<WsClient> client;

  // The arrival time is taken before locking, so waiting on the lock does not inflate it. Binary
  // frames count as sweeps only if they have at least 25 bytes and a first byte of 1. The sequence
  // is little-endian in bytes 1 to 4, e.g. 02 00 00 00 gives 2. Text frames count only when they
  // are state messages.
  void OnMessage(const WsIncoming& m) {
    auto now = Clock::now();
    if (m.binary) {
      if (m.data.size() >= 25 && static_cast<uint8_t>(m.data[0]) == 1) {
        uint32_t seq = 0;
        for (int i = 0; i < 4; ++i) seq |= uint32_t{static_cast<uint8_t>(m.data[1 + i])} << (8 * i);
        std::lock_guard lock(mu);
        sweeps.emplace(seq, now);
      }
      return;
    }
    if (!m.data.starts_with(R"({"type":"state")")) return;
    uint64_t f = FreqOf(m.data);
    std::lock_guard lock(mu);
    freq_seen.emplace(f, now);
  }
};

// Results of one load run, filled in by RunLoad and printed by main.
struct LoadFigures {
  int connected_operators = 0, connected_spectators = 0, refused = 0;
  double cpu_share = 0;
  long rss_kb = 0, hwm_kb = 0;
  Stats state_fanout, sweep_skew;
  double sweeps_behind_max = 0;
  size_t sweeps_total = 0, sweeps_missed_max = 0;
};

// The Watcher is heap-allocated before dialing, so the raw pointer captured by the callback stays
// valid when the unique_ptr is moved. Operators introduce themselves with a hello named op0, op1
// and so on. A failed dial, or a connection already closed after 20 ms, increments *refused and
// returns nullptr.
std::unique_ptr<Watcher> Connect(int port, const std::string& target, bool hello, int i,
                                 int* refused) {
  auto w = std::make_unique<Watcher>();
  WsClientOptions o;
  Watcher* p = w.get();
  o.on_message = [p](const WsIncoming& m) { p->OnMessage(m); };
  auto c = WsClient::Dial(port, target, o);
  if (!c) {
    ++*refused;
    return nullptr;
  }
  w->client = std::move(*c);
  if (hello) {
    (void)w->client->SendText(fmt::format(R"({{"type":"hello","name":"op{}"}})", i));
  }
  // A connection over the subscriber limit is closed at once.
  std::this_thread::sleep_for(20ms);
  if (w->client->Closed()) {
    ++*refused;
    return nullptr;
  }
  return w;
}

// The folder name combines the process id and a clock count, so runs in the same process or in
// parallel do not share a configuration. A daemon that fails to start or never becomes healthy
// ends the whole program with status 1.
LoadFigures RunLoad(const std::string& daemon_path, int operators, int spectators, int seconds) {
  LoadFigures fig;
  std::string home =
      std::filesystem::temp_directory_path() /
      fmt::format("wsbench-{}-{}", getpid(), Clock::now().time_since_epoch().count());
  std::filesystem::create_directories(home);
  int port = qm::testing::FreePort();
  Daemon d(daemon_path, {"-mock", "-listen", fmt::format("127.0.0.1:{}", port), "-quiet"}, home);
  if (d.pid() <= 0 || !WaitHealthy(port)) {
    fmt::print(stderr, "wsbench: the daemon did not start\n");
    std::exit(1);
  }
  // The key is fetched only when spectators are wanted; if it cannot be fetched, spectators dial
  // with an empty key.
  std::string key = spectators > 0 ? SpectatorKey(port) : "";
  std::vector<std::unique_ptr<Watcher>> all;
  for (int i = 0; i < operators; ++i) {
    if (auto w = Connect(port, "/api/ws", true, i, &fig.refused)) {
      all.push_back(std::move(w));
      ++fig.connected_operators;
    }
  }
  for (int i = 0; i < spectators; ++i) {
    if (auto w = Connect(port, "/api/ws?key=" + key, false, i, &fig.refused)) {
      all.push_back(std::move(w));
      ++fig.connected_spectators;
    }
  }
  std::this_thread::sleep_for(2s);  // the radio connects and the scope starts

  // Operators are pushed before spectators, so when any operator connected, all.front() is one and
  // drives the frequency changes. Without one, no setFreq is sent and state fan-out has no
  // samples.
  Watcher* driver = fig.connected_operators > 0 ? all.front().get() : nullptr;
  std::map<uint64_t, Clock::time_point> sent;
  double cpu0 = d.CPUSeconds();
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::seconds(seconds);
  // Each step adds 1000 Hz every 500 ms, so each command has a distinct frequency that matches
  // exactly one freq_seen key. The first is 14,101,000; 20 s sends about 40.
  uint64_t f = 14'100'000;
  while (Clock::now() < until) {
    if (driver) {
      f += 1000;
      sent[f] = Clock::now();
      (void)driver->client->SendText(fmt::format(R"({{"type":"setFreq","hz":{}}})", f));
    }
    std::this_thread::sleep_for(500ms);
  }
  double cpu1 = d.CPUSeconds();
  // CPU seconds used divided by wall seconds elapsed: 0.4 s over 20 s gives 0.02, printed as
  // 2.00%.
  fig.cpu_share = (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  fig.rss_kb = d.StatusKB("VmRSS");
  fig.hwm_kb = d.StatusKB("VmHWM");

  std::vector<double> state_lat;
  std::map<uint32_t, std::vector<Clock::time_point>> by_seq;
  std::vector<std::map<uint32_t, Clock::time_point>> per_client;
  for (auto& w : all) {
    std::lock_guard lock(w->mu);
    // One sample per client per frequency that client saw, measured from sending to that client's
    // first snapshot with the frequency. Frequencies a client never saw add nothing, so n counts
    // client-frequency pairs.
    for (auto& [freq, at] : sent) {
      auto it = w->freq_seen.find(freq);
      if (it != w->freq_seen.end()) state_lat.push_back(Ms(it->second - at));
    }
    // Copied under the lock, so the later analysis does not race with messages still arriving.
    per_client.push_back(w->sweeps);
    for (auto& [seq, at] : w->sweeps) by_seq[seq].push_back(at);
  }
  fig.state_fanout = Summarise(state_lat);

  // Sweeps inside the measured window, received by every client or missed by some.
  std::vector<double> skew;
  uint32_t first = 0, last = 0;
  // by_seq is ordered by sequence. A sweep counts only if its earliest arrival falls inside the
  // window. Its skew is latest minus earliest across the clients that received it, so a sweep seen
  // by one client scores 0.
  for (auto& [seq, times] : by_seq) {
    auto earliest = *std::min_element(times.begin(), times.end());
    if (earliest < t0 || earliest > until) continue;
    if (first == 0) first = seq;
    last = seq;
    auto latest = *std::max_element(times.begin(), times.end());
    skew.push_back(Ms(latest - earliest));
  }
  fig.sweep_skew = Summarise(skew);
  // The inclusive sequence range, counting numbers nobody received: first 120 and last 419 give
  // 300.
  fig.sweeps_total = first ? last - first + 1 : 0;
  for (auto& sweeps : per_client) {
    size_t missed = 0;
    // For each client, counts the sequences in first..last that are absent from its own map; only
    // the largest count is kept.
    for (uint32_t s = first; first && s <= last; ++s) missed += sweeps.contains(s) ? 0 : 1;
    fig.sweeps_missed_max = std::max(fig.sweeps_missed_max, missed);
  }
  // How many sweep periods the slowest client trailed the fastest one.
  double period_ms = 1000.0 / 15.0;
  // The largest skew expressed in sweep periods at 15 sweeps per second: 100 ms over 66.7 ms gives
  // 1.5.
  fig.sweeps_behind_max = fig.sweep_skew.max / period_ms;
  // Closes every client before the folder is removed. The daemon itself is stopped afterwards,
  // when d is destroyed on return.
  all.clear();
  std::filesystem::remove_all(home);
  return fig;
}

// The simulated radio behind a pseudo-terminal, noting when each set-frequency command
// arrives.
class WatchedRadio final : public qm::transport::Transport {
 public:
  // Forwards every call to the Mock; Write also inspects the bytes before passing them on.
  explicit WatchedRadio(std::shared_ptr<qm::transport::Mock> radio) : radio_(std::move(radio)) {}
  qm::Status Close() override { return radio_->Close(); }
  std::string Describe() const override { return radio_->Describe(); }
  qm::Result<size_t> Read(std::span<uint8_t> buf) override { return radio_->Read(buf); }
  // Bytes are accumulated in pending_ because a frame may be split across writes; a frame ends at
  // 0xFD. The time is taken on entry, before forwarding. Digits are decoded two per byte, low
  // nibble first, scale rising by 100 per byte. Bytes 00 00 10 14 00 give 100,000 + 14,000,000 =
  // 14,100,000. The full data is passed to the radio unchanged.
  qm::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto now = Clock::now();
    pending_.insert(pending_.end(), data.begin(), data.end());
    for (;;) {
      auto end = std::find(pending_.begin(), pending_.end(), uint8_t{0xFD});
      if (end == pending_.end()) break;
      std::vector<uint8_t> frame(pending_.begin(), end + 1);
      pending_.erase(pending_.begin(), end + 1);
      // FE FE to from 05 then five BCD bytes, lowest digits first.
      if (frame.size() == 11 && frame[0] == 0xFE && frame[1] == 0xFE && frame[4] == 0x05) {
        uint64_t hz = 0, scale = 1;
        for (int i = 5; i < 10; ++i) {
          hz += (frame[i] & 0x0F) * scale + (frame[i] >> 4) * scale * 10;
          scale *= 100;
        }
        std::lock_guard lock(mu_);
        arrived_.emplace(hz, now);
      }
    }
    return radio_->Write(data);
  }

  // Returns the first arrival time recorded for hz, or nothing if that frequency has not reached
  // the port.
  std::optional<Clock::time_point> Arrived(uint64_t hz) {
    std::lock_guard lock(mu_);
    auto it = arrived_.find(hz);
    if (it == arrived_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<qm::transport::Mock> radio_;
  std::vector<uint8_t> pending_;  // the writer's task only
  std::mutex mu_;                 // guards arrived_
  // First arrival per frequency; later frames with the same frequency leave it unchanged.
  std::map<uint64_t, Clock::time_point> arrived_;
};

// The Mock is wrapped in WatchedRadio and served on a pseudo-terminal, whose path is given to the
// daemon with -port. Each frequency is checked once, 200 to 214 ms after sending, so a command
// that arrives later is not counted. The sample count can therefore be lower than commands.
Stats CommandToRadio(const std::string& daemon_path, int commands) {
  auto mock = std::shared_ptr<qm::transport::Mock>(qm::transport::NewMockWith({}));
  auto radio = std::make_shared<WatchedRadio>(mock);
  auto pty = qm::tools::PtyServer::Start(radio);
  if (!pty) {
    fmt::print(stderr, "wsbench: {}\n", pty.error().message());
    std::exit(1);
  }
  std::string home =
      std::filesystem::temp_directory_path() / fmt::format("wsbench-cmd-{}", getpid());
  std::filesystem::create_directories(home);
  int port = qm::testing::FreePort();
  Daemon d(daemon_path,
           {"-port", (*pty)->path(), "-listen", fmt::format("127.0.0.1:{}", port), "-quiet"}, home);
  if (d.pid() <= 0 || !WaitHealthy(port)) {
    fmt::print(stderr, "wsbench: the daemon did not start on the serial link\n");
    std::exit(1);
  }
  auto c = WsClient::Dial(port, "/api/ws");
  if (!c) {
    fmt::print(stderr, "wsbench: {}\n", c.error().message());
    std::exit(1);
  }
  // Until the radio is connected and read, a tune would wait behind the first reads.
  (void)(*c)->WaitState([](const qm::json::Json& s) { return s.value("freqHz", 0) != 0; }, 15s);
  // Gives the daemon a further settling time after the nonzero-frequency state, or after the 15 s
  // wait runs out unheeded.
  std::this_thread::sleep_for(3s);
  std::vector<double> lat;
  uint64_t f = 7'000'000;
  for (int i = 0; i < commands; ++i) {
    f += 1000;
    auto sent = Clock::now();
    (void)(*c)->SendText(fmt::format(R"({{"type":"setFreq","hz":{}}})", f));
    // Spread over the pacing tick, so the figure is not one phase of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + (i * 7) % 15));
    if (auto at = radio->Arrived(f)) lat.push_back(Ms(*at - sent));
  }
  // Closes the client before the pseudo-terminal is stopped; the daemon is stopped when d goes out
  // of scope.
  c->reset();
  (*pty)->Stop();
  std::filesystem::remove_all(home);
  return Summarise(lat);
}

// Exits with status 2, so the next and number helpers in main never return on bad input.
void Usage() {
  std::fputs(
      "usage: wsbench [-daemon PATH] [-operators N] [-spectators M] [-seconds S] [-commands K]\n",
      stderr);
  std::exit(2);
}

}  // namespace

// Defaults: 10 operators, no spectators, 20 s and 60 commands. Negative numbers are rejected, and
// seconds is raised to at least 1.
int main(int argc, char** argv) {
  std::string daemon_path;
  int operators = 10, spectators = 0, seconds = 20, commands = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    auto number = [&] {
      auto v = qm::bench::ParseNumber(next());
      if (!v || *v < 0) Usage();
      return *v;
    };
    if (a == "-daemon") {
      daemon_path = next();
    } else if (a == "-operators") {
      operators = number();
    } else if (a == "-spectators") {
      spectators = number();
    } else if (a == "-seconds") {
      seconds = std::max(1, number());
    } else if (a == "-commands") {
      commands = number();
    } else {
      Usage();
    }
  }
  if (daemon_path.empty()) {
    auto self = qm::process::ExecutablePath();
    if (!self) Usage();
    // Looks two directories above the benchmark's own binary, e.g. /x/build/bench/wsbench gives
    // /x/build/quillmoor.
    daemon_path = (std::filesystem::path(*self).parent_path().parent_path() / "quillmoor").string();
  }

  // The load run and the command run each start their own daemon, one after the other.
  LoadFigures fig = RunLoad(daemon_path, operators, spectators, seconds);
  fmt::print("clients: {} operators and {} spectators connected, {} refused\n",
             fig.connected_operators, fig.connected_spectators, fig.refused);
  fmt::print("daemon: {:.2f}% of one core, RSS {:.1f} MB (peak {:.1f} MB)\n", 100 * fig.cpu_share,
             fig.rss_kb / 1024.0, fig.hwm_kb / 1024.0);
  fmt::print("state fan-out (setFreq to each client's snapshot): {}\n", Show(fig.state_fanout));
  fmt::print("sweep fan-out skew (first to last client): {}\n", Show(fig.sweep_skew));
  fmt::print(
      "slowest client behind the fastest: {:.2f} sweep periods; {} sweeps in the window, "
      "at most {} missed by one client\n",
      fig.sweeps_behind_max, fig.sweeps_total, fig.sweeps_missed_max);
  // A -commands value of 0 skips the serial-link measurement entirely.
  if (commands > 0) {
    Stats cmd = CommandToRadio(daemon_path, commands);
    fmt::print("setFreq to the radio's port: {}\n", Show(cmd));
  }
  return 0;
}
