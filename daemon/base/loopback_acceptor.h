// The listening half that the tests' loopback servers share: a socket on a system-picked port
// of 127.0.0.1, one task per accepted connection, and a wake descriptor that every wait of a
// connection also watches, so that Stop ends stalled connections at once instead of leaving
// them to time out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

// 1: `fd` is readable; 0: `timeout_ms` passed (-1 waits without end); -1: the server is
// stopping (`wake_fd` fired) or poll failed.
int WaitReadable(int fd, int wake_fd, int timeout_ms);

// Waits until the server is stopping.
void WaitForWake(int wake_fd);

// Sends all of `data`; false when the peer has gone.
bool SendAll(int fd, std::string_view data);

class LoopbackAcceptor {
 public:
  // Runs on a task of its own for each accepted connection, numbered from 0 in the order they
  // were accepted; the connection is closed when it returns.
  using Serve = std::function<void(int fd, int wake_fd, int index)>;

  // Listens at once; `what` names the server in the exception a failed socket throws.
  LoopbackAcceptor(std::string_view what, Serve serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int Port() const { return port_; }

  // Stops listening, wakes every connection and joins them. Idempotent.
  void Stop();

 private:
  void acceptLoop();

  Serve serve_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  int next_index_ = 0;  // acceptor task only
  std::mutex mu_;
  std::vector<std::jthread> connections_;  // guarded by mu_
  bool stopped_ = false;                   // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace qm::testing
