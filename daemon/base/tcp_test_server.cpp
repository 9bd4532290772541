/*
 * Serves as the scripted side of the TCP tests. Peer wraps one accepted socket and buffers
 * everything the client sent; every wait goes through WaitReadable on both the socket and the
 * server's wake descriptor, so stopping the server ends it. LineServer hands each connection that
 * its LoopbackAcceptor accepts to the test's script on the acceptor's task, then stores that
 * peer's text under mu_ in a slot chosen by acceptance index.
 */
#include "base/tcp_test_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/loopback_acceptor.h"

namespace qm::tcp::testing {

using qm::testing::WaitReadable;

bool Peer::Send(std::string_view data) { return qm::testing::SendAll(fd_, data); }

// received_ keeps every byte read, and consumed_ marks how far lines have been taken, so bytes
// past one line stay for the next call. A CR before the LF is returned as part of the line.
std::optional<std::string> Peer::ReadLine(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl = received_.find('\n', consumed_);
    if (nl != std::string::npos) {
      std::string line = received_.substr(consumed_, nl - consumed_);
      consumed_ = nl + 1;
      return line;
    }
    // The time left is recomputed on each pass; a zero result from WaitReadable loops back here,
    // and this check ends the call once the limit has passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int r = WaitReadable(fd_, wake_fd_, static_cast<int>(left.count()));
    if (r < 0) return std::nullopt;
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Zero is the client's close and a negative value an error; either way no line.
    if (n <= 0) return std::nullopt;
    received_.append(buf, static_cast<size_t>(n));
  }
}

bool Peer::ClientGone(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Clamped at zero because a negative value would mean no limit, which is how HoldOpen asks for
    // one.
    int r = WaitReadable(fd_, wake_fd_, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0) return false;
    // The limit passed and the client had not closed its side.
    if (r == 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // A read cut short by a signal is retried rather than taken as the client's close.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    received_.append(buf, static_cast<size_t>(n));
  }
}

bool Peer::HoldOpen() {
  for (;;) {
    int r = WaitReadable(fd_, wake_fd_, -1);
    if (r < 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    received_.append(buf, static_cast<size_t>(n));
  }
}

LineServer::LineServer(Script script)
    : script_(std::move(script)), acceptor_("line server", [this](int fd, int wake_fd, int index) {
        serve(fd, wake_fd, index);
      }) {}

LineServer::~LineServer() { Stop(); }

std::string LineServer::Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

std::vector<std::string> LineServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void LineServer::serve(int fd, int wake_fd, int index) {
  // Connections run on their own tasks and may get here out of order, so the vector is grown under
  // the lock to cover the highest index seen so far.
  const auto slot = static_cast<size_t>(index);
  {
    std::lock_guard lock(mu_);
    if (received_.size() <= slot) received_.resize(slot + 1);
  }
  accepted_.fetch_add(1);
  Peer peer(fd, wake_fd, index);
  script_(peer);
  {
    std::lock_guard lock(mu_);
    // Stored only after the script returns, which is why Received is complete for a connection
    // only once it has finished.
    received_[slot] = peer.Received();
  }
  finished_.fetch_add(1);
}

void LineServer::Stop() { acceptor_.Stop(); }

}  // namespace qm::tcp::testing
