// The real quillmoor executable, started as the operator starts it: on the simulated radio, on
// a loopback port of its own, with a temporary settings database and configuration folder.
#include "base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "icom/fakeradio.h"
#include "rigctld/testclient.h"
#include "store/store.h"
#include "testutil.h"

extern char** environ;

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Eventually;
using testing::FreePort;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The daemon as a child process with its output in files.
class Daemon {
 public:
  Daemon(const testing::TempDir& dir, std::vector<std::string> args,
         std::vector<std::string> env_overrides = {})
      : out_(dir.path() / "stdout.txt"), err_(dir.path() / "stderr.txt") {
    std::vector<std::string> argv_s = {QM_QUILLMOOR_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment without the user's configuration folders, then the test's own.
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
          kv.starts_with("QUILLMOOR_")) {
        continue;
      }
      env_s.emplace_back(kv);
    }
    env_s.push_back("HOME=" + dir.path().string());
    env_s.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
    for (auto& kv : env_overrides) {
      std::string key = kv.substr(0, kv.find('=') + 1);
      std::erase_if(env_s, [&](const std::string& e) { return e.starts_with(key); });
      env_s.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& kv : env_s) envp.push_back(kv.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with the default signal mask whatever the test runner blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    started_ = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  ~Daemon() {
    if (started_ && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when the process is still running after `limit`.
  int Wait(Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool exited_ = false;
};

struct CurlResult {
  int status = 0;  // HTTP status, 0 when nothing answered
  std::string body;
};

// curl against the daemon, the way a browser's requests look.
CurlResult Curl(int port, const std::string& method, const std::string& path,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-sS", "--max-time",    "10", "-X", method, "-o", "-",
                                   "-w",  "\n%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto out = process::Run("curl", args, {.timeout = 15s});
  CurlResult r;
  if (!out) return r;
  size_t nl = out->out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out->out.c_str() + nl + 1);
  r.body = out->out.substr(0, nl);
  return r;
}

TEST(Process, WalkingSkeletonOnTheSimulatedRadio) {
  testing::TempDir dir;
  int port = FreePort();
  std::string db = (dir.path() / "station.db").string();
  Daemon d(dir,
           {"-mock", "-open", "no", "-listen", "127.0.0.1:" + std::to_string(port), "-db", db});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();
  EXPECT_EQ(Curl(port, "GET", "/api/health").body, "{\"ok\":true}\n");

  // The session dials the simulated radio and reports it connected.
  EXPECT_TRUE(Eventually(
      [&] {
        return Curl(port, "GET", "/api/state").body.find("\"connected\":true") != std::string::npos;
      },
      20s))
      << Curl(port, "GET", "/api/state").body;

  // The banner names the local URL.
  EXPECT_NE(d.Stdout().find("http://localhost:" + std::to_string(port)), std::string::npos)
      << d.Stdout();

  // A Host the guard does not know is refused.
  EXPECT_EQ(Curl(port, "GET", "/api/health", {"-H", "Host: rebind.example"}).status, 421);

  // Set a password, then log in with a cookie jar.
  std::vector<std::string> json = {"-H", "Content-Type: application/json"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = json;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_EQ(
      Curl(port, "POST", "/api/password", with({"--data", R"({"current":"","next":"secret1"})"}))
          .status,
      200);
  EXPECT_EQ(Curl(port, "GET", "/api/version").status, 401);
  std::string jar = (dir.path() / "cookies.txt").string();
  CurlResult login =
      Curl(port, "POST", "/api/login", with({"-c", jar, "--data", R"({"password":"secret1"})"}));
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "{\"ok\":true}\n");
  std::string cookies = ReadFile(jar);
  EXPECT_NE(cookies.find("#HttpOnly_127.0.0.1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("quillmoor_session"), std::string::npos);
  CurlResult version = Curl(port, "GET", "/api/version", {"-b", jar});
  EXPECT_EQ(version.status, 200);
  EXPECT_TRUE(version.body.starts_with("{\"version\":\"1.0.0+")) << version.body;
  EXPECT_EQ(Curl(port, "GET", "/api/state", {"-b", jar}).status, 200);
  // The client's pages stay public; this build may or may not carry the client.
  int page = Curl(port, "GET", "/").status;
  EXPECT_TRUE(page == 200 || page == 503) << page;

  // An interrupt stops it in order, with status 0, within the shutdown limits.
  auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  std::string logtext = ReadFile(dir.path() / "config" / "quillmoor" / "quillmoor.log");
  size_t a = logtext.find("quillmoor starting");
  size_t b = logtext.find("shutting down, disconnecting from the radio");
  size_t c = logtext.find("msg=disconnected");
  EXPECT_NE(a, std::string::npos) << logtext;
  EXPECT_NE(b, std::string::npos) << logtext;
  EXPECT_NE(c, std::string::npos) << logtext;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(logtext.find("did not finish in time"), std::string::npos) << logtext;
  EXPECT_EQ(logtext.find("secret1"), std::string::npos);
  // The store was closed cleanly: the password survives into the file.
  auto rows = process::Run("sqlite3",
                           {db, "SELECT length(value) > 0 FROM settings WHERE key = 'auth.hash';"});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->out, "1\n") << rows->err;
}

TEST(Process, SelfSignedHTTPSCarriesTheAPIAndTheLiveChannel) {
  testing::TempDir dir;
  int port = FreePort();
  std::string p = std::to_string(port);
  std::string db = (dir.path() / "station.db").string();
  Daemon d(dir,
           {"-mock", "-open", "no", "-listen", "127.0.0.1:" + p, "-db", db, "-tls-self-signed"});
  ASSERT_TRUE(d.started());
  std::string base = "https://127.0.0.1:" + p;
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "-k", "--max-time", "10"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = process::Run("curl", all, {.timeout = 15s});
    return out ? out->out : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return curl({base + "/api/health"}) == "{\"ok\":true}\n"; }, 20s))
      << d.Stderr();
  EXPECT_NE(d.Stdout().find("https://localhost:" + p), std::string::npos) << d.Stdout();
  // Plain HTTP is not served on the port.
  EXPECT_NE(Curl(port, "GET", "/api/health").status, 200);

  // The live channel over TLS: the upgrade is answered and the first message is the snapshot.
  std::string upgrade =
      "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + p +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto wss =
      process::Run("openssl", {"s_client", "-connect", "127.0.0.1:" + p, "-quiet", "-ign_eof"},
                   {.stdin_text = upgrade, .timeout = 4s});
  ASSERT_TRUE(wss.has_value()) << wss.error().message();
  EXPECT_NE(wss->out.find("HTTP/1.1 101 Switching Protocols"), std::string::npos) << wss->out;
  EXPECT_NE(wss->out.find("{\"type\":\"state\",\"state\":{"), std::string::npos) << wss->out;

  // With a password, the session cookie is marked Secure.
  std::string set = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                          R"({"current":"","next":"secret1"})", base + "/api/password"});
  EXPECT_EQ(set, "{\"ok\":true}\n");
  std::string login =
      curl({"-D", "-", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
            "--data", R"({"password":"secret1"})", base + "/api/login"});
  size_t cookie = login.find("Set-Cookie: quillmoor_session=");
  ASSERT_NE(cookie, std::string::npos) << login;
  std::string line = login.substr(cookie, login.find('\n', cookie) - cookie);
  EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
  EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;

  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();
}

