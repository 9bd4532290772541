#include "base/http_test_server.h"

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>

#include "base/loopback_acceptor.h"
#include "base/text.h"

namespace qm::http::testing {
using qm::testing::SendAll;
using qm::testing::WaitForWake;

TestServer::TestServer(Handler handler)
    : handler_(std::move(handler)),
      acceptor_("test server", [this](int fd, int wake_fd, int) { serve(fd, wake_fd); }) {}

TestServer::~TestServer() { Stop(); }

std::string TestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ServedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::Stop() { acceptor_.Stop(); }

void TestServer::serve(int fd, int wake_fd) {
  std::string in;
  size_t header_end = std::string::npos;
  char buf[16384];
  auto read_more = [&] {
    if (qm::testing::WaitReadable(fd, wake_fd, -1) != 1) return false;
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
    WaitForWake(wake_fd);
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(StatusText(reply.status)) + "\r\n";
  for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, head)) return;
  if (reply.stall_before_body) {
    WaitForWake(wake_fd);
    return;
  }
  if (req.method != "HEAD") SendAll(fd, reply.body);
  shutdown(fd, SHUT_WR);
}

}  // namespace qm::http::testing
