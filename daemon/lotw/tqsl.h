// TQSL, the LoTW signing program: finding it, checking that it is a program the daemon may run,
// and running it to sign and upload one ADIF file.
//
// TQSL is run with a fixed argument list, never through a shell, under a time limit; only its
// exit code says how the upload went, and its output goes back to the operator.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::lotw {

// LoTW gave no verdict on the contacts: TQSL could not connect, or it was ended by the time
// limit or by a stop. Retrying later may well succeed; the contacts are not at fault.
inline constexpr ErrorId ErrUnreachable{"lotw: LoTW did not answer"};
// The program could not be run at all: the TQSL path failed its checks or the program did not
// start. A set-up problem for the operator, not a verdict on the contacts.
inline constexpr ErrorId ErrProgram{"lotw: TQSL could not be run"};

struct UploadResult {
  bool Uploaded = false;       // TQSL accepted the file
  bool AllDuplicates = false;  // every contact in it had been uploaded before

  bool operator==(const UploadResult&) const = default;
};

struct UploadOptions {
  // After this long TQSL (with anything it started) is killed.
  Duration timeout = std::chrono::minutes(5);
  std::stop_token stop{};
};

// Where TQSL is installed, in the order tried: the macOS application bundle, then the Debian
// package's program.
const std::vector<std::string>& TQSLCandidates();

// The TQSL program to run: `override` when it is set and something exists at that path (the
// standard places are then not tried), else the first standard place that exists; empty when
// none does.
std::string FindTQSL(std::string_view override);

// Whether `path` may be run as TQSL: an absolute path to a regular executable file named
// tqsl (also after following links) that neither its group nor others can write, so that no
// other local user can swap in a program of their own. Gives the resolved path; a refusal is a
// sentence for the operator ("the TQSL program must ...").
Result<std::string> CheckTQSL(std::string_view path);

// The arguments TQSL is given: batch mode, upload, no date-range question, already-uploaded
// contacts skipped, the station location, the certificate password when there is one, and the
// file.
std::vector<std::string> UploadArgs(std::string_view location, std::string_view cert_pass,
                                    std::string_view adif_path);

// Signs and uploads `adif_path` with the program at `tqsl` for the station location
// `location`. Exit codes 0 and 9 are an upload, 8 an upload of nothing but duplicates; any
// other end gives "lotw: TQSL exit <code>: <name> <last 200 bytes of the output>", with -1 for
// a program ended by a signal (the time limit among them). A program that fails CheckTQSL
// gives "lotw: <the check's sentence>" and is not run; one that cannot start
// "lotw: could not run TQSL: <cause>" (both ErrProgram). Exit 11 (no connection), the time
// limit and a stop carry ErrUnreachable.
//
// TQSL takes the certificate password only on its command line (or from a dialog), where other
// local users can read it from the process list; a certificate without a password avoids that.
Result<UploadResult> Upload(std::string_view tqsl, std::string_view location,
                            std::string_view cert_pass, std::string_view adif_path,
                            const UploadOptions& options = {});

// What a TQSL exit code means, for the operator.
std::string_view TQSLCodeName(int code);

}  // namespace qm::lotw
