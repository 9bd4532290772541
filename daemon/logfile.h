// The process log: a size-limited log file in the user configuration folder with one old
// generation, a console copy on standard error, and the crash log beside them.
//
//   LogFile lf = OpenLogFile();
//   log::Logger logger = NewProcessLogger(lf, opts.verbose);
//   log::SetDefault(logger);
//   logger.Info("quillmoor starting");
//   if (lf.file) SetUpCrashLog(lf.folder, logger);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "options.h"

namespace qm::daemon {

// The log file is rotated once it has passed this size.
inline constexpr int64_t kLogRotateBytes = 4'194'304;  // 4 MiB

inline constexpr std::string_view kAppFolderName = "quillmoor";
inline constexpr std::string_view kLogFileName = "quillmoor.log";
inline constexpr std::string_view kCrashLogName = "crash.log";

// A destination for bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`; gives the count written, or an error after a partial write.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// Writes to a descriptor it does not own (standard error for the console). A reader that went
// away is a write error, never a SIGPIPE that ends the process.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// The log file writer: appends, and before a write finds the file past its limit moves it to
// the previous generation (name + ".1") and starts an empty one.
class RotatingFile final : public Writer {
 public:
  // Opens `path` for appending (mode 0644 when created); the count starts at its size.
  static Result<std::unique_ptr<RotatingFile>> Open(std::string path,
                                                    int64_t limit = kLogRotateBytes);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Result<size_t> Write(std::string_view bytes) override;

  const std::string& Path() const { return path_; }
  // Bytes written since the file was opened or last rotated, counting its size at opening.
  int64_t Count() const;

 private:
  RotatingFile(int fd, std::string path, int64_t n, int64_t limit)
      : fd_(fd), path_(std::move(path)), n_(n), limit_(limit) {}

  mutable std::mutex mu_;
  int fd_;  // -1 after a rotation that could not open the new file
  std::string path_;
  int64_t n_;
  int64_t limit_;
};

// The process log destination: the log file first, then the console. A failed file write is
// returned at once and the console gets nothing for that record; the console's first failure
// removes it for the rest of the run, and the record still counts as written.
class TeeWriter final : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> file, std::shared_ptr<Writer> console)
      : file_(std::move(file)), console_(std::move(console)) {}

  Result<size_t> Write(std::string_view bytes) override;

  // Whether the console is still written to.
  bool HasConsole() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Writer> file_;
  std::shared_ptr<Writer> console_;
};

// Hands each finished log line, with its newline, to a Writer in one write.
class WriterSink final : public log::Sink {
 public:
  explicit WriterSink(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<Writer> w_;
};

// The opened log file; all empty when there is none.
struct LogFile {
  std::shared_ptr<RotatingFile> file;
  std::string path;    // the log file's path
  std::string folder;  // the folder holding it (and the crash log)
};

// The platform's user configuration directory: $XDG_CONFIG_HOME (which must be absolute), else
// $HOME/.config.
Result<std::string> UserConfigDir(const Getenv& getenv = ProcessGetenv);

// The "quillmoor" folder in the user configuration directory, created (0755) when missing.
Result<std::string> AppFolder(const Getenv& getenv = ProcessGetenv);

// Opens "quillmoor.log" in the application folder, rotating it first when it has passed the
// limit. Any failure gives no log file, silently: the console alone then carries the log.
LogFile OpenLogFile(const Getenv& getenv = ProcessGetenv);
// The same in a given folder (created 0755 when missing).
LogFile OpenLogFileIn(const std::string& folder, int64_t limit = kLogRotateBytes);

// The process logger over the log file (when there is one) and the console: DEBUG and up when
// verbose, INFO and up otherwise. `console` defaults to standard error.
log::Logger NewProcessLogger(const LogFile& file, bool verbose,
                             std::shared_ptr<Writer> console = nullptr);

// Crash log. PrepareCrashLog moves a non-empty "crash.log" in `folder` to "crash.log.1" and
// creates an empty one (0666 less the umask), giving its open descriptor. SetCrashOutput makes
// a copy of `fd` the destination of fatal-signal and uncaught-exception reports (which still
// go to standard error as well); the caller keeps and closes its own `fd`.
Result<int> PrepareCrashLog(const std::string& folder);
Status SetCrashOutput(int fd);

// Both steps as start-up takes them: a crash log that cannot be created is skipped quietly;
// one that cannot be made the crash destination is logged as a warning.
void SetUpCrashLog(const std::string& folder, const log::Logger& logger);

}  // namespace qm::daemon