TEST(Process, StartsWithoutAStore) {
  testing::TempDir dir;
  int port = FreePort();
  // The configuration "folder" is a plain file: no folder, so no store and no log file.
  std::string blocker = (dir.path() / "blocker").string();
  { std::ofstream(blocker) << "x"; }
  Daemon d(dir, {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port)},
           {"XDG_CONFIG_HOME=" + blocker});
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();
  EXPECT_EQ(Curl(port, "GET", "/api/auth").body, "{\"required\":false,\"authenticated\":true}\n");
  CurlResult trainer = Curl(port, "GET", "/api/trainer");
  EXPECT_EQ(trainer.status, 501);
  EXPECT_EQ(trainer.body, "{\"error\":\"no settings database\"}\n");
  EXPECT_NE(d.Stderr().find("could not create the config directory; running without saved presets"),
            std::string::npos);
  EXPECT_EQ(d.Stdout(), "");  // -quiet: no banner
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();
}

// A stop while the daemon dials a network radio that took the login but never answers the
// stream request: the process ends soon, without waiting out the session's grace, and the
// radio is logged out and disconnected rather than left holding a session that refuses the
// next client's streams until it is power-cycled.
TEST(Process, AStopDuringANetworkDialLogsOutOfTheRadio) {
  testing::TempDir dir;
  int port = FreePort();
  // The daemon dials the protocol's own control port, so the radio takes a loopback address
  // where that port is free.
  const uint16_t control[] = {icom::PortControl};
  icom::testing::FakeRadioOptions o;
  o.ip = qm::testing::FreeLoopbackAddress(control);
  o.controlPort = icom::PortControl;
  o.answerStreamRequest = false;
  icom::testing::FakeRadio radio(o);
  std::string db = (dir.path() / "station.db").string();
  Daemon d(dir, {"-lan", o.ip, "-lan-user", "user", "-lan-pass", "secret", "-open", "no", "-quiet",
                 "-listen", "127.0.0.1:" + std::to_string(port), "-db", db});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(
      radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsStreamRequest, 1, 20s))
      << d.Stderr();
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();

  auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(15s), 0) << d.Stderr();
  auto took = std::chrono::steady_clock::now() - t0;
  // The dial alone would run for 10 s and more.
  EXPECT_LT(took, 5s);
  fs::path log = dir.path() / "config" / "quillmoor" / "quillmoor.log";
  std::string logtext = ReadFile(log);
  EXPECT_EQ(logtext.find("did not finish in time"), std::string::npos) << logtext;
  EXPECT_TRUE(radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsLogout));
  EXPECT_TRUE(radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsDisconnect, 2));
}

