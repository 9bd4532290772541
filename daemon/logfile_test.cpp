/*
 * Tests the daemon's log file, its rotation, the writers that copy each record to the file and the
 * console, the process logger and the crash log, each in a fresh temporary folder. OpenLogFile
 * takes its folder from the environment that FakeEnv supplies. OpenLogFileIn takes a folder
 * directly, and in some tests a smaller rotation limit, so rotation happens after a few bytes.
 * FakeWriter stands in for both sides of a TeeWriter, so each failure path can be checked without
 * real descriptors. The death tests run crash setup in a forked child, and the parent then reads
 * the crash.log left behind.
 */
#include "logfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "store/store.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using qm::testing::ScopedUmask;
using testing::FakeEnv;
using testing::TempDir;

// Reads in binary mode, so the comparison sees exactly the bytes that were written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes in binary mode. The temporary stream is flushed and closed at the end of
// the statement, so the content is on disk before the next line opens the file.
void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file of `size` bytes that takes no space: the size is all rotation looks at.
void SparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the empty file to `size` without writing any data. An ASSERT inside a void
  // helper only returns from the helper, so a failure here leaves the calling test running.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Masking with 07777 keeps the permission and special bits and drops the file-type bits. A failed
// stat is reported with the path and yields 0, since `st` starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A writer that records what it got and can be told to fail.
class FakeWriter final : public Writer {
 public:
  // Every call is counted, failing ones included, so tests can tell whether the tee reached this
  // writer at all. On success all the bytes are appended and reported as written.
  Result<size_t> Write(std::string_view bytes) override {
    ++calls;
    if (fail) return Fail("fake: broken");
    got += bytes;
    return bytes.size();
  }
  // Set by a test to make the writes that follow fail, until the test clears it again.
  bool fail = false;
  int calls = 0;
  std::string got;
};

// Pins 4 * 1024 * 1024 = 4194304, because the boundary tests below build their file sizes from
// kLogRotateBytes.
TEST(LogFileTest, RotationLimitIsFourMebibytes) { EXPECT_EQ(kLogRotateBytes, 4 * 1024 * 1024); }

// Under umask 022 both folders must still come out 0700, so whatever creates them has to set the
// mode itself. The log file is expected at 0644.
TEST(LogFileTest, OpensInConfigFolderWithModes) {
  ScopedUmask mask(022);
  TempDir tmp;
  // The cfg directory does not exist yet. The folder is XDG_CONFIG_HOME plus quillmoor, and the
  // log is quillmoor.log inside it.
  LogFile lf = OpenLogFile(FakeEnv({{"XDG_CONFIG_HOME", tmp.File("cfg")}}));
  ASSERT_TRUE(lf.file);
  EXPECT_EQ(lf.folder, tmp.File("cfg/quillmoor"));
  EXPECT_EQ(lf.path, tmp.File("cfg/quillmoor/quillmoor.log"));
  EXPECT_EQ(ModeOf(lf.folder), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("cfg")), 0700u);  // a missing parent is made private too
  EXPECT_EQ(ModeOf(lf.path), 0644u);
  ASSERT_TRUE(lf.file->Write("one\n"));
  EXPECT_EQ(ReadAll(lf.path), "one\n");
}

