// A UDP socket on 127.0.0.1 that tests read datagrams from, standing in for a peer that only
// listens (such as a report collector).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

class UDPListener {
 public:
  // Binds a port of the system's choice at once.
  UDPListener();
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Addr() const;

  // The next datagram, or none within `limit`.
  std::optional<std::vector<uint8_t>> Next(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qm::testing