// One configuration, one process: a second daemon on the same settings database that does not
// find the first one's instance note (another configuration folder, the same -db) is refused
// before it dials the radio or listens, and says why.
TEST(Process, ASecondInstanceOnTheSameSettingsIsRefused) {
  testing::TempDir dir, dir2;
  int port = FreePort();
  Daemon first(dir,
               {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << first.Stderr();

  const std::string config = (dir.path() / "config").string();
  std::string db = config + "/quillmoor/quillmoor.db";
  int port2 = FreePort();
  Daemon second(dir2, {"-mock", "-open", "no", "-quiet", "-listen",
                       "127.0.0.1:" + std::to_string(port2), "-db", db});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(60s), 1) << second.Stderr();
  std::string err = second.Stderr();
  EXPECT_TRUE(err.ends_with("quillmoor: another Quillmoor (process " + std::to_string(first.pid()) +
                            ") is already running with the settings in " + db +
                            "; stop it first, or start this one with its own -db\n"))
      << err;
  EXPECT_EQ(err.find("radio link up"), std::string::npos) << "it dialed the radio: " << err;
  EXPECT_EQ(Curl(port2, "GET", "/api/health").status, 0) << "it listened";
  EXPECT_EQ(Curl(port, "GET", "/api/health").status, 200) << "the first one was disturbed";

  // Once the first has gone, the settings are free again.
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(8s), 0) << first.Stderr();
  testing::TempDir dir3;
  Daemon third(dir3,
               {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port2)},
               {"XDG_CONFIG_HOME=" + config});
  EXPECT_TRUE(Eventually([&] { return Curl(port2, "GET", "/api/health").status == 200; }, 20s))
      << third.Stderr();
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(8s), 0) << third.Stderr();
}

// The development switch turns protections off, and says so when the process starts.
TEST(Process, DevelopmentModeSaysWhatItTurnsOff) {
  testing::TempDir dir;
  int port = FreePort();
  std::string db = (dir.path() / "station.db").string();
  Daemon d(dir, {"-mock", "-dev", "-open", "no", "-quiet", "-listen",
                 "127.0.0.1:" + std::to_string(port), "-db", db});
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();
  EXPECT_NE(d.Stderr().find("development mode: the host guard and the JSON content-type rule "
                            "are off"),
            std::string::npos)
      << d.Stderr();
  // And the guard is off: a foreign host name gets through.
  EXPECT_EQ(Curl(port, "GET", "/api/health", {"-H", "Host: rebind.example"}).status, 200);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();

  // Without the switch nothing is said.
  testing::TempDir plain_dir;
  int plain_port = FreePort();
  Daemon plain(plain_dir, {"-mock", "-open", "no", "-quiet", "-listen",
                           "127.0.0.1:" + std::to_string(plain_port)});
  ASSERT_TRUE(Eventually([&] { return Curl(plain_port, "GET", "/api/health").status == 200; }, 20s))
      << plain.Stderr();
  EXPECT_EQ(plain.Stderr().find("development mode"), std::string::npos) << plain.Stderr();
  plain.Signal(SIGTERM);
  EXPECT_EQ(plain.Wait(8s), 0) << plain.Stderr();
}

