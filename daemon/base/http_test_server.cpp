#include "base/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace qm::http::testing {
namespace {

// Waits until `fd` is readable or the server is stopping (the wake descriptor fires).
bool WaitReadable(int fd, int wake_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

void WaitForStop(int wake_fd) {
  pollfd fd{wake_fd, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("test server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test server: bind");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  Stop();
  close(listen_fd_);
  close(wake_fd_);
}

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ServedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void TestServer::AcceptLoop() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    connections_.emplace_back([this, fd] {
      Serve(fd);
      close(fd);
    });
  }
}

void TestServer::Serve(int fd) {
  std::string in;
  size_t header_end = std::string::npos;
  char buf[16384];
  auto read_more = [&] {
    if (!WaitReadable(fd, wake_fd_)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  ServedRequest req;
  std::vector<std::string> lines = text::Split(std::string_view(in).substr(0, header_end), "\r\n");
  std::vector<std::string> words = text::Split(lines[0], " ");
  if (words.size() != 3) return;
  req.method = words[0];
  req.target = words[1];
  size_t content_length = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    Header h{lines[i].substr(0, colon),
             std::string(text::TrimSpace(std::string_view(lines[i]).substr(colon + 1)))};
    if (text::EqualFold(h.name, "Content-Length")) {
      std::from_chars(h.value.data(), h.value.data() + h.value.size(), content_length);
    }
    req.headers.push_back(std::move(h));
  }
  while (in.size() - (header_end + 4) < content_length) {
    if (!read_more()) return;
  }
  req.body = in.substr(header_end + 4, content_length);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  Reply reply = handler_(req);
  if (reply.stall) {
    WaitForStop(wake_fd_);
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(StatusText(reply.status)) + "\r\n";
  for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, head)) return;
  if (reply.stall_before_body) {
    WaitForStop(wake_fd_);
    return;
  }
  if (req.method != "HEAD") SendAll(fd, reply.body);
  shutdown(fd, SHUT_WR);
}

}  // namespace qm::http::testing
