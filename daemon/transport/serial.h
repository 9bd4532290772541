// The serial-port transport: one radio control port opened for exclusive use.
//
// The port is raw 8N1 at the chosen baud rate. A Read waits at most 100 ms and then gives
// 0 bytes, so the session's reader can notice a stop; a port that hangs up (a USB adapter
// unplugged, the other end of a pseudo-terminal closed) is a failed link, never a time-out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "transport/transport.h"

namespace qm::transport {

// How long a Read waits for the first byte before giving 0 bytes.
inline constexpr Duration kSerialReadTimeout = std::chrono::milliseconds(100);

// Another open (this process's or another program's) already holds the port.
inline constexpr ErrorId ErrPortBusy{"port is in use by another program"};
// The port went away under an open link.
inline constexpr ErrorId ErrPortGone{"device disconnected"};

class SerialPort final : public Transport, public CIVAddressed {
 public:
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Closes the port. A Read or Write in progress returns at once; the descriptor is closed
  // once they have left it. Later calls fail with the closed-pipe error.
  Status Close() override;
  // "serial /dev/ttyUSB0 @ 115200 baud".
  std::string Describe() const override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  // The address found by DiscoverCIVAddr; 0 until then.
  uint8_t CIVAddress() const override { return discovered_.load(); }

  // As Read, but waits at most `max_wait` (and never more than the read time-out) for the
  // first byte. The probes use it to keep to their per-address times.
  Result<size_t> ReadFor(std::span<uint8_t> buf, Duration max_wait);

  // Asks the common CI-V addresses, `first` first, for the frequency and keeps the address
  // that answers. Gives that address, or 0 when none answered within `budget` or `stop` was
  // raised (it is looked at before each address, so a stop waits at most `per`).
  uint8_t DiscoverCIVAddr(uint8_t first, Duration per, Duration budget, std::stop_token stop = {});

  const std::string& Name() const { return name_; }
  int Baud() const { return baud_; }

 private:
  friend Result<std::unique_ptr<SerialPort>> OpenSerial(std::string_view name, int baud);
  SerialPort(std::string name, int baud, int fd, int wake_fd);

  // Marks one Read or Write as using the descriptor; false once the port is closed.
  bool Enter();
  void Leave();
  // Waits for `events` on the port or for Close. 0: timed out; 1: ready; error otherwise.
  Result<int> WaitFor(short events, int timeout_ms);

  const std::string name_;
  const int baud_;
  const int fd_;
  const int wake_fd_;  // eventfd written by Close to wake a blocked Read or Write
  std::atomic<uint8_t> discovered_{0};

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closed_ = false;
  bool fd_closed_ = false;
};

// Opens `name` for exclusive use at `baud`, 8 data bits, no parity, one stop bit, raw. A port
// that another open holds is refused with ErrPortBusy.
Result<std::unique_ptr<SerialPort>> OpenSerial(std::string_view name, int baud);

}  // namespace qm::transport
