// quillmoor-radiosim: the simulated radio on a pseudo-terminal, for trying station software
// without a radio. It prints the terminal's path; point the other program's serial port at it.
//
//   quillmoor-radiosim [-civ-addr 0x94] [-mock-radio ic706]

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "radiosim_options.h"
#include "radiosim_server.h"
#include "transport/mock.h"

namespace {

void Usage() {
  std::fputs(
      "usage: quillmoor-radiosim [-civ-addr ADDR] [-mock-radio ic706]\n"
      "  -civ-addr ADDR    CI-V address to answer at (default 0x94, the IC-7300's,\n"
      "                    so other programs' IC-7300 settings work unchanged;\n"
      "                    0x58 with -mock-radio ic706)\n"
      "  -mock-radio NAME  \"ic706\" plays an IC-706MKIIG instead of an IC-7300 MK2\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = qm::tools::ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    if (qm::Is(opts.error(), qm::tools::ErrUsage)) {
      Usage();
    } else {
      fmt::print(stderr, "quillmoor-radiosim: {}\n", opts.error().message());
    }
    return 2;
  }
  if (opts->help) {
    Usage();
    return 0;
  }
  const qm::transport::MockConfig& cfg = opts->radio;

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::shared_ptr<qm::transport::Mock> radio = qm::transport::NewMockWith(cfg);
  std::string describe = radio->Describe();
  auto server = qm::tools::PtyServer::Start(radio);
  if (!server) {
    fmt::print(stderr, "quillmoor-radiosim: {}\n", server.error().message());
    return 1;
  }
  fmt::print(stderr, "quillmoor-radiosim: {} at CI-V address 0x{:02X}; Ctrl-C stops it\n", describe,
             radio->CIVAddress());
  fmt::print("{}\n", (*server)->path());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
