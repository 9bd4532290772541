/*
 * Finds, vets and runs the TQSL program that uploads an ADIF file. FindTQSL takes an override or
 * the first fixed location that exists. CheckTQSL resolves that path and accepts it only as a
 * runnable regular file named tqsl that neither its group nor others can write. Upload repeats the
 * check just before running the program with the arguments from UploadArgs. It then turns the exit
 * code into an UploadResult, or into an error carrying TQSLCodeName's text and the tail of the
 * combined output.
 */
#include "lotw/tqsl.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/process.h"
#include "base/text.h"

namespace qm::lotw {
namespace {

namespace fs = std::filesystem;

// What the error text keeps of TQSL's output: its last lines carry the final status.
constexpr size_t kOutputTail = 200;

bool NamedTQSL(const fs::path& p) { return p.filename() == "tqsl"; }

}  // namespace

const std::vector<std::string>& TQSLCandidates() {
  static const std::vector<std::string> kCandidates = {
      "/Applications/TrustedQSL/tqsl.app/Contents/MacOS/tqsl",
      "/usr/bin/tqsl",
  };
  return kCandidates;
}

// An override is returned as given whenever anything exists there, even a dangling link, since
// symlink_status does not follow links. Without one, the first existing candidate wins, and
// finding none gives an empty string.
std::string FindTQSL(std::string_view override) {
  std::error_code ec;
  if (!override.empty()) {
    const fs::path p(override);
    return fs::exists(fs::symlink_status(p, ec)) ? std::string(override) : std::string();
  }
  for (const std::string& c : TQSLCandidates()) {
    if (fs::exists(fs::symlink_status(fs::path(c), ec))) return c;
  }
  return "";
}

Result<std::string> CheckTQSL(std::string_view path) {
  // The path later goes to C calls that stop at the first NUL, so an embedded NUL is refused here.
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') {
    return Fail("the TQSL program must be given by its full path, starting with /");
  }
  const Error wrong_name("the TQSL program must be the file named tqsl");
  if (!NamedTQSL(fs::path(path))) return Fail(wrong_name);
  const std::string given(path);
  char resolved[PATH_MAX];
  // realpath follows every link and fails when the file is missing. Its errno text then becomes
  // the error.
  if (::realpath(given.c_str(), resolved) == nullptr) {
    return Fail(Errorf("the TQSL program {}: {}", text::Quote(path), ErrnoText(errno)));
  }
  // A link named tqsl must lead to a program named tqsl too, not to any program at all.
  if (!NamedTQSL(fs::path(resolved))) return Fail(wrong_name);
  struct stat st {};
  if (::stat(resolved, &st) != 0) {
    return Fail(Errorf("the TQSL program {}: {}", text::Quote(path), ErrnoText(errno)));
  }
  // At least one execute bit must be set, and access must also grant execute to this process.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 ||
      ::access(resolved, X_OK) != 0) {
    return Fail("the TQSL program must be a regular file that can be run");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("the TQSL program must not be writable by its group or by others");
  }
  return std::string(resolved);
}

// The location follows -l. -p and the password are added only when a password is set, and the ADIF
// path always comes last.
std::vector<std::string> UploadArgs(std::string_view location, std::string_view cert_pass,
                                    std::string_view adif_path) {
  std::vector<std::string> args = {"-q", "-x",        "-u", "-d",
                                   "-a", "compliant", "-l", std::string(location)};
  if (!cert_pass.empty()) {
    args.emplace_back("-p");
    args.emplace_back(cert_pass);
  }
  args.emplace_back(adif_path);
  return args;
}

std::string_view TQSLCodeName(int code) {
  switch (code) {
    case 1:
      return "cancelled";
    case 2:
      return "rejected by LoTW";
    case 3:
      return "unexpected LoTW response";
    case 4:
    case 5:
      return "TQSL error";
    case 6:
      return "could not open the input file";
    case 10:
      return "command line error; is the station location name right?";
    case 11:
      return "could not connect to LoTW";
    case 12:
      return "unknown error";
    case 13:
      return "LoTW login rejected";
    default:
      return "error";
  }
}

Result<UploadResult> Upload(std::string_view tqsl, std::string_view location,
                            std::string_view cert_pass, std::string_view adif_path,
                            const UploadOptions& options) {
  // The path comes from the settings; it is checked again here, right before it runs, so a
  // program that was swapped or opened to others since it was saved is not run.
  auto program = CheckTQSL(tqsl);
  if (!program) return Fail(Error::Wrap(ErrProgram, "lotw", std::move(program.error())));

  process::Options popts;
  popts.timeout = options.timeout;
  popts.combine_output = true;
  popts.keep_tail = true;
  popts.max_output = 64 * 1024;
  auto ran =
      process::Run(*program, UploadArgs(location, cert_pass, adif_path), popts, options.stop);
  if (!ran) {
    return Fail(Error::Wrap(ErrProgram, "lotw: could not run TQSL", std::move(ran.error())));
  }

  const int code = ran->exit_code;
  // Exit codes 0 and 9 count as uploaded, and 8 as uploaded with every record a duplicate. Any
  // other code is an error.
  if (code == 0 || code == 9) return UploadResult{.Uploaded = true, .AllDuplicates = false};
  if (code == 8) return UploadResult{.Uploaded = true, .AllDuplicates = true};

  std::string_view out = text::TrimSpace(ran->out);
  // Only the last 200 characters of the trimmed output are kept.
  if (out.size() > kOutputTail) out.remove_prefix(out.size() - kOutputTail);
  std::string message = fmt::format("lotw: TQSL exit {}: {} {}", code, TQSLCodeName(code), out);
  // Code 11, a timeout or a cancel counts as having no verdict and is tagged ErrUnreachable, so
  // callers can tell it apart from a rejection.
  const bool no_verdict = code == 11 || ran->timed_out || ran->canceled;
  if (no_verdict) return Fail(Error(ErrUnreachable, std::move(message)));
  return Fail(std::move(message));
}

}  // namespace qm::lotw