// The configuration folder ends up private whichever comes first, the log file or the store,
// and whatever the file-creation mask; a folder that was already there keeps its mode.
TEST(LogFileTest, ConfigFolderIsPrivateWhoeverMakesIt) {
  // Three masks times two orders gives six runs, each with its own TempDir. Within a run,
  // whichever opener goes second finds the folder already made by the first and must leave its
  // 0700 mode alone.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (bool log_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask
                                        << (log_first ? ", log first" : ", store first"));
      ScopedUmask m(mask);
      TempDir tmp;
      const auto env = FakeEnv({{"XDG_CONFIG_HOME", tmp.File("cfg")}});
      const std::string folder = tmp.File("cfg/quillmoor");
      LogFile lf;
      std::unique_ptr<store::Store> db;
      // An ASSERT inside the lambda only leaves the lambda, so a failed store open still runs the
      // remaining checks of that iteration.
      auto openStore = [&] {
        auto s = store::Open(folder + "/quillmoor.db");
        ASSERT_TRUE(s) << s.error().message();
        db = std::move(*s);
      };
      if (log_first) {
        lf = OpenLogFile(env);
        openStore();
      } else {
        openStore();
        lf = OpenLogFile(env);
      }
      ASSERT_TRUE(lf.file);
      EXPECT_EQ(lf.folder, folder);
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_EQ(ModeOf(tmp.File("cfg")), 0700u);
    }
  }
  // With umask 0, a folder that mkdir made at 0755 keeps 0755 after the log opens in it. Only
  // folders the code creates itself are narrowed.
  ScopedUmask m(0);
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.File("shared").c_str(), 0755), 0);
  ASSERT_TRUE(OpenLogFileIn(tmp.File("shared")).file);
  EXPECT_EQ(ModeOf(tmp.File("shared")), 0755u);
}

// Without XDG_CONFIG_HOME, the configuration folder falls back to HOME/.config.
TEST(LogFileTest, FallsBackToHomeConfig) {
  TempDir tmp;
  LogFile lf = OpenLogFile(FakeEnv({{"HOME", tmp.path()}}));
  ASSERT_TRUE(lf.file);
  EXPECT_EQ(lf.path, tmp.File(".config/quillmoor/quillmoor.log"));
}

// Each environment must give an empty LogFile rather than an error, with no path and no folder.
TEST(LogFileTest, NoLogFileWhenFolderIsUnusable) {
  TempDir tmp;
  WriteFile(tmp.File("blocker"), "not a folder");
  // blocker is a regular file, so no folder can be made beneath it.
  for (const auto& env : {
           FakeEnv({}),                                          // no configuration directory
           FakeEnv({{"XDG_CONFIG_HOME", "relative/path"}}),      // refused: not absolute
           FakeEnv({{"XDG_CONFIG_HOME", tmp.File("blocker")}}),  // folder cannot be created
       }) {
    LogFile lf = OpenLogFile(env);
    EXPECT_FALSE(lf.file);
    EXPECT_EQ(lf.path, "");
    EXPECT_EQ(lf.folder, "");
  }
}

// The file is appended to, not truncated. Count starts at the 8 bytes already present and reaches
// 14 after the 6-byte write.
TEST(LogFileTest, AppendsAndCountsFromExistingSize) {
  TempDir tmp;
  WriteFile(tmp.File("quillmoor.log"), "earlier\n");
  LogFile lf = OpenLogFileIn(tmp.path());
  ASSERT_TRUE(lf.file);
  EXPECT_EQ(lf.file->Count(), 8);
  ASSERT_TRUE(lf.file->Write("later\n"));
  EXPECT_EQ(lf.file->Count(), 14);
  EXPECT_EQ(ReadAll(lf.path), "earlier\nlater\n");
}

// At exactly kLogRotateBytes the log stays in place. One byte more and, at open, it moves to
// quillmoor.log.1, replacing "oldest", and the new log starts empty with Count 0.
TEST(LogFileTest, StartUpRotatesOnlyPastTheLimit) {
  struct Case {
    off_t size;
    bool rotated;
  };
  for (Case c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}}) {
    TempDir tmp;
    SparseFile(tmp.File("quillmoor.log"), c.size);
    WriteFile(tmp.File("quillmoor.log.1"), "oldest");
    LogFile lf = OpenLogFileIn(tmp.path());
    ASSERT_TRUE(lf.file);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(tmp.File("quillmoor.log.1")), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(fs::file_size(lf.path), 0u);
      EXPECT_EQ(lf.file->Count(), 0);
    } else {
      EXPECT_EQ(ReadAll(tmp.File("quillmoor.log.1")), "oldest");
      EXPECT_EQ(fs::file_size(lf.path), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(lf.file->Count(), c.size);
    }
  }
}

