// TCP connections over plain descriptors, for the text protocols that keep one connection
// open for hours: a dial with a time-out that a stop cuts short, a listener whose accepted
// connections are the same kind, and reads and writes that wait with poll() on the socket and
// on an eventfd, so that Interrupt wakes a blocked task without closing the descriptor under
// it. LineReader cuts the stream into lines.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::tcp {

// A wait passed its deadline.
inline constexpr ErrorId ErrTimeout{"i/o timeout"};
// The connection was interrupted (or dialling was stopped).
inline constexpr ErrorId ErrInterrupted{"tcp: connection interrupted"};
// A line longer than the reader's limit.
inline constexpr ErrorId ErrLineTooLong{"tcp: line too long"};

class Conn {
 public:
  // Connects to "host:port" (a name or an address; IPv6 in brackets). Gives up after
  // `timeout`, or at once when `stop` is requested.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view addr, Duration timeout,
                                            std::stop_token stop = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes all of `data`, waiting at most until `deadline`.
  Status Write(std::string_view data, SteadyTime deadline = SteadyTime::max());
  // Reads what has arrived, waiting at most until `deadline`: at least one byte, or
  // ErrEndOfStream when the peer closed, ErrTimeout, ErrInterrupted or the socket's error.
  Result<size_t> Read(std::span<char> buf, SteadyTime deadline = SteadyTime::max());

  // Wakes every blocked call; later calls fail with ErrInterrupted. Safe from any thread.
  void Interrupt();

  // "127.0.0.1:7000" as dialled.
  const std::string& Addr() const { return addr_; }

 private:
  friend class Listener;
  Conn(int fd, int wake_fd, std::string addr);
  // Waits until the socket is ready for `events`; the error on a time-out or interruption.
  Status waitFor(short events, SteadyTime deadline);

  const int fd_;
  const int wake_fd_;  // eventfd written by Interrupt
  const std::string addr_;
};

// A listening TCP socket. Accept waits with poll() beside an eventfd, so Interrupt wakes it;
// the port is released when the listener is destroyed.
class Listener {
 public:
  // Listens on "host:port" (a numeric address; port 0 lets the system pick one).
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection (its Addr is the peer's address). ErrInterrupted once Interrupt was
  // called; the same waiting task may then be joined and the listener destroyed.
  Result<std::unique_ptr<Conn>> Accept();

  // Wakes a blocked Accept; later calls fail with ErrInterrupted. Safe from any thread.
  void Interrupt();

  // The bound address, with the port the system picked: "127.0.0.1:4532".
  const std::string& Addr() const { return addr_; }

 private:
  Listener(int fd, int wake_fd, std::string addr);

  const int fd_;
  const int wake_fd_;  // eventfd written by Interrupt
  const std::string addr_;
};

// Reads lines split at LF, with a CR before the LF removed. A line longer than `max_line`
// bytes is an error (ErrLineTooLong), as is a last line cut off by the end of the stream
// only when it is too long; an unterminated last line is returned as a line.
class LineReader {
 public:
  LineReader(Conn& conn, size_t max_line) : conn_(conn), max_line_(max_line) {}

  // The next line, nothing at the end of the stream, or the read error.
  Result<std::optional<std::string>> Next(SteadyTime deadline);

 private:
  Conn& conn_;
  const size_t max_line_;
  std::string buf_;
  bool eof_ = false;
};

// One session with a line feed: dial `addr` (giving up after `dial_timeout`), write `hello`
// at once, call `connected`, then hand every line to `line` on this task. A line longer than
// `max_line` ends it, and so does `idle` passing without a line, counted from the connection
// and from each line. `stop` ends it at once, also in the middle of a read. The error that
// ended the session, none when the peer closed the stream or `stop` came.
struct FollowOptions {
  std::string_view addr;
  std::string_view hello;
  Duration dial_timeout{};
  Duration idle{};
  size_t max_line = 64 * 1024;
  std::function<void()> connected;
  std::function<void(std::string_view)> line;
};
Status FollowLines(std::stop_token stop, const FollowOptions& o);

// How a feed that is followed for as long as the daemon runs is dialled and redialled. Zero
// takes the value shown; tests shorten them.
struct FeedTiming {
  qm::Clock* Clock = nullptr;  // the system clock: back-off waits and the feed's own times
  Duration DialTimeout{};      // 15 s
  Duration Idle{};             // 10 min without a line ends a connection
  Duration Backoff{};          // 5 s before the first redial, doubled while below 60 s

  [[nodiscard]] qm::Clock& ClockOrSystem() const;
  // Fills in `o`'s dial time-out and idle limit.
  void Apply(FollowOptions& o) const;
};

// Runs `connection` again and again until `stop`, resting the back-off between runs. The
// back-off is never reset, so a feed that keeps failing after hours of good service is not
// hammered. `ended` hears how each run ended, except one that `stop` ended.
void Redial(std::stop_token stop, const FeedTiming& timing,
            const std::function<Status()>& connection,
            const std::function<void(const Status&)>& ended);

}  // namespace qm::tcp
