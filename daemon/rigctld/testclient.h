// For tests that talk to the bridge: a protocol client whose every wait is bounded, and a
// listen on a loopback port that was free a moment ago.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/tcp.h"
#include "rigctld/server.h"
#include "testing/net.h"
#include "testing/temp_dir.h"

namespace qm::rigctld::testing {

// Listens on a free loopback port and gives it, or 0 when no try worked (another program can
// take a free port between the pick and the bind, so a few picks are tried).
inline int ListenOnFreePort(Server& s) {
  for (int i = 0; i < 5; ++i) {
    int port = qm::testing::FreePort();
    if (s.Listen(port)) return port;
  }
  return 0;
}

class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds limit = std::chrono::seconds(5))
      : limit_(limit) {
    auto c = tcp::Conn::Dial("127.0.0.1:" + std::to_string(port), limit);
    if (c) {
      conn_ = std::move(*c);
      lines_ = std::make_unique<tcp::LineReader>(*conn_, 1 << 20);
    }
  }

  bool Connected() const { return conn_ != nullptr; }
  // How long each later wait may take.
  void SetLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  bool Send(std::string_view text) { return conn_ && conn_->Write(text, deadline()); }

  // The next reply line, none when the connection ended or nothing came in time.
  std::optional<std::string> Line() {
    if (!conn_) return std::nullopt;
    auto l = lines_->Next(deadline());
    if (!l || !*l) return std::nullopt;
    return **l;
  }

  // Sends `line` with a line feed and gives `n` reply lines, each followed by "\n"; what came
  // before the connection ended or the time ran out when fewer came.
  std::string Ask(std::string_view line, int n = 1) {
    if (!Send(std::string(line) + "\n")) return "<not sent>";
    std::string out;
    for (int i = 0; i < n; ++i) {
      auto l = Line();
      if (!l) break;
      out += *l + "\n";
    }
    return out;
  }

  // Whether the bridge closed the connection (or reset it) within the limit; `got` receives
  // whatever it sent before.
  bool ClosedByPeer(std::string* got = nullptr) {
    if (!conn_) return false;
    std::string seen;
    for (;;) {
      char buf[4096];
      auto n = conn_->Read(buf, deadline());
      if (!n) {
        if (got) *got = seen;
        return !Is(n.error(), tcp::ErrTimeout) && !Is(n.error(), tcp::ErrInterrupted);
      }
      seen.append(buf, *n);
    }
  }

  void Close() {
    lines_.reset();
    conn_.reset();
  }

 private:
  SteadyTime deadline() const { return std::chrono::steady_clock::now() + limit_; }

  std::chrono::milliseconds limit_;
  std::unique_ptr<tcp::Conn> conn_;
  std::unique_ptr<tcp::LineReader> lines_;
};

// One run of Hamlib's network client (`rigctl -m 2`) against 127.0.0.1:`port` with `cmds`:
// what it wrote to standard output, or "<...>" saying how it failed.
inline std::string Rigctl(int port, const std::vector<std::string>& cmds) {
  std::vector<std::string> args = {"-m", "2", "-r", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), cmds.begin(), cmds.end());
  auto out = process::Run("rigctl", args, {.timeout = std::chrono::seconds(30)});
  if (!out) return "<" + out.error().message() + ">";
  if (out->exit_code != 0) {
    return "<exit " + std::to_string(out->exit_code) + ": " + out->err + ">";
  }
  return out->out;
}

// Hamlib's client keying through the bridge and holding the key, as a digital-mode program
// does while it sends: one rigctl run reads "T 1" from its input, then "T 0" once Release is
// called (or after 60 s, so a failed test never leaves it running), then ends.
class RigctlKeyer {
 public:
  explicit RigctlKeyer(int port) : gate_(dir_.File("release")) {
    const std::string script =
        "(echo 'T 1'; i=0; while [ ! -e '" + gate_ +
        "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; echo 'T 0') | rigctl -m 2 -r "
        "127.0.0.1:" +
        std::to_string(port) + " -";
    task_ = std::jthread([this, script] {
      auto out = process::Run("sh", {"-c", script}, {.timeout = std::chrono::seconds(90)});
      output_ = out ? out->out + out->err : "<" + out.error().message() + ">";
    });
  }
  ~RigctlKeyer() { Finish(); }

  // Sends "T 0" and waits for the run to end; what it printed.
  std::string Finish() {
    std::ofstream(gate_) << "go";
    if (task_.joinable()) task_.join();
    return output_;
  }

 private:
  qm::testing::TempDir dir_;
  std::string gate_;
  std::string output_;
  std::jthread task_;
};

}  // namespace qm::rigctld::testing
