// The DX-cluster client: one telnet connection to a cluster node, logged in with the
// station's callsign, handing every spot the node spreads to a callback; dialled again after
// a back-off whenever the connection ends. Each connection's outcome is noted in the health
// registry as "DX cluster".
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tcp.h"
#include "cluster/spot.h"
#include "health/health.h"

namespace qm::cluster {

// A public cluster node.
inline constexpr std::string_view kDefaultAddr = "dxc.ve7cc.net:23";
// The health registry's name for the feed.
inline constexpr std::string_view kHealthName = "DX cluster";

class Client {
 public:
  std::string Addr;                         // host:port; empty: kDefaultAddr
  std::string Call;                         // logged in with
  std::function<void(const Spot&)> OnSpot;  // absent: spots are dropped
  log::Logger Log;
  // Called on the client's task whenever a connection that was logged in ends.
  std::function<void()> OnDisconnect;

  // Where outcomes are noted; the process's registry when absent.
  health::Registry* Health = nullptr;
  // Fixed in operation; tests shorten it. Its clock also stamps the spots.
  tcp::FeedTiming Timing;

  // Follows the feed until `stop`. A callsign that could not be sent as one login line starts
  // nothing (and is noted as the feed's failure).
  void Run(std::stop_token stop);

 private:
  // One connection: the error that ended it, none when the node closed the stream.
  Status follow(std::stop_token stop, const std::string& addr);
};

}  // namespace qm::cluster
