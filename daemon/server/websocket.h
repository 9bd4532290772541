// A WebSocket connection as the handlers see it, without the HTTP library's types.
//
// A handler that wants to switch a request over to the WebSocket protocol puts a
// WebSocketUpgrade into its Response. The listener (server/httpd.cpp) then performs the
// handshake on the connection's own strand and hands the connection to the upgrade's `run`
// operation, which runs on a thread of its own for as long as it uses the connection.
//
// Sending never waits: messages go into the connection's outgoing queue, and one writer on the
// connection's strand takes them out one at a time, each within its write time limit (a client
// that takes longer loses the connection). A client that falls behind loses frames and older
// snapshots rather than making the queue grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace qm::server {

// A message received from the client.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// How an outgoing message is treated while the client is behind.
enum class WsSendClass {
  // Always sent, in order: answers and lists.
  kControl,
  // Supersedes a queued message of this class that has not started to go out: a newer
  // snapshot makes an older one worthless.
  kLatest,
  // Lost when the client is behind: with more than kWsMaxQueuedFrames frames waiting, the
  // oldest waiting frame goes.
  kFrame,
};

// Frames (scope sweeps, audio blocks) that may wait in one connection's queue.
inline constexpr size_t kWsMaxQueuedFrames = 4;
// A queue that grows past this many bytes in messages that may not be dropped means a client
// that sends commands but does not read the answers: the connection ends.
inline constexpr size_t kWsMaxQueuedBytes = size_t{4} << 20;

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Queues a message. Never waits. False once the connection has ended.
  virtual bool Send(std::shared_ptr<const std::string> data, bool binary, WsSendClass cls) = 0;

  // Waits for the next message from the client. Nothing once the connection has ended (the
  // client closed it, a message was over the read limit, a read or write failed, or it was
  // closed here) or when `stop` is requested.
  virtual std::optional<WsMessage> Read(std::stop_token stop) = 0;

  // Ends the connection at once, without a closing handshake.
  virtual void CloseNow() = 0;

  // Whether the connection has ended.
  virtual bool Ended() const = 0;

  // The client's address, "host:port".
  virtual std::string RemoteAddr() const = 0;
};

// What a handler asks of the listener in place of an answer.
struct WebSocketUpgrade {
  // Longest message taken from the client; a longer one closes the connection with status
  // 1009.
  size_t read_limit = 65536;
  // For each message sent.
  Duration write_timeout = std::chrono::seconds(5);
  // Closes the connection right after the handshake with this status and reason, without
  // calling `run`.
  std::optional<std::pair<uint16_t, std::string>> refuse;
  // Runs on a thread of its own once the handshake is done; the connection ends when it
  // returns. Given the error when the handshake failed (then on a handler thread).
  std::function<void(Result<std::shared_ptr<WebSocket>>)> run;
};

}  // namespace qm::server