TEST(Process, StartUpFailuresExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  testing::TempDir dir;
  std::string db = (dir.path() / "station.db").string();
  // The system picks the busy port as it binds it, so no other test can take it first.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const Case cases[] = {
      {{"-mock", "-hostname", "shack", "-db", db},
       "quillmoor: -hostname enables remote access, which requires a password; set one in the "
       "interface first, on the LAN\n"},
      {{"-mock", "-civ-addr", "0xe0", "-db", db}, "quillmoor: CI-V address 0xE0 is reserved\n"},
      {{"-mock", "-civ-addr", "300", "-db", db},
       "quillmoor: invalid CI-V address \"300\" (try 0xB6 for the IC-7300 MK2)\n"},
      {{"-tx-ident", "0xZZ", "-db", db},
       "quillmoor: invalid -tx-ident \"0xZZ\": want a hex value such as 0x0680\n"},
      {{"-mock", "-listen", busy, "-db", db},
       "quillmoor: cannot listen on " + busy + ": listen tcp " + busy +
           ": bind: address already in use\n"},
  };
  for (const Case& c : cases) {
    Daemon d(dir, c.args);
    ASSERT_TRUE(d.started());
    EXPECT_EQ(d.Wait(60s), 1) << c.args[1];
    std::string err = d.Stderr();
    EXPECT_TRUE(err.ends_with(c.want)) << err;
  }
  close(holder);
}

// A settings database whose web-server settings put the rigctld bridge on `rigctld_port`.
std::string StationWithBridge(const testing::TempDir& dir, int rigctld_port) {
  std::string db = (dir.path() / "station.db").string();
  auto st = store::Open(db);
  EXPECT_TRUE(st.has_value());
  if (!st) return db;
  store::ServerConfig sc = store::DefaultServerConfig();
  sc.RigctldPort = rigctld_port;
  EXPECT_TRUE((*st)->SaveServerConfig(sc));
  EXPECT_TRUE((*st)->Close());
  return db;
}

// What another program beside the daemon does: Hamlib's rigctl reads and sets frequency and
// mode, and keys and unkeys the simulated radio, through the bridge on its configured port.
TEST(Process, RigctlDrivesTheRadioThroughTheBridge) {
  testing::TempDir dir;
  int port = FreePort();
  int rig_port = FreePort();
  std::string db = StationWithBridge(dir, rig_port);
  Daemon d(dir, {"-mock", "-allow-tx", "-open", "no", "-quiet", "-listen",
                 "127.0.0.1:" + std::to_string(port), "-db", db});
  ASSERT_TRUE(d.started());
  auto state = [&] { return Curl(port, "GET", "/api/state").body; };
  ASSERT_TRUE(
      Eventually([&] { return state().find("\"connected\":true") != std::string::npos; }, 30s))
      << d.Stderr();
  using rigctld::testing::Rigctl;
  ASSERT_TRUE(Eventually([&] { return !Rigctl(rig_port, {"v"}).starts_with("<"); }, 30s))
      << d.Stderr();

  EXPECT_EQ(Rigctl(rig_port, {"F", "7074000", "M", "PKTUSB", "3000"}), "");
  EXPECT_TRUE(Eventually([&] { return Rigctl(rig_port, {"f"}) == "7074000\n"; }, 10s));
  // The mode comes back through its own read-back, which may follow the frequency's.
  EXPECT_TRUE(Eventually([&] { return Rigctl(rig_port, {"m"}).starts_with("PKTUSB\n"); }, 10s));
  EXPECT_NE(state().find("\"freqHz\":7074000"), std::string::npos) << state();
  EXPECT_EQ(Rigctl(rig_port, {"M", "LSB", "2400"}), "");
  EXPECT_TRUE(Eventually([&] { return Rigctl(rig_port, {"m"}).starts_with("LSB\n"); }, 10s));

  {
    rigctld::testing::RigctlKeyer keyer(rig_port);
    EXPECT_TRUE(
        Eventually([&] { return state().find("\"txKeyed\":true") != std::string::npos; }, 30s))
        << state();
    EXPECT_EQ(Rigctl(rig_port, {"t"}), "1\n");
    std::string out = keyer.Finish();
    EXPECT_EQ(out.find("RPRT"), std::string::npos) << out;
  }
  EXPECT_TRUE(
      Eventually([&] { return state().find("\"txKeyed\":false") != std::string::npos; }, 10s))
      << state();
  EXPECT_TRUE(Eventually([&] { return Rigctl(rig_port, {"t"}) == "0\n"; }, 20s));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();
  std::string logtext = ReadFile(dir.path() / "config" / "quillmoor" / "quillmoor.log");
  EXPECT_NE(
      logtext.find("msg=\"rigctld bridge listening\" addr=127.0.0.1:" + std::to_string(rig_port)),
      std::string::npos)
      << logtext;
  EXPECT_NE(logtext.find("msg=\"transmit keyed\" holder=rigctld"), std::string::npos) << logtext;
  // Nothing listens once the daemon has gone.
  EXPECT_FALSE(rigctld::testing::Client(rig_port, 2s).Connected());
}

