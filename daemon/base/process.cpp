#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "base/text.h"

extern char** environ;

namespace qm::process {
namespace {

Error StartError(const std::string& program, std::string why) {
  return Error(ErrStart, fmt::format("process: could not start {}: {}", text::Quote(program), why));
}

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps the descriptors this module hands to a child clear of 0, 1 and 2, so that putting
// them in place in the child never overwrites one with another.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(AboveStdio(fds[0]));
  write_end = Fd(AboveStdio(fds[1]));
  return read_end.valid() && write_end.valid();
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else from the search path.
Result<std::string> Resolve(const std::string& program) {
  if (program.empty()) return Fail(StartError(program, "empty program name"));
  if (HasNul(program)) return Fail(StartError(program, "invalid program name"));
  if (program.find('/') != std::string::npos) return program;
  auto found = LookPath(program);
  if (!found) {
    return Fail(Error::Wrap(
        ErrStart, fmt::format("process: could not start {}", text::Quote(program)), found.error()));
  }
  return *found;
}

// Everything execve needs, built before the child exists.
struct Exec {
  std::vector<std::string> strings;  // program path, arguments, then NAME=value entries
  size_t nargs = 0;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // Points argv and envp into `strings`; called once the value has stopped moving.
  void Prepare() {
    argv.clear();
    envp.clear();
    for (size_t i = 0; i < nargs; ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (size_t i = nargs; i < strings.size(); ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
  }
};

Result<Exec> BuildExec(const std::string& program, const std::string& path,
                       const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& a : args) {
    if (HasNul(a)) return Fail(StartError(program, "an argument holds a NUL byte"));
  }
  std::vector<std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [key, value] : env) {
    if (key.empty() || key.find('=') != std::string::npos || HasNul(key) || HasNul(value)) {
      return Fail(
          StartError(program, fmt::format("invalid environment name {}", text::Quote(key))));
    }
    std::string prefix = key + "=";
    std::erase_if(vars, [&](const std::string& v) { return v.starts_with(prefix); });
    vars.push_back(prefix + value);
  }
  Exec x;
  x.strings.reserve(1 + args.size() + vars.size());
  x.strings.push_back(path);
  for (const auto& a : args) x.strings.push_back(a);
  for (auto& v : vars) x.strings.push_back(std::move(v));
  x.nargs = 1 + args.size();
  return x;
}

// Signals whose disposition a child should not inherit from a daemon that ignores or
// catches them.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                 SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// What is kept of one output stream.
struct Capture {
  size_t cap = 0;
  bool keep_tail = false;
  std::string data;
  bool truncated = false;

