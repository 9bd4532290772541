// A tiny HTTP/1.1 server on 127.0.0.1 for tests that need an outside service to talk to:
// each connection carries one request, answered by a handler the test supplies.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/loopback_acceptor.h"

namespace qm::http::testing {

struct ServedRequest {
  std::string method{};
  std::string target{};  // "/path?query"
  Headers headers{};
  std::string body{};
  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

struct Reply {
  int status = 200;
  Headers headers{};
  std::string body{};
  // Never answer: hold the connection open until the server stops.
  bool stall = false;
  // Send the status line and headers, then stall before the body.
  bool stall_before_body = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;

  // Listens on an ephemeral port of 127.0.0.1 at once.
  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return acceptor_.Port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(std::string_view path = "/") const;

  // Every request received so far, in order.
  std::vector<ServedRequest> Requests() const;

  // Stops listening, wakes stalled replies and joins every connection.
  void Stop();

 private:
  void serve(int fd, int wake_fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;  // guarded by mu_
  // Last: it stops (and joins every connection) before what the connections use goes.
  qm::testing::LoopbackAcceptor acceptor_;
};

}  // namespace qm::http::testing
