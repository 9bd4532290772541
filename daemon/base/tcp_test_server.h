// A tiny TCP server on 127.0.0.1 for tests of line-oriented clients (telnet feeds): each
// accepted connection is handed to a script the test supplies, which reads what the client
// wrote, sends canned lines, stays silent or hangs up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/loopback_acceptor.h"

namespace qm::tcp::testing {

// One accepted connection, as the script sees it. Every wait is bounded, and ends early when
// the server stops.
class Peer {
 public:
  Peer(int fd, int wake_fd, int index) : fd_(fd), wake_fd_(wake_fd), index_(index) {}

  // 0 for the first connection the server accepted, 1 for the second, ...
  int Index() const { return index_; }
  // Sends `data` as it is; false when the client has gone.
  bool Send(std::string_view data);
  // The next line the client wrote, without its LF; nothing when `limit` passes, the client
  // closes or the server stops.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // Whether the client closed its side within `limit`; what it sent meanwhile is kept.
  bool ClientGone(std::chrono::milliseconds limit);
  // Keeps the connection open, reading and keeping what arrives, until the client closes it
  // (true) or the server stops (false).
  bool HoldOpen();
  // Everything read from the client so far.
  const std::string& Received() const { return received_; }

 private:
  int fd_;
  int wake_fd_;
  int index_;
  std::string received_;
  size_t consumed_ = 0;
};

class LineServer {
 public:
  // Runs `script` on a task of its own for every accepted connection; the connection is
  // closed when the script returns.
  using Script = std::function<void(Peer&)>;

  // Listens on a system-picked port of 127.0.0.1 at once.
  explicit LineServer(Script script);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  int Port() const { return acceptor_.Port(); }
  // "127.0.0.1:<port>".
  std::string Addr() const;
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Connections whose script has returned.
  int Finished() const { return finished_.load(); }
  // What each connection received from its client, in the order they were accepted; a
  // connection's text is complete once it has finished.
  std::vector<std::string> Received() const;

  // Stops listening, wakes every script and joins them.
  void Stop();

 private:
  void serve(int fd, int wake_fd, int index);

  Script script_;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  // Last: it stops (and joins every script) before what the scripts use goes.
  qm::testing::LoopbackAcceptor acceptor_;
};

}  // namespace qm::tcp::testing
