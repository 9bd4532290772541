#include "logfile.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "base/text.h"

namespace qm::daemon {
namespace {

// The configuration folder holds the password hash and the session keys: private to the user,
// whichever of the log file and the store makes it first.
constexpr mode_t kConfigFolderMode = 0700;

Error PathError(std::string_view op, std::string_view path, int e) {
  return Errorf("{} {}: {}", op, path, ErrnoText(e));
}

// Creates `path` and any missing parents with exactly `mode`, whatever the file-creation mask;
// an existing directory is fine and keeps its mode (it may be a shared one).
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    QM_RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process made it in the meantime: it is theirs, and keeps its mode.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, e));
  }
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

// Moves `path` to `path` + ".1", replacing an older generation. Failures are ignored: at worst
// the log keeps growing in place.
void ShiftGeneration(const std::string& path) {
  std::string old = path + ".1";
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

Status WriteFully(int fd, std::string_view bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", ErrnoText(errno)));
    }
    if (n == 0) return Fail("write: short write");
    written += static_cast<size_t>(n);
  }
  return Ok();
}

// ---- crash reports ----

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_reporting{false};
std::mutex g_install_mu;
bool g_installed = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Everything below runs inside a signal handler or a dying process: only write(2) and
// fixed buffers.
void RawWrite(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void ReportBytes(const char* p, size_t n) {
  int fd = g_crash_fd.load();
  if (fd >= 0) RawWrite(fd, p, n);
  RawWrite(STDERR_FILENO, p, n);
}

void ReportText(const char* s) { ReportBytes(s, std::strlen(s)); }

void ReportNumber(uint64_t v, int base) {
  char buf[24];
  size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0 && i > 0);
  ReportBytes(buf + i, sizeof buf - i);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
  }
  return "signal";
}

void ReportStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ReportText("\nstack:\n");
  int fd = g_crash_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  // One report per process, even when several threads fault at once.
  if (!g_reporting.exchange(true)) {
    ReportText("\nfatal error: ");
    ReportText(SignalName(sig));
    ReportText(" (signal ");
    ReportNumber(static_cast<uint64_t>(sig), 10);
    ReportText(")");
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
      ReportText(" at address 0x");
      ReportNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    ReportText("\nunix time ");
    ReportNumber(static_cast<uint64_t>(::time(nullptr)), 10);
    ReportText(", pid ");
    ReportNumber(static_cast<uint64_t>(::getpid()), 10);
    ReportStack();
  }
  // Let the default action end the process (with a core dump where enabled) once this
  // handler returns and the re-raised signal is unblocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void OnTerminate() {
  std::string msg = "\nfatal error: ";
  if (std::exception_ptr ep = std::current_exception()) {
    std::string type = "unknown";
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      type = (status == 0 && name != nullptr) ? name : t->name();
      std::free(name);
    }
    msg += "uncaught exception of type " + type;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      msg += ": ";
      msg += e.what();
    } catch (...) {
    }
  } else {
    msg += "terminate called without an active exception";
  }
  msg += "\n";
  ReportBytes(msg.data(), msg.size());
  // The abort report that follows carries the stack.
  std::abort();
}

Status InstallCrashHandlers() {
  std::lock_guard lock(g_install_mu);
  if (g_installed) return Ok();

  // The first backtrace loads the unwinder, which allocates: do it now rather than in a handler.
  void* warm[1];
  ::backtrace(warm, 1);

  // A stack overflow can only be reported from a stack of its own.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return Fail(Errorf("sigaction {}: {}", SignalName(sig), ErrnoText(errno)));
    }
  }
  std::set_terminate(OnTerminate);
  g_installed = true;
  return Ok();
}

}  // namespace

// ---- FdWriter ----

Result<size_t> FdWriter::Write(std::string_view bytes) {
  // Keep a vanished reader from raising SIGPIPE: block it around the write and swallow the
  // one this write may have raised.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  size_t written = 0;
  Status st = WriteFully(fd_, bytes, written);

  if (!st && !was_pending) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!st) return Fail(st.error());
  return written;
}

// ---- RotatingFile ----

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string path, int64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int64_t size = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0) size = st.st_size;
  return std::unique_ptr<RotatingFile>(new RotatingFile(fd, std::move(path), size, limit));
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t RotatingFile::Count() const {
  std::lock_guard lock(mu_);
  return n_;
}

Result<size_t> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (n_ > limit_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ShiftGeneration(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Without a new file the count stays past the limit, so the next write tries again.
    if (fd < 0) return Fail(PathError("open", path_, errno));
    fd_ = fd;
    n_ = 0;
  }
  size_t written = 0;
  Status st = WriteFully(fd_, bytes, written);
  n_ += static_cast<int64_t>(written);
  if (!st) return Fail(Wrapf(st.error(), "{}", path_));
  return written;
}

// ---- TeeWriter ----

Result<size_t> TeeWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (file_) {
    auto r = file_->Write(bytes);
    if (!r) return r;
  }
  if (console_) {
    auto r = console_->Write(bytes);
    if (!r) console_.reset();
  }
  return bytes.size();
}

bool TeeWriter::HasConsole() const {
  std::lock_guard lock(mu_);
  return console_ != nullptr;
}

void WriterSink::Write(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  w_->Write(buf).IgnoreError();  // a logger has nowhere to report its own failure
}

// ---- log file ----

Result<std::string> UserConfigDir(const Getenv& getenv) {
  std::string dir = getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = getenv("HOME");
    if (dir.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  if (dir[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

Result<std::string> AppFolder(const Getenv& getenv) {
  QM_ASSIGN_OR_RETURN(std::string base, UserConfigDir(getenv));
  std::string folder = base + "/" + std::string(kAppFolderName);
  QM_RETURN_IF_ERROR(MkdirAll(folder, kConfigFolderMode));
  return folder;
}

LogFile OpenLogFileIn(const std::string& folder, int64_t limit) {
  if (!MkdirAll(folder, kConfigFolderMode)) return {};
  std::string path = folder + "/" + std::string(kLogFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limit) ShiftGeneration(path);
  auto f = RotatingFile::Open(path, limit);
  if (!f) return {};
  return LogFile{std::shared_ptr<RotatingFile>(std::move(*f)), path, folder};
}

LogFile OpenLogFile(const Getenv& getenv) {
  auto folder = AppFolder(getenv);
  if (!folder) return {};
  return OpenLogFileIn(*folder);
}

log::Logger NewProcessLogger(const LogFile& file, bool verbose, std::shared_ptr<Writer> console) {
  if (!console) console = std::make_shared<FdWriter>(STDERR_FILENO);
  auto tee = std::make_shared<TeeWriter>(file.file, std::move(console));
  return log::Logger({std::make_shared<WriterSink>(std::move(tee))},
                     verbose ? log::Level::kDebug : log::Level::kInfo);
}

// ---- crash log ----

Result<int> PrepareCrashLog(const std::string& folder) {
  std::string path = folder + "/" + std::string(kCrashLogName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) ShiftGeneration(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Status SetCrashOutput(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Fail(Errorf("crash output: {}", ErrnoText(errno)));
  if (auto st = InstallCrashHandlers(); !st) {
    ::close(copy);
    return st;
  }
  int old = g_crash_fd.exchange(copy);
  if (old >= 0) ::close(old);
  return Ok();
}

void SetUpCrashLog(const std::string& folder, const log::Logger& logger) {
  auto fd = PrepareCrashLog(folder);
  if (!fd) return;
  Status st = SetCrashOutput(*fd);
  ::close(*fd);
  if (!st) logger.Warn("crash log unavailable", "err", st.error());
}

}  // namespace qm::daemon
