// A WebSocket client for the tests and the benchmark, the way a browser talks to the live
// channel: it performs the handshake (with extra header fields, an Origin say), reads every
// message on a thread of its own and sends text and binary messages. Every wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace qm::server::testing {

struct WsIncoming {
  bool binary = false;
  std::string data;
};

struct WsClientOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  Duration timeout = std::chrono::seconds(10);  // for the connection and the handshake
  // Start reading at once; otherwise only at StartReading (a client that lets the server's
  // messages pile up).
  bool read = true;
  // Called on the client's thread for every message instead of queueing it.
  std::function<void(const WsIncoming&)> on_message;
};

class WsClient {
 public:
  struct Impl;

  // Connects to 127.0.0.1:`port` and asks for `target`. On a refusal the error says so and
  // `status` (when given) receives the HTTP status of the answer (0 when there was none).
  static Result<std::unique_ptr<WsClient>> Dial(int port, const std::string& target,
                                                WsClientOptions o = {}, int* status = nullptr);
  ~WsClient();

  Status SendText(const std::string& text);
  Status SendBinary(const std::string& data);

  // The next message, or nothing after `timeout` or once the connection has ended.
  std::optional<WsIncoming> Read(Duration timeout);
  // The next text message whose "type" is `type`, skipping the others.
  std::optional<json::Json> ReadType(const std::string& type, Duration timeout);
  // The next "state" message whose snapshot satisfies `want`.
  std::optional<json::Json> WaitState(const std::function<bool(const json::Json&)>& want,
                                      Duration timeout);

  void StartReading();
  // Waits until the server has ended the connection; gives its close status (1005 when the
  // close carried none, 1006 when the connection ended without a close).
  std::optional<uint16_t> WaitClosed(Duration timeout);
  std::string CloseReason() const;
  bool Closed() const;

  // Ends the connection at once, without a closing handshake (a closed tab).
  void Drop();

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::server::testing
