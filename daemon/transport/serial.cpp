#include "transport/serial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace qm::transport {
namespace {

Error Errno(int err) { return Error(ErrnoText(err)); }

std::optional<speed_t> SpeedFor(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return std::nullopt;
  }
}

// Puts the port into raw 8N1 at `speed`. The modem-control lines are left as the open set them.
Status Configure(int fd, speed_t speed) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return Fail(Errno(errno));
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads are timed by poll(); the descriptor itself never waits.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return Fail(Errno(errno));
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return Fail(Errno(errno));
  return Ok();
}

int ToMillis(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 100000));
}

}  // namespace

Result<std::unique_ptr<SerialPort>> OpenSerial(std::string_view name_view, int baud) {
  std::string name(name_view);
  auto open_error = [&](Error cause) {
    return Fail(Wrapf(std::move(cause), "transport: open {}", name));
  };
  auto speed = SpeedFor(baud);
  if (!speed) return open_error(Errorf("unsupported baud rate {}", baud));

  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY) return open_error(Error(ErrPortBusy));
    return open_error(Errno(errno));
  }
  // The lock comes before anything touches the line, so a port that a running link holds is
  // left exactly as it is. TIOCEXCL alone does not stop a privileged process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return open_error(Error(ErrPortBusy));
    return open_error(Errno(err));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    ::close(fd);
    if (err == ENOTTY) return open_error(Error("not a serial port"));
    return open_error(Errno(err));
  }
  if (auto st = Configure(fd, *speed); !st) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return open_error(st.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return Fail(Wrapf(Errno(err), "transport: set read timeout on {}", name));
  }
  return std::unique_ptr<SerialPort>(new SerialPort(std::move(name), baud, fd, wake));
}

SerialPort::SerialPort(std::string name, int baud, int fd, int wake_fd)
    : name_(std::move(name)), baud_(baud), fd_(fd), wake_fd_(wake_fd) {}

// An owner that wants to know whether the port closed cleanly calls Close() first; here the
// descriptor is released either way.
SerialPort::~SerialPort() { Close().IgnoreError(); }

std::string SerialPort::Describe() const {
  return fmt::format("serial {} @ {} baud", name_, baud_);
}

bool SerialPort::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void SerialPort::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

Status SerialPort::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  uint64_t one = 1;
  // The eventfd stays readable from now on, so every wait on the port returns.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  idle_.wait(lock, [&] { return users_ == 0; });
  ::ioctl(fd_, TIOCNXCL);
  int rc = ::close(fd_);
  int err = errno;
  ::close(wake_fd_);
  fd_closed_ = true;
  if (rc != 0) return Fail(Wrapf(Errno(err), "transport: close {}", name_));
  return Ok();
}

Result<int> SerialPort::WaitFor(short events, int timeout_ms) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapf(Errno(errno), "transport: poll {}", name_));
    }
    if (fds[1].revents != 0) return Fail(Error(ErrClosedPipe));
    if (rc == 0) return 0;
    if (fds[0].revents & events) return 1;
    // Hang-up or error without data: the device has gone.
    return Fail(Error(ErrPortGone, fmt::format("transport: {}: device disconnected", name_)));
  }
}

Result<size_t> SerialPort::Read(std::span<uint8_t> buf) { return ReadFor(buf, kSerialReadTimeout); }

Result<size_t> SerialPort::ReadFor(std::span<uint8_t> buf, Duration max_wait) {
  if (!Enter()) return Fail(Error(ErrClosedPipe));
  struct Guard {
    SerialPort* p;
    ~Guard() { p->Leave(); }
  } guard{this};
  if (buf.empty()) return size_t{0};
  int timeout = ToMillis(std::min(max_wait, kSerialReadTimeout));
  QM_ASSIGN_OR_RETURN(int ready, WaitFor(POLLIN, timeout));
  if (ready == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    // poll() said readable and nothing came (end of file), or the driver reported an I/O
    // error: an unplugged adapter does this, and every later read would return at once.
    if (n == 0 || errno == EIO || errno == ENXIO || errno == ENODEV) {
      return Fail(Error(ErrPortGone, fmt::format("transport: {}: device disconnected", name_)));
    }
    return Fail(Wrapf(Errno(errno), "transport: read {}", name_));
  }
}

Result<size_t> SerialPort::Write(std::span<const uint8_t> data) {
  if (!Enter()) return Fail(Error(ErrClosedPipe));
  struct Guard {
    SerialPort* p;
    ~Guard() { p->Leave(); }
  } guard{this};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = WaitFor(POLLOUT, -1);
      if (!ready) return Fail(ready.error());
      continue;
    }
    if (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV)) {
      return Fail(Error(ErrPortGone, fmt::format("transport: {}: device disconnected", name_)));
    }
    return Fail(Wrapf(Errno(n < 0 ? errno : EIO), "transport: write {}", name_));
  }
  return done;
}

}  // namespace qm::transport
