// The Reverse Beacon Network client: one telnet connection to the network's server, logged
// in with the station's callsign, handing every skimmer report of that call to a callback;
// dialled again after a back-off whenever the connection ends.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tcp.h"
#include "rbn/spot.h"

namespace qm::rbn {

// The network's public telnet server.
inline constexpr std::string_view kDefaultAddr = "telnet.reversebeacon.net:7000";

class Client {
 public:
  std::string Addr;                         // host:port; empty: kDefaultAddr
  std::string Call;                         // logged in with; also the call whose spots are kept
  std::function<void(const Spot&)> OnSpot;  // absent: spots are dropped
  log::Logger Log;

  // Fixed in operation; tests shorten it. Its clock also stamps the spots.
  tcp::FeedTiming Timing;

  // Follows the feed until `stop`. A callsign that could not be sent as one login line starts
  // nothing.
  void Run(std::stop_token stop);

 private:
  // One connection: the error that ended it, none when the server closed the stream.
  Status follow(std::stop_token stop, const std::string& addr);
};

}  // namespace qm::rbn
