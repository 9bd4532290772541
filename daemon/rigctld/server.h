// The rigctld bridge: Hamlib's rigctld network protocol on the loopback address, so that
// digital-mode and logging programs beside the daemon drive the radio through the station's
// own session instead of opening the radio's port themselves.
//
// One listener at a time, each with its own accept task, keepalive task and one serving task
// per connection. The bridge keys the transmitter under the holder "rigctld" and renews the
// key every 120 ms while it believes it holds it; the session drops a holder that stops
// renewing within its keepalive window, so the renewal must come more than twice per window.
// The key is shared by every connection: the end of any connection, and the end of the
// listener, unkey it.
//
// Locks, in the order they may be taken: mu_, then a listener's clients lock, then keyed_mu_.
// None is ever held across a call into the radio.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "rigctld/radio.h"

namespace qm::tcp {
class Conn;
}  // namespace qm::tcp

namespace qm::rigctld {

// The transmit holder id of the bridge.
inline const std::string kHolder = "rigctld";
inline constexpr Duration kKeepaliveInterval = std::chrono::milliseconds(120);
// The longest line a client may send; a longer one ends its connection.
inline constexpr size_t kMaxLine = 64 * 1024;

class Server {
 public:
  // A bridge, off. `clock` paces the keepalive (tests hand a fake one).
  Server(std::shared_ptr<Radio> radio, log::Logger log, Clock& clock = SystemClock());
  // Stops listening, ends every connection (which unkeys) and waits for every task.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the current listener, if any: its connections end and a key it holds is released
  // before this returns. A port below 1 leaves the bridge off. Otherwise listens on
  // 127.0.0.1:<port>; "rigctld: <cause>" when the port cannot be bound (the bridge is then
  // off). May be called again at any time.
  Status Listen(int port);

  // The bound address ("127.0.0.1:4532"), empty while off.
  std::string Addr() const;

 private:
  struct Listening;

  // Stops `l`'s tasks and waits for them.
  static void retire(Listening& l);
  void accept(std::stop_token ctx, Listening& l);
  void keepalive(std::stop_token ctx);
  void serve(std::stop_token ctx, tcp::Conn& conn);
  // The reply to one non-empty, trimmed line; none ends the connection without a reply.
  std::optional<std::string> answer(std::string_view line);
  // The key operation: asks the session only when the request changes the recorded state,
  // and records on only when the session keyed.
  Status setKeyed(bool on);

  const std::shared_ptr<Radio> radio_;
  const log::Logger log_;
  Clock& clock_;

  mutable std::mutex mu_;  // guards current_; held only by Listen, Addr and the destructor
  std::unique_ptr<Listening> current_;

  // The recorded key. A change runs one at a time: `changing_` marks one whose session call is
  // under way, and a second waits on `keyed_cv_` (with keyed_mu_ let go) until it has been
  // recorded, so the compare and the record act as one step without the lock being held
  // across the session call.
  std::mutex keyed_mu_;
  std::condition_variable keyed_cv_;
  bool keyed_ = false;     // guarded by keyed_mu_: the bridge believes it holds the key
  bool changing_ = false;  // guarded by keyed_mu_
};

// A bridge over `radio`, off until Listen.
std::unique_ptr<Server> New(std::shared_ptr<Radio> radio, log::Logger log);

}  // namespace qm::rigctld
