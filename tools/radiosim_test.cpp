#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "civ/frame.h"
#include "radiosim_options.h"
#include "radiosim_server.h"
#include "testing/wait.h"
#include "transport/mock.h"

extern char** environ;

namespace qm::tools {
namespace {

using namespace std::chrono_literals;

// The address the radio answers at follows the chosen radio unless one is given.
TEST(RadiosimArgsTest, AddressAndRadio) {
  struct Case {
    std::vector<std::string> args;
    uint8_t want_addr;
    std::string want_describe;
  };
  std::vector<Case> cases = {
      {{}, 0x94, "mock IC-7300 MK2 (no hardware)"},
      {{"-mock-radio", "ic706"}, 0x58, "mock IC-706MKIIG (no hardware)"},
      {{"--mock-radio=ic706"}, 0x58, "mock IC-706MKIIG (no hardware)"},
      {{"-mock-radio", "ic706", "-civ-addr", "0x4E"}, 0x4E, "mock IC-706MKIIG (no hardware)"},
      {{"-civ-addr=0xB6", "-mock-radio", "ic706"}, 0xB6, "mock IC-706MKIIG (no hardware)"},
      {{"-civ-addr", "0xA4"}, 0xA4, "mock IC-7300 MK2 (no hardware)"},
      {{"-mock-radio", "ic7300"}, 0x94, "mock IC-7300 MK2 (no hardware)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = ParseSimArgs(c.args);
    ASSERT_TRUE(opts.has_value()) << opts.error().message();
    EXPECT_FALSE(opts->help);
    auto radio = transport::NewMockWith(opts->radio);
    EXPECT_EQ(radio->CIVAddress(), c.want_addr);
    EXPECT_EQ(radio->Describe(), c.want_describe);
  }
}

TEST(RadiosimArgsTest, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"-civ-addr", "0"}, false, "bad CI-V address \"0\""},
      {{"-civ-addr", "0x100"}, false, "bad CI-V address \"0x100\""},
      {{"-civ-addr", "94h"}, false, "bad CI-V address \"94h\""},
      {{"-civ-addr"}, false, "bad CI-V address \"\""},
      {{"-port", "/dev/ttyUSB0"}, true, "unknown option \"-port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = ParseSimArgs(c.args);
    ASSERT_FALSE(opts.has_value());
    EXPECT_EQ(Is(opts.error(), ErrUsage), c.usage);
    EXPECT_EQ(opts.error().message(), c.want);
  }
  for (std::string help : {"-h", "-help", "--help"}) {
    auto opts = ParseSimArgs({help});
    ASSERT_TRUE(opts.has_value()) << help;
    EXPECT_TRUE(opts->help);
  }
}

// Hamlib's rigctl is a real peer: it speaks CI-V to an IC-7300 (model 3073, address 0x94)
// the way much other station software does.
class RigctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rigctl = process::LookPath("rigctl");
    ASSERT_TRUE(rigctl.has_value())
        << "rigctl is not installed (Debian package libhamlib-utils; scripts/bootstrap "
           "installs it)";
    rigctl_ = *rigctl;
    transport::MockConfig cfg;
    cfg.Addr = 0x94;
    std::shared_ptr<transport::Transport> radio = transport::NewMockWith(cfg);
    auto server = PtyServer::Start(radio);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  // Runs one rigctl session with `commands` and gives its output lines.
  std::vector<std::string> Rigctl(std::vector<std::string> commands) {
    std::vector<std::string> args = {"-m", "3073", "-r", server_->path(), "-s", "115200"};
    args.insert(args.end(), commands.begin(), commands.end());
    process::Options opts;
    opts.timeout = 30s;
    auto out = process::Run(rigctl_, args, opts);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(out->Success()) << "rigctl failed: " << out->Check().error().message() << "\n"
                                << out->err;
    std::vector<std::string> lines;
    for (auto& l : text::Split(text::TrimSpace(out->out), "\n")) {
      lines.emplace_back(text::TrimSpace(l));
    }
    return lines;
  }

  std::string rigctl_;
  std::unique_ptr<PtyServer> server_;
};

TEST_F(RigctlTest, ReadsTheSimulatedRadio) {
  EXPECT_EQ(Rigctl({"f", "m"}), (std::vector<std::string>{"14074000", "USB", "2700"}));
}

TEST_F(RigctlTest, SetsFrequencyAndModeThatStayInTheRadio) {
  Rigctl({"F", "7074000", "M", "CW", "500"});
  // A fresh session has no cache: the answers come from the simulated radio.
  EXPECT_EQ(Rigctl({"f", "m"}), (std::vector<std::string>{"7074000", "CW", "500"}));
  Rigctl({"F", "3573000", "M", "LSB", "0"});
  auto got = Rigctl({"f", "m"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "3573000");
  EXPECT_EQ(got[1], "LSB");
}

// Reads from `fd` until `done` says the text is complete or `limit` passes.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A script starts the simulator with its standard output on a pipe and reads the terminal's
// path from it while the simulator keeps running; the path leads to the radio at once.
TEST(RadiosimProcessTest, PathReachesAReadingScriptWhileItRuns) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = QM_RADIOSIM_EXE;
  std::vector<char*> argv = {exe.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  const std::string line = ReadUntil(
      out[0], [](const std::string& s) { return s.find('\n') != std::string::npos; }, 20s);
  ::close(out[0]);
  ASSERT_TRUE(line.ends_with("\n"))
      << "no path on standard output while running: \"" << line << "\"";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the simulator ended";
  const std::string path = line.substr(0, line.size() - 1);
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << path;

  // The path is the radio: a frequency read is answered.
  const int tty = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0) << path << ": " << std::strerror(errno);
  termios tio{};
  ::tcgetattr(tty, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(tty, TCSANOW, &tio);
  const auto ask = civ::Frame{0x94, civ::AddrController, 0x03, {}}.Encode();
  ASSERT_EQ(::write(tty, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
  std::vector<civ::Frame> answers;
  ReadUntil(
      tty,
      [&](const std::string& s) {
        answers =
            civ::Scanner().Feed(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        for (const auto& f : answers) {
          if (f.Cmd == 0x03 && f.To == civ::AddrController) return true;
        }
        return false;
      },
      10s);
  ::close(tty);
  const auto freq = std::find_if(answers.begin(), answers.end(), [](const civ::Frame& f) {
    return f.Cmd == 0x03 && f.To == civ::AddrController;
  });
  ASSERT_NE(freq, answers.end()) << "the radio did not answer a frequency read";
  EXPECT_EQ(freq->Payload, (std::vector<uint8_t>{0x00, 0x40, 0x07, 0x14, 0x00}));

  // A stop signal ends it cleanly.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(qm::testing::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s))
      << "the simulator did not stop";
  reaper.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::tools