  void Add(const char* p, size_t n) {
    if (!keep_tail) {
      size_t room = cap - std::min(cap, data.size());
      if (n > room) truncated = true;
      data.append(p, std::min(n, room));
      return;
    }
    data.append(p, n);
    // Trim in large steps so a chatty program does not cost a copy per read.
    if (data.size() > 2 * cap + 65536) Trim();
  }
  void Trim() {
    if (keep_tail && data.size() > cap) {
      data.erase(0, data.size() - cap);
      truncated = true;
    }
  }
};

// Reads what is available; false at end of stream (or a read error).
bool Drain(Fd& fd, Capture& into) {
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.Add(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.Reset();
    return false;
  }
}

// While alive, SIGPIPE is blocked on this thread, so writing to a child that stopped reading
// gives EPIPE instead of ending the whole process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void Reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status Output::Check() const {
  if (exit_code == 0) return Ok();
  if (timed_out) return Fail(Error(ErrExit, "timed out"));
  if (canceled) return Fail(Error(ErrExit, "canceled"));
  if (signal != 0) {
    const char* name = strsignal(signal);
    return Fail(Error(
        ErrExit, "signal: " + (name != nullptr ? text::ToLower(name) : std::to_string(signal))));
  }
  return Fail(Error(ErrExit, fmt::format("exit status {}", exit_code)));
}

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error(ErrNotFound, fmt::format("exec: {}: executable file not found in $PATH",
                                               text::Quote(name))));
  };
  if (name.empty() || HasNul(name)) return not_found();
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Fail(
        Error(ErrNotFound, fmt::format("exec: {}: not an executable file", text::Quote(name))));
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return not_found();
  for (const std::string& dir : text::Split(path, ":")) {
    // A relative entry (empty means ".") would run whatever lies in the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) {
    return Fail(Errorf("process: cannot find the executable's path: {}", ErrnoText(errno)));
  }
  std::string path(buf, static_cast<size_t>(n));
  // The file may have been renamed or replaced since it started (a self-update does both).
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<Output> Run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options, std::stop_token stop) {
  QM_ASSIGN_OR_RETURN(std::string path, Resolve(program));
  QM_ASSIGN_OR_RETURN(Exec exec, BuildExec(program, path, args, options.env));
  exec.Prepare();
  if (!options.dir.empty()) {
    struct stat st {};
    if (stat(options.dir.c_str(), &st) != 0) {
      return Fail(StartError(program, fmt::format("working folder {}: {}", text::Quote(options.dir),
                                                  ErrnoText(errno))));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(StartError(
          program, fmt::format("working folder {}: not a folder", text::Quote(options.dir))));
    }
  }
  if (stop.stop_requested()) {
    Output out;
    out.canceled = true;
    return out;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  bool pipes_ok = MakePipe(out_r, out_w);
  if (pipes_ok && !options.combine_output) pipes_ok = MakePipe(err_r, err_w);
  if (pipes_ok && options.stdin_text) {
    pipes_ok = MakePipe(in_r, in_w);
  } else if (pipes_ok) {
    in_r = Fd(AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC)));
    pipes_ok = in_r.valid();
  }
  if (!pipes_ok) return Fail(StartError(program, ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, options.combine_output ? out_w.get() : err_w.get(), 2);
  // Nothing else of this process reaches the program: a descriptor opened without
  // close-on-exec (a listening socket, say) would otherwise stay open in it, and a program
  // that runs for minutes would keep the web server's port from being bound again.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a time-out can kill whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  for (int s : kResetSignals) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(StartError(program, ErrnoText(rc)));

  // The child holds its own copies now.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  Capture out{options.max_output, options.keep_tail, {}, false};
  Capture err{options.max_output, options.keep_tail, {}, false};
  SetNonBlocking(out_r.get());
  if (err_r.valid()) SetNonBlocking(err_r.get());
  std::string_view to_write;
  if (in_w.valid()) {
    SetNonBlocking(in_w.get());
    to_write = *options.stdin_text;
    if (to_write.empty()) in_w.Reset();
  }

  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.valid()) {
    on_stop.emplace(stop, [fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
    });
  }
  // Without a process descriptor (older kernels) the exit is noticed by checking often.
  Fd pidfd(PidfdOpen(pid));

  SigpipeGuard sigpipe;
  Output result;
  int status = 0;
  bool exited = false;
  bool killed = false;
  const bool limited = options.timeout > Duration::zero();
  // Held at the end of the clock's range: a time limit of "for ever" must not wrap round.
  const auto deadline = DeadlineAfter(std::chrono::steady_clock::now(), options.timeout);

  while (!exited && !killed) {
    pollfd fds[5];
    int nfds = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_r.valid()) fds[i_out = nfds++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = nfds++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) fds[i_in = nfds++] = {in_w.get(), POLLOUT, 0};
    if (pidfd.valid()) fds[i_pid = nfds++] = {pidfd.get(), POLLIN, 0};
    if (wake.valid()) fds[i_wake = nfds++] = {wake.get(), POLLIN, 0};

    int wait_ms = -1;
    if (limited) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    if (!pidfd.valid() || !wake.valid()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    int n = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      if (i_out >= 0 && fds[i_out].revents != 0) Drain(out_r, out);
      if (i_err >= 0 && fds[i_err].revents != 0) Drain(err_r, err);
      if (i_in >= 0 && fds[i_in].revents != 0) {
        ssize_t w = write(in_w.get(), to_write.data(), to_write.size());
        if (w > 0) {
          to_write.remove_prefix(static_cast<size_t>(w));
          if (to_write.empty()) in_w.Reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          // The program closed its input (EPIPE) without reading it all: not our failure.
          if (errno == EPIPE) sigpipe.Raised();
          in_w.Reset();
        }
      }
    }
    if (stop.stop_requested()) {
      result.canceled = true;
      killed = true;
    } else if (limited && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      killed = true;
    }
    if (killed) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      Reap(pid, status);
      exited = true;
      break;
    }
    if (i_pid < 0 || fds[i_pid].revents != 0 || (!out_r.valid() && !err_r.valid())) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
  }
  if (!exited) {
    // poll itself failed: do not leave the child behind.
    kill(-pid, SIGKILL);
    Reap(pid, status);
  }
  // What the program wrote before it ended is already in the pipes; anything it left running
  // may write more, which is not waited for.
  if (out_r.valid()) Drain(out_r, out);
  if (err_r.valid()) Drain(err_r, err);
  out.Trim();
  err.Trim();

  if (WIFEXITED(status)) {
    // It ended on its own, even if the limit or a stop came at the same moment.
    result.timed_out = false;
    result.canceled = false;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = std::move(out.data);
  result.out_truncated = out.truncated;
  result.err = std::move(err.data);
  result.err_truncated = err.truncated;
  return result;
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  QM_ASSIGN_OR_RETURN(std::string path, Resolve(program));
  QM_ASSIGN_OR_RETURN(Exec exec, BuildExec(program, path, args, {}));
  exec.Prepare();
  Fd null(AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC)));
  Fd report_r, report_w;
  if (!null.valid() || !MakePipe(report_r, report_w)) {
    return Fail(StartError(program, ErrnoText(errno)));
  }
  sigset_t empty;
  sigemptyset(&empty);

  // Two forks: the middle process exits at once, so the program is adopted by init and never
  // lingers as this process's zombie. Between fork and exec only async-signal-safe calls.
  pid_t middle = fork();
  if (middle < 0) return Fail(StartError(program, ErrnoText(errno)));
  if (middle == 0) {
    setsid();
    pid_t child = fork();
    if (child != 0) {
      if (child < 0) {
        int e = errno;
        [[maybe_unused]] ssize_t n = write(report_w.get(), &e, sizeof e);
        _exit(1);
      }
      _exit(0);
    }
    for (int s : kResetSignals) signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    dup2(null.get(), 0);
    dup2(null.get(), 1);
    dup2(null.get(), 2);
    execve(path.c_str(), exec.argv.data(), exec.envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = write(report_w.get(), &e, sizeof e);
    _exit(127);
  }
  report_w.Reset();
  int status = 0;
  Reap(middle, status);
  // The report pipe closes on a successful exec; an error number arrives otherwise.
  int child_errno = 0;
  ssize_t got;
  while ((got = read(report_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    return Fail(StartError(program, ErrnoText(child_errno)));
  }
  return Ok();
}

}  // namespace qm::process