// The limit is checked before a write, not after. The write that takes Count from 4194304 to
// 4194305 still lands in the same file. Only the next write moves that file aside and starts a new
// one holding just "fresh\n", so Count is 6.
TEST(LogFileTest, WriteRotatesOnceCountPassesTheRealLimit) {
  ScopedUmask mask(022);
  TempDir tmp;
  SparseFile(tmp.File("quillmoor.log"), kLogRotateBytes);  // at the limit: kept at start-up
  LogFile lf = OpenLogFileIn(tmp.path());
  ASSERT_TRUE(lf.file);
  ASSERT_TRUE(lf.file->Write("x"));  // now one past the limit, still in the same file
  EXPECT_EQ(fs::file_size(lf.path), static_cast<uintmax_t>(kLogRotateBytes + 1));
  EXPECT_FALSE(fs::exists(tmp.File("quillmoor.log.1")));

  ASSERT_TRUE(lf.file->Write("fresh\n"));
  EXPECT_EQ(fs::file_size(tmp.File("quillmoor.log.1")),
            static_cast<uintmax_t>(kLogRotateBytes + 1));
  EXPECT_EQ(ReadAll(lf.path), "fresh\n");
  // A log created by rotation gets the same 0644 mode under umask 022 as one created at start-up.
  EXPECT_EQ(ModeOf(lf.path), 0644u);
  EXPECT_EQ(lf.file->Count(), 6);
}

