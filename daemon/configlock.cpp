#include "configlock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qm::daemon {

namespace {

std::string ErrText(int e) { return std::generic_category().message(e); }

// The process id written by the holder, or "" when the file holds none.
std::string HolderPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char c : s) {
    if (c < '0' || c > '9') return "";
  }
  return s;
}

}  // namespace

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<ConfigLock> ConfigLock::Acquire(std::string_view db_path) {
  ConfigLock lock;
  lock.path_ = std::string(db_path) + ".lock";
  // A lock file of its own rather than the database: the database library takes its own
  // locks on that file, and on some network file systems a whole-file lock would collide
  // with them.
  int fd = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(Errorf("cannot lock the configuration: open {}: {}", lock.path_, ErrText(errno)));
  }
  lock.fd_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string pid = HolderPid(fd);
      std::string who =
          pid.empty() ? "another Quillmoor" : "another Quillmoor (process " + pid + ")";
      return Fail(Error(ErrConfigInUse,
                        fmt::format("{} is already running with the settings in {}; stop it "
                                    "first, or start this one with its own -db",
                                    who, db_path)));
    }
    return Fail(Errorf("cannot lock the configuration: {}: {}", lock.path_, ErrText(e)));
  }
  // Who holds it, for the message a second process gives. Only informative: the lock itself is
  // what counts, so a failed write changes nothing.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return lock;
}

}  // namespace qm::daemon
