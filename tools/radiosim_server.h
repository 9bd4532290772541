// Serves a radio link on a pseudo-terminal, so that other station software can open the
// terminal's path as if it were the radio's serial port.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "transport/transport.h"

namespace qm::tools {

class PtyServer {
 public:
  // Opens a pseudo-terminal and starts carrying bytes between it and `radio` both ways.
  static Result<std::unique_ptr<PtyServer>> Start(std::shared_ptr<transport::Transport> radio);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The terminal's path, for the other program to open.
  const std::string& path() const { return path_; }

  // Stops carrying bytes and closes the radio. Later calls do nothing.
  void Stop();

 private:
  PtyServer(std::shared_ptr<transport::Transport> radio, int master, int slave, int wake,
            std::string path);
  void PumpToRadio();
  void PumpFromRadio();

  std::shared_ptr<transport::Transport> radio_;
  const int master_;
  const int slave_;  // kept open so the terminal never reads as hung up between clients
  const int wake_;   // eventfd that ends the pumps
  const std::string path_;
  std::jthread to_radio_;
  std::jthread from_radio_;
  bool stopped_ = false;
};

}  // namespace qm::tools
