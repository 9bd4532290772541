// An HTTP/1.1 server on one TCP listener, serving one handler.
//
// Connections are driven by a small pool of I/O threads that never block. Handlers, which may
// block (the session, the store, a long update), run on a bounded pool of handler threads;
// requests beyond it wait in a queue. Every connection has deadlines: for its request header,
// for the start of its body, between requests on a kept-alive connection and for each step of
// writing an answer. The number of connections is capped in total (further ones wait in the
// system's queue until one ends) and per client address (further ones are answered 503), so
// clients that open connections and then stall hold neither threads nor memory without bound,
// and a normal request is still answered while they hang on.
//
// The first part of a request body (up to `body_prefetch_bytes`) is read by the I/O threads
// before the handler runs, so a client that stalls its body never holds a handler thread; the
// rest is read when the handler asks for it.
//
//   auto srv = HttpServer::Listen(":7300", handler);    // binds at once
//   std::jthread serving([&] { (*srv)->Serve(); });     // until Shutdown or Close
//   (*srv)->Shutdown(std::chrono::seconds(2));          // graceful
//   srv->reset();                                       // closes the rest, joins every handler
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "server/http.h"

namespace qm::x509 {
struct KeyPair;
}

namespace qm::server {

// Identities of the listen failures that callers tell apart.
inline constexpr ErrorId ErrAddrInUse{"bind: address already in use"};
inline constexpr ErrorId ErrPermission{"bind: permission denied"};
// Shutdown ran out of time with requests still active.
inline constexpr ErrorId ErrDeadline{"context deadline exceeded"};

// Picks the certificate for one TLS handshake from the host name the client asked for (empty
// when it named none). An error fails that handshake.
using CertChooser =
    std::function<Result<std::shared_ptr<const x509::KeyPair>>(std::string_view server_name)>;

struct ListenerOptions {
  // From a connection's start, or from the first byte of a later request, to its header's end.
  // A TLS handshake must also end within it.
  Duration header_timeout = std::chrono::seconds(10);
  // For the part of a body read before the handler runs, as a whole; afterwards for each piece
  // of the rest that the handler asks for.
  Duration body_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(60);
  // For each piece of an answer: a client that stops reading is let go.
  Duration write_timeout = std::chrono::seconds(30);
  int io_threads = 2;
  int handler_threads = 16;
  size_t max_connections = 512;
  size_t max_connections_per_address = 64;
  size_t max_header_bytes = size_t{1} << 20;
  size_t body_prefetch_bytes = 64 * 1024;
  // Set: the listener speaks HTTPS (TLS 1.2 and newer), presenting what this picks for each
  // handshake. Empty: plain HTTP.
  CertChooser tls = nullptr;
};

class HttpServer {
 public:
  // Listens on `addr` ("host:port"; an empty host means every address, IPv6 and IPv4). A
  // failure reads like "listen tcp :7300: bind: address already in use" and carries
  // ErrAddrInUse or ErrPermission when those are the cause.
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
  // close after the answer) and waits for that at most `timeout`; ErrDeadline when time ran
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
