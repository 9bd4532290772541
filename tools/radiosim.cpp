// quillmoor-radiosim: the simulated radio on a pseudo-terminal, for trying station software
// without a radio. It prints the terminal's path; point the other program's serial port at it.
//
//   quillmoor-radiosim [-civ-addr 0x94] [-mock-radio ic706]

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "radiosim_server.h"
#include "transport/mock.h"

namespace {

void Usage() {
  std::fputs(
      "usage: quillmoor-radiosim [-civ-addr ADDR] [-mock-radio ic706]\n"
      "  -civ-addr ADDR    CI-V address to answer at (default 0x94, the IC-7300's,\n"
      "                    so other programs' IC-7300 settings work unchanged)\n"
      "  -mock-radio NAME  \"ic706\" plays an IC-706MKIIG instead of an IC-7300 MK2\n",
      stderr);
}

bool ParseAddr(std::string_view text, uint8_t& out) {
  std::string s(text);
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v == 0 || v > 0xFF) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qm::transport::MockConfig cfg;
  cfg.Addr = 0x94;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if ((arg == "-civ-addr" || arg == "-mock-radio") && i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "-civ-addr") {
      if (!ParseAddr(value, cfg.Addr)) {
        fmt::print(stderr, "quillmoor-radiosim: bad CI-V address {}\n", qm::text::Quote(value));
        return 2;
      }
    } else if (arg == "-mock-radio") {
      cfg.Dialect = std::string(value);
    } else {
      Usage();
      return arg == "-h" || arg == "-help" ? 0 : 2;
    }
  }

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
