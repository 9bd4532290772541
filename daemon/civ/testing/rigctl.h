// Test support: runs Hamlib's rigctl against one side of a pseudo-terminal pair and plays
// the radio on the other, so that the codecs can be checked against a real peer's bytes.
// Header-only; used by the CI-V and CAT tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace qm::civ::testing {

// The rigctl program on PATH, or "" when Hamlib's utilities are not installed.
inline std::string FindRigctl() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/rigctl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

inline constexpr const char* kMissingRigctl =
    "Hamlib's rigctl is not installed; install the Debian package libhamlib-utils "
    "(scripts/bootstrap does)";

struct PeerRun {
  std::string error;             // set when the run could not be made at all
  std::vector<uint8_t> written;  // every byte rigctl wrote to the radio port
  bool exited = false;           // rigctl ended by itself within the time limit
};

// Answers the bytes rigctl has written so far: takes each new chunk and returns the bytes
// the radio sends back (possibly none).
using Responder = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;

// Runs `rigctl -m model -r <pty> -s baud commands...`, feeding what it writes to `respond`
// and writing the answers back, until rigctl ends or `limit` passes (then it is killed).
// rigctl's standard error goes to `log_path` when one is given (its -v lines, say), else
// nowhere.
inline PeerRun RunRigctl(int model, int baud, const std::vector<std::string>& commands,
                         const Responder& respond,
                         std::chrono::milliseconds limit = std::chrono::seconds(5),
                         const std::string& log_path = "") {
  PeerRun run;
  std::string rigctl = FindRigctl();
  if (rigctl.empty()) {
    run.error = kMissingRigctl;
    return run;
  }
  int master = -1;
  int slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    run.error = std::string("openpty: ") + std::strerror(errno);
    return run;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);

  std::vector<std::string> args{rigctl, "-m", std::to_string(model), "-r",
                                name,   "-s", std::to_string(baud)};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (log_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, rigctl.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run.error = "spawn " + rigctl + ": " + std::strerror(rc);
    close(master);
    close(slave);
    return run;
  }

  // The slave stays open here too, so the master never sees a hang-up between rigctl's
  // own opens and closes of the port.
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint8_t buf[4096];
  for (;;) {
    pollfd pfd{.fd = master, .events = POLLIN, .revents = 0};
    int n = poll(&pfd, 1, 20);
    if (n > 0 && (pfd.revents & POLLIN)) {
      ssize_t got = read(master, buf, sizeof buf);
      if (got > 0) {
        std::span<const uint8_t> chunk(buf, static_cast<size_t>(got));
        run.written.insert(run.written.end(), chunk.begin(), chunk.end());
        std::vector<uint8_t> answer = respond(chunk);
        if (!answer.empty() && write(master, answer.data(), answer.size()) < 0) break;
        continue;
      }
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exited = true;
      pid = -1;
      // Collect anything still in flight.
      while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
        ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;
        run.written.insert(run.written.end(), buf, buf + got);
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  close(slave);
  return run;
}

// Whether `needle` occurs in `hay` as a run of bytes.
inline bool Contains(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  if (needle.empty() || needle.size() > hay.size()) return needle.empty();
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

}  // namespace qm::civ::testing