// With a 10-byte limit, each 13-byte record pushes the count past it. The second write rotates out
// the first record, and the third rotates out the second, overwriting quillmoor.log.1. Only two
// files ever exist.
TEST(LogFileTest, KeepsOneOldGeneration) {
  TempDir tmp;
  LogFile lf = OpenLogFileIn(tmp.path(), 10);
  ASSERT_TRUE(lf.file);
  for (std::string rec : {"aaaaaaaaaaaa\n", "bbbbbbbbbbbb\n", "cccccccccccc\n"}) {
    ASSERT_TRUE(lf.file->Write(rec));
  }
  EXPECT_EQ(ReadAll(tmp.File("quillmoor.log")), "cccccccccccc\n");
  EXPECT_EQ(ReadAll(tmp.File("quillmoor.log.1")), "bbbbbbbbbbbb\n");
  EXPECT_FALSE(fs::exists(tmp.File("quillmoor.log.1.1")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

// With a 4-byte limit, the 5-byte write leaves Count at 5, so the next write must rotate first.
TEST(LogFileTest, FailedRotationFailsTheWriteAndIsRetried) {
  TempDir tmp;
  LogFile lf = OpenLogFileIn(tmp.path(), 4);
  ASSERT_TRUE(lf.file);
  ASSERT_TRUE(lf.file->Write("12345"));
  // Folders stand where the log and its old generation belong, so the rotation can neither
  // move the log aside nor open a new one.
  fs::remove(lf.path);
  // A directory at the log path cannot be opened as a file. A non-empty directory at
  // quillmoor.log.1 cannot be replaced by a rename. So both rotation steps fail.
  fs::create_directory(lf.path);
  fs::create_directory(tmp.File("quillmoor.log.1"));
  WriteFile(tmp.File("quillmoor.log.1/keep"), "x");
  auto r = lf.file->Write("lost");
  ASSERT_FALSE(r);
  // The write itself fails, and its message names the open of the log path.
  EXPECT_THAT(r.error().message(), HasSubstr("open " + lf.path));

  fs::remove_all(lf.path);
  fs::remove_all(tmp.File("quillmoor.log.1"));
  // Once the paths are cleared, the next write rotates again into a new log. It holds only
  // "back\n" with Count 5, and "lost" never reached it.
  ASSERT_TRUE(lf.file->Write("back\n"));
  EXPECT_EQ(ReadAll(lf.path), "back\n");
  EXPECT_EQ(lf.file->Count(), 5);
}

// Both sides receive the same bytes, and the tee reports all 4 as written.
TEST(TeeWriterTest, FileThenConsole) {
  auto file = std::make_shared<FakeWriter>();
  auto console = std::make_shared<FakeWriter>();
  TeeWriter tee(file, console);
  auto r = tee.Write("rec\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(file->got, "rec\n");
  EXPECT_EQ(console->got, "rec\n");
}

// When the file write fails, the console is not tried and the file's error is returned. The
// console stays attached and gets the next record once the file works again.
TEST(TeeWriterTest, FailedFileWriteSkipsConsoleAndIsReturned) {
  auto file = std::make_shared<FakeWriter>();
  auto console = std::make_shared<FakeWriter>();
  TeeWriter tee(file, console);
  file->fail = true;
  EXPECT_FALSE(tee.Write("rec\n"));
  EXPECT_EQ(console->calls, 0);
  EXPECT_TRUE(tee.HasConsole());
  file->fail = false;
  ASSERT_TRUE(tee.Write("next\n"));
  EXPECT_EQ(console->got, "next\n");
}

// A console failure does not fail the record. The console is detached for good: after it recovers
// it is never called again, so calls stays 1, while the file gets both records.
TEST(TeeWriterTest, FailingConsoleIsDroppedForGoodAndFileKeepsLogging) {
  auto file = std::make_shared<FakeWriter>();
  auto console = std::make_shared<FakeWriter>();
  TeeWriter tee(file, console);
  console->fail = true;
  ASSERT_TRUE(tee.Write("one\n"));  // still counts as written
  EXPECT_FALSE(tee.HasConsole());
  console->fail = false;
  ASSERT_TRUE(tee.Write("two\n"));
  EXPECT_EQ(console->calls, 1);
  EXPECT_EQ(file->got, "one\ntwo\n");
}

// A null file writer leaves the console as the only destination.
TEST(TeeWriterTest, ConsoleAloneWithoutLogFile) {
  auto console = std::make_shared<FakeWriter>();
  TeeWriter tee(nullptr, console);
  ASSERT_TRUE(tee.Write("rec\n"));
  EXPECT_EQ(console->got, "rec\n");
}

// With the read end closed, any write to the pipe fails. The test expects an error mentioning a
// broken pipe, and no SIGPIPE left waiting.
TEST(FdWriterTest, ReaderGoneIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FdWriter w(fds[1]);
  auto r = w.Write("into the void\n");  // would end the process with SIGPIPE if unguarded
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("broken pipe"));
  // A SIGPIPE that was blocked rather than delivered would show as pending here, so zero shows
  // that none was raised.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Each iteration uses its own folder, so the second run does not read the first run's records. The
// debug record appears only when verbose is set, and the console receives exactly what the file
// does.
TEST(ProcessLoggerTest, WritesRecordsToFileAndConsoleAtTheChosenLevel) {
  TempDir tmp;
  for (bool verbose : {false, true}) {
    LogFile lf = OpenLogFileIn(tmp.File(verbose ? "v" : "q"));
    ASSERT_TRUE(lf.file);
    auto console = std::make_shared<FakeWriter>();
    log::Logger logger = NewProcessLogger(lf, verbose, console);
    logger.Debug("detail shown", "n", 1);
    logger.Info("quillmoor starting", "addr", ":7300");
    std::string file = ReadAll(lf.path);
    // Records are key=value text: a message containing spaces is quoted, and a value without
    // spaces is not.
    EXPECT_THAT(file, HasSubstr("level=INFO msg=\"quillmoor starting\" addr=:7300\n"));
    EXPECT_EQ(file.find("detail shown") != std::string::npos, verbose);
    EXPECT_EQ(console->got, file);
  }
}

// A default LogFile has no file, so records go to the console alone.
TEST(ProcessLoggerTest, ConsoleAloneWithoutLogFile) {
  auto console = std::make_shared<FakeWriter>();
  log::Logger logger = NewProcessLogger(LogFile{}, false, console);
  logger.Warn("crash log unavailable", "err", "x");
  EXPECT_THAT(console->got, HasSubstr("level=WARN msg=\"crash log unavailable\" err=x\n"));
}

// Expected mode is 0666 minus the mask: 0644 under 022 and 0666 under 0. The file is unlinked each
// round so that every mask applies to a fresh creation.
TEST(CrashLogTest, CreatedEmptyWithUmaskAppliedMode) {
  TempDir tmp;
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    ScopedUmask m(mask);
    ::unlink((tmp.File("crash.log")).c_str());
    auto fd = PrepareCrashLog(tmp.path());
    ASSERT_TRUE(fd) << fd.error().message();
    ::close(*fd);
    EXPECT_EQ(ModeOf(tmp.File("crash.log")), 0666u & ~mask);
    EXPECT_EQ(fs::file_size(tmp.File("crash.log")), 0u);
  }
}

// A non-empty crash.log replaces crash.log.1, and a new, empty crash.log is opened.
TEST(CrashLogTest, NonEmptyPreviousIsKeptAsGenerationOne) {
  TempDir tmp;
  WriteFile(tmp.File("crash.log"), "last crash");
  WriteFile(tmp.File("crash.log.1"), "older crash");
  auto fd = PrepareCrashLog(tmp.path());
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(ReadAll(tmp.File("crash.log.1")), "last crash");
  EXPECT_EQ(ReadAll(tmp.File("crash.log")), "");
}

// An empty crash.log is not rotated, so crash.log.1 keeps the older report.
TEST(CrashLogTest, EmptyPreviousDoesNotDisplaceGenerationOne) {
  TempDir tmp;
  WriteFile(tmp.File("crash.log"), "");
  WriteFile(tmp.File("crash.log.1"), "older crash");
  auto fd = PrepareCrashLog(tmp.path());
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(ReadAll(tmp.File("crash.log.1")), "older crash");
}

// A folder that does not exist is an error, and so is -1 as a descriptor.
TEST(CrashLogTest, UnusableFolderOrDescriptorIsAnError) {
  TempDir tmp;
  EXPECT_FALSE(PrepareCrashLog(tmp.File("missing")));
  EXPECT_FALSE(SetCrashOutput(-1));
}

// When the crash log cannot be made, setup logs nothing at all, not even at debug level.
TEST(CrashLogTest, SetUpSkipsQuietlyWhenFileCannotBeCreated) {
  TempDir tmp;
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger({sink}, log::Level::kDebug);
  SetUpCrashLog(tmp.File("missing"), logger);
  EXPECT_TRUE(sink->Lines().empty());
}

// The reports are written by a forked child; the parent reads the files it left.
TEST(CrashLogDeathTest, AbortIsReportedInCrashLog) {
  TempDir tmp;
  EXPECT_DEATH(
      {
        SetUpCrashLog(tmp.path(), log::Logger());
        std::abort();
      },
      "fatal error: SIGABRT");
  std::string report = ReadAll(tmp.File("crash.log"));
  EXPECT_THAT(report, HasSubstr("fatal error: SIGABRT (signal 6)"));
  EXPECT_THAT(report, HasSubstr("stack:"));
}

// An exception left uncaught on another thread ends the process. The report names the exception's
// type and message along with SIGABRT, and the earlier non-empty crash.log is kept as crash.log.1.
TEST(CrashLogDeathTest, UncaughtExceptionIsReportedInCrashLog) {
  TempDir tmp;
  WriteFile(tmp.File("crash.log"), "previous run");
  EXPECT_DEATH(
      {
        SetUpCrashLog(tmp.path(), log::Logger());
        std::thread([] { throw std::runtime_error("radio went away"); }).join();
      },
      "uncaught exception of type std::runtime_error: radio went away");
  std::string report = ReadAll(tmp.File("crash.log"));
  EXPECT_THAT(report, HasSubstr("uncaught exception of type std::runtime_error: radio went away"));
  EXPECT_THAT(report, HasSubstr("SIGABRT"));
  EXPECT_EQ(ReadAll(tmp.File("crash.log.1")), "previous run");
}

}  // namespace
}  // namespace qm::daemon
