// An HTTP/1.1 server on one TCP listener, serving one handler.
//
// Connections are driven by a small pool of I/O threads; each request's handler runs on a
// thread of its own, so a handler may block (the session, the store, a long update) without
// holding up other connections. A request's header must arrive within the header time limit;
// there are no other time limits. The body is read only when the handler asks for it.
//
//   auto srv = HttpServer::Listen(":7300", handler);    // binds at once
//   std::jthread serving([&] { (*srv)->Serve(); });     // until Shutdown or Close
//   (*srv)->Shutdown(std::chrono::seconds(2));          // graceful
//   srv->reset();                                       // closes the rest, joins every handler
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "server/http.h"

namespace qm::server {

// Identities of the listen failures that callers tell apart.
inline constexpr ErrorId kErrAddrInUse{"bind: address already in use"};
inline constexpr ErrorId kErrPermission{"bind: permission denied"};
// Shutdown ran out of time with requests still active.
inline constexpr ErrorId kErrDeadline{"context deadline exceeded"};

struct ListenerOptions {
  Duration header_timeout = std::chrono::seconds(10);
  int io_threads = 2;
  size_t max_header_bytes = size_t{1} << 20;
};

class HttpServer {
 public:
  // Listens on `addr` ("host:port"; an empty host means every address, IPv6 and IPv4). A
  // failure reads like "listen tcp :7300: bind: address already in use" and carries
  // kErrAddrInUse or kErrPermission when those are the cause.
  static Result<std::unique_ptr<HttpServer>> Listen(std::string_view addr, HandlerFunc handler,
                                                    ListenerOptions opts = {});

  // Closes everything still open and waits for every handler to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port.
  int Port() const;
  // The bound address, "[::]:7300" or "127.0.0.1:41234".
  std::string Addr() const;

  // Accepts and serves connections until Shutdown or Close; gives Ok then, or the error that
  // stopped the listener.
  Status Serve();

  // Stops accepting, closes idle connections, lets active requests finish (their connections
  // close after the answer) and waits for that at most `timeout`; kErrDeadline when time ran
  // out first. Handlers still running keep running until Close.
  Status Shutdown(Duration timeout);

  // Closes every connection at once and waits until every handler has returned. After it the
  // server is inert; the destructor calls it.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::server