// A bridge port that is taken is only a warning: the daemon runs on without the bridge.
TEST(Process, ABridgePortThatIsTakenIsOnlyAWarning) {
  testing::TempDir dir;
  auto holder = tcp::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::string taken = (*holder)->Addr();
  std::string db = StationWithBridge(dir, std::stoi(taken.substr(taken.rfind(':') + 1)));
  int port = FreePort();
  Daemon d(dir, {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port),
                 "-db", db});
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();
  EXPECT_TRUE(Eventually(
      [&] { return d.Stderr().find("rigctld bridge did not start") != std::string::npos; }, 10s));
  EXPECT_NE(d.Stderr().find("rigctld: listen tcp " + taken + ": bind: address already in use"),
            std::string::npos)
      << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(8s), 0) << d.Stderr();
}

// A newer launch on the same configuration asks the running one to make way over its own API,
// and the older one stops in order: it lets go of the radio, answers, and exits with status 0.
// The newer one then holds the settings, serves, and has left its own note.
TEST(Process, ANewerLaunchTakesOverTheRunningOne) {
  testing::TempDir dir, dir2;
  int port = FreePort();
  Daemon older(dir,
               {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(older.started());
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << older.Stderr();
  fs::path note = dir.path() / "config" / "quillmoor" / "instance.json";
  ASSERT_TRUE(Eventually([&] { return fs::exists(note); }, 10s));
  std::string text = ReadFile(note);
  EXPECT_TRUE(text.starts_with("{\"listen\":\"127.0.0.1:" + std::to_string(port) +
                               "\",\"scheme\":\"http\",\"token\":\""))
      << text;
  EXPECT_NE(text.find("\"pid\":" + std::to_string(older.pid()) + ","), std::string::npos) << text;
  EXPECT_EQ(fs::status(note).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without the token the handshake is refused, even from this machine.
  CurlResult refused = Curl(port, "POST", "/api/shutdown",
                            {"-H", "Content-Type: application/json", "-H",
                             "X-Quillmoor-Instance: guess", "--data", "{}"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"wrong instance token\"}\n");

  int port2 = FreePort();
  Daemon newer(dir2,
               {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port2)},
               {"XDG_CONFIG_HOME=" + (dir.path() / "config").string()});
  ASSERT_TRUE(newer.started());
  EXPECT_EQ(older.Wait(20s), 0) << older.Stderr();
  ASSERT_TRUE(Eventually([&] { return Curl(port2, "GET", "/api/health").status == 200; }, 30s))
      << newer.Stderr();
  EXPECT_TRUE(Eventually(
      [&] {
        return Curl(port2, "GET", "/api/state").body.find("\"connected\":true") !=
               std::string::npos;
      },
      20s));
  EXPECT_NE(older.Stderr().find("a newer launch asked this daemon to exit; making way"),
            std::string::npos)
      << older.Stderr();
  EXPECT_NE(newer.Stderr().find("another Quillmoor was running; it agreed to make way"),
            std::string::npos)
      << newer.Stderr();
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadFile(note).find("\"pid\":" + std::to_string(newer.pid()) + ",") !=
               std::string::npos;
      },
      10s))
      << ReadFile(note);

  // Its own stop removes its own note.
  newer.Signal(SIGTERM);
  EXPECT_EQ(newer.Wait(8s), 0) << newer.Stderr();
  EXPECT_FALSE(fs::exists(note));
}

