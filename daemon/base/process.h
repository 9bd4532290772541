// Child processes: outside programs (the LoTW signing program, the Tailscale client) run with
// an argument list, never through a shell, under a time limit, with their output captured;
// and the detached start of a new build during a self-update.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::process {

// The program could not be started at all (missing, not executable, bad working folder).
inline constexpr ErrorId ErrStart{"process: could not start the program"};
// A program name without a slash was not found on the search path.
inline constexpr ErrorId ErrNotFound{"executable file not found in $PATH"};
// The outcome of a run that did not end with exit status 0 (see Output::Check).
inline constexpr ErrorId ErrExit{"process: program failed"};

struct Options {
  // Text written to the program's standard input, which is then closed. Without it the
  // program reads end-of-file at once.
  std::optional<std::string> stdin_text{};
  // Working folder; empty keeps this process's.
  std::string dir{};
  // Added to (or replacing in) this process's environment: {"NAME", "value"}.
  std::vector<std::pair<std::string, std::string>> env{};
  // After this long the program (and anything it started in its process group) is killed.
  // Zero or less means no limit.
  Duration timeout = std::chrono::minutes(5);
  // Standard error goes into the same capture as standard output, interleaved as written.
  bool combine_output = false;
  // How much of each stream is kept; the program may write more, which is read and dropped.
  size_t max_output = size_t{1} << 20;
  // Keep the last max_output bytes of an over-long stream instead of the first.
  bool keep_tail = false;
};

struct Output {
  // The exit status when the program exited; -1 when a signal ended it (time-out and
  // cancellation included).
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  bool timed_out = false;
  bool canceled = false;
  std::string out{};  // standard output (with standard error when combined)
  std::string err{};  // standard error, when not combined
  bool out_truncated = false;
  bool err_truncated = false;

  bool Success() const { return exit_code == 0; }
  // Ok for exit status 0; otherwise an error (identity ErrExit) such as "exit status 2",
  // "signal: killed", "timed out after 8s" or "canceled".
  Status Check() const;
};

// Runs `program` with `args` (not counting the program itself) and waits for it to end, for
// the time limit, or for `stop`, whichever comes first; in the last two cases the program is
// killed and the result says why. A program name without a slash is looked up on the search
// path. An error means the program never ran.
Result<Output> Run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options = {}, std::stop_token stop = {});

// Starts `program` with `args` in a session of its own, with standard input, output and error
// on /dev/null, and does not wait for it: it outlives this process. An error means it could
// not be started.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// The path of the running executable, symbolic links resolved.
Result<std::string> ExecutablePath();

// The path of the program named `name` on the search path ($PATH), as a shell would find it;
// a name with a slash is checked as it stands.
Result<std::string> LookPath(const std::string& name);

}  // namespace qm::process