// Quitting from the interface stops the daemon in order.
TEST(Process, QuitFromTheInterface) {
  testing::TempDir dir;
  int port = FreePort();
  Daemon d(dir, {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(Eventually([&] { return Curl(port, "GET", "/api/health").status == 200; }, 20s))
      << d.Stderr();
  CurlResult quit =
      Curl(port, "POST", "/api/quit", {"-H", "Content-Type: application/json", "--data", "{}"});
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  EXPECT_EQ(d.Wait(10s), 0) << d.Stderr();
  EXPECT_NE(d.Stderr().find("quit requested from the interface"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "quillmoor" / "instance.json"));
}

// The received audio of a whole run, written as a WAV file that outside tools read, at the rate
// the link delivers.
TEST(Process, RecordsTheReceivedAudio) {
  testing::TempDir dir;
  int port = FreePort();
  std::string wav = (dir.path() / "rx.wav").string();
  Daemon d(dir, {"-mock", "-open", "no", "-quiet", "-listen", "127.0.0.1:" + std::to_string(port),
                 "-record-audio", wav});
  ASSERT_TRUE(Eventually(
      [&] {
        return Curl(port, "GET", "/api/state").body.find("\"streaming\":true") != std::string::npos;
      },
      30s))
      << d.Stderr();
  // A second of audio or more.
  EXPECT_TRUE(Eventually([&] { return fs::exists(wav) && fs::file_size(wav) > 44 + 32000; }, 20s));
  d.Signal(SIGINT);
  ASSERT_EQ(d.Wait(10s), 0) << d.Stderr();
  EXPECT_NE(d.Stderr().find("recording received audio"), std::string::npos);
  EXPECT_NE(d.Stderr().find("msg=\"recording written\" file=" + wav), std::string::npos)
      << d.Stderr();
  std::string soxi;
  for (const char* q : {"-r", "-c", "-b"}) {
    auto r = process::Run("soxi", {q, wav}, {.timeout = 30s});
    ASSERT_TRUE(r.has_value());
    soxi += r->out;
  }
  EXPECT_EQ(soxi, "16000\n1\n16\n");
  // The header states exactly what the file holds.
  auto samples = process::Run("soxi", {"-s", wav}, {.timeout = 30s});
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(std::stoull(samples->out) * 2 + 44, fs::file_size(wav));
}

TEST(Process, ARecordingThatCannotBeCreatedFailsTheStart) {
  testing::TempDir dir;
  std::string wav = (dir.path() / "missing" / "rx.wav").string();
  Daemon d(dir, {"-mock", "-open", "no", "-quiet", "-listen",
                 "127.0.0.1:" + std::to_string(FreePort()), "-record-audio", wav});
  EXPECT_EQ(d.Wait(60s), 1);
  EXPECT_TRUE(d.Stderr().ends_with("quillmoor: could not create " + wav + ": open " + wav +
                                   ": no such file or directory\n"))
      << d.Stderr();
}

// The diagnostic modes that run before the store answer with status 0.
TEST(Process, DiagnosticModesRunAndExitZero) {
  testing::TempDir dir;
  Daemon ports(dir, {"-list-ports"});
  EXPECT_EQ(ports.Wait(60s), 0) << ports.Stderr();
  std::string out = ports.Stdout();
  EXPECT_TRUE(
      out.starts_with("No serial ports found.\n") ||
      out.ends_with("Not sure which one? Run with -probe to ask each port what is on it.\n"))
      << out;
  EXPECT_EQ(ports.Stderr().find("not available"), std::string::npos);

  // A network login with the wrong password is an answer: status 0. The radio listens on the
  // protocol's own control port, at a loopback address where that port is free.
  const uint16_t control[] = {icom::PortControl};
  icom::testing::FakeRadioOptions o;
  o.ip = qm::testing::FreeLoopbackAddress(control);
  o.controlPort = icom::PortControl;
  icom::testing::FakeRadio radio(o);
  Daemon login(dir, {"-lan-login", o.ip, "-lan-user", "user", "-lan-pass", "wrong"});
  EXPECT_EQ(login.Wait(30s), 0) << login.Stderr();
  EXPECT_EQ(login.Stdout(), "Authenticating to " + o.ip +
                                " as \"user\"...\n\n"
                                "  REJECTED: the radio refused that username or password.\n"
                                "  Check MENU > SET > Network > Network User1 ID and Password.\n");

  Daemon probe(dir, {"-lan-probe", o.ip});
  EXPECT_EQ(probe.Wait(30s), 0) << probe.Stderr();
  EXPECT_NE(probe.Stdout().find("  RADIO FOUND at " + o.ip + ":50001\n"), std::string::npos)
      << probe.Stdout();

  Daemon scan(dir, {"-lan-scan", "10.0.0.0/33"});
  EXPECT_EQ(scan.Wait(60s), 1);
  EXPECT_NE(scan.Stderr().find("quillmoor: invalid network \"10.0.0.0/33\" (try 172.24.50.0/24 "
                               "or \"auto\"): "),
            std::string::npos)
      << scan.Stderr();
}

// The test tone and the radio report run against the simulated radio with the whole daemon up,
// and the process ends with their result.
TEST(Process, TestToneAndRadioReportOnTheSimulatedRadio) {
  testing::TempDir dir;
  std::string db = (dir.path() / "station.db").string();
  {
    auto st = store::Open(db);
    ASSERT_TRUE(st.has_value());
    store::RadioConfig rc = store::DefaultConfig();
    rc.Transport = "mock";
    rc.AllowTX = true;
    rc.TXAudio = true;
    ASSERT_TRUE((*st)->SaveConfig(rc));
    ASSERT_TRUE((*st)->Close());
  }
  Daemon tone(dir, {"-tx-tone", "1", "-open", "no", "-quiet", "-listen",
                    "127.0.0.1:" + std::to_string(FreePort()), "-db", db});
  EXPECT_EQ(tone.Wait(40s), 0) << tone.Stderr();
  std::string err = tone.Stderr();
  EXPECT_NE(err.find("TRANSMIT TEST TONE: this will key the radio"), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"transmit keyed\" holder=tx-tone-test"), std::string::npos) << err;
  EXPECT_NE(err.find("test tone finished, radio confirmed unkeyed"), std::string::npos) << err;

  // An interrupt in the middle of a long tone: the radio is let go and confirmed unkeyed,
  // and the process ends as after a normal stop.
  Daemon interrupted(dir, {"-tx-tone", "60", "-open", "no", "-quiet", "-listen",
                           "127.0.0.1:" + std::to_string(FreePort()), "-db", db});
  ASSERT_TRUE(Eventually(
      [&] { return interrupted.Stderr().find("sending test tone") != std::string::npos; }, 40s))
      << interrupted.Stderr();
  auto t0 = std::chrono::steady_clock::now();
  interrupted.Signal(SIGINT);
  EXPECT_EQ(interrupted.Wait(20s), 0) << interrupted.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(interrupted.Stderr().find("test tone finished, radio confirmed unkeyed"),
            std::string::npos)
      << interrupted.Stderr();
  EXPECT_EQ(interrupted.Stderr().find("RADIO MAY STILL BE TRANSMITTING"), std::string::npos)
      << interrupted.Stderr();

  std::string report = (dir.path() / "report.json").string();
  Daemon rep(dir, {"-radio-report", report, "-open", "no", "-quiet", "-listen",
                   "127.0.0.1:" + std::to_string(FreePort()), "-db", db});
  EXPECT_EQ(rep.Wait(90s), 0) << rep.Stderr();
  EXPECT_NE(rep.Stdout().find("  Radio report written to " + report), std::string::npos)
      << rep.Stdout();
  EXPECT_NE(ReadFile(report).find("\"transport\": \"mock\""), std::string::npos);
}

}  // namespace
}  // namespace qm::daemon
