// Running TQSL: fake tqsl scripts stand in for the signing program, so the tests see exactly
// which arguments it gets and how each way it can end is reported.
#include "lotw/tqsl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace qm::lotw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads the whole file as bytes; the tests use it to see what a fake tqsl script wrote.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes an executable shell script at `dir`/`rel` (folders made as needed).
std::string Script(const qm::testing::TempDir& dir, const std::string& rel, const std::string& body,
                   mode_t mode = 0755) {
  const fs::path p = dir.path() / rel;
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary);
    // The shebang line is added here, so each body is plain shell without its own interpreter
    // line.
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(p.c_str(), mode);
  return p.string();
}

TEST(TQSLRun, ArgumentsAreFixedAndPassedOneByOne) {
  qm::testing::TempDir dir;
  const std::string seen = dir.File("args.txt");
  // The script writes each argument it got on its own line, so an argument holding a space or a
  // semicolon shows up as one line rather than several.
  const std::string tqsl =
      Script(dir, "bin/tqsl",
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen + "'\nexit 0\n");
  // A space in the file name checks that the path reaches TQSL as one argument; the file need not
  // exist, because the script never reads it.
  const std::string adif = dir.File("up load.adi");

  // Shell syntax in the location must arrive unchanged as a single argument; it would only act if
  // a shell parsed the command line.
  auto got = Upload(tqsl, "-Home; rm -rf /", "", adif);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(seen), "-q\n-x\n-u\n-d\n-a\ncompliant\n-l\n-Home; rm -rf /\n" + adif + "\n");

  // With a password, "-p" and its value come after the location and before the file; the same
  // script overwrites args.txt on each run.
  got = Upload(tqsl, "Home", "cert pass", adif);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ReadFile(seen),
            "-q\n-x\n-u\n-d\n-a\ncompliant\n-l\nHome\n-p\ncert pass\n" + adif + "\n");
}

TEST(TQSLRun, ExitCodes) {
  struct Case {
    int code;
    std::string output;  // what the script prints on standard error
    bool ok;
    UploadResult result;
    std::string message;
  };
  const std::string tail = "\nFinal Status: whatever (N)";
  // Exit codes 0 and 9 count as an upload and 8 as one made only of duplicates. Every other code
  // becomes an error whose text is the code's name, one blank, then the output with surrounding
  // blanks trimmed (case 1 drops its leading and trailing spaces).
  const std::vector<Case> cases = {
      {0, "Final Status: Success (0)", true, {true, false}, ""},
      {9, "Some QSOs were already uploaded", true, {true, false}, ""},
      {8, "No QSOs were processed", true, {true, true}, ""},
      {1, "  cancelled by user  ", false, {}, "lotw: TQSL exit 1: cancelled cancelled by user"},
      {2, "x", false, {}, "lotw: TQSL exit 2: rejected by LoTW x"},
      {3, "x", false, {}, "lotw: TQSL exit 3: unexpected LoTW response x"},
      {4, "x", false, {}, "lotw: TQSL exit 4: TQSL error x"},
      {5, "x", false, {}, "lotw: TQSL exit 5: TQSL error x"},
      {6, "x", false, {}, "lotw: TQSL exit 6: could not open the input file x"},
      {7, "x", false, {}, "lotw: TQSL exit 7: error x"},
      {10,
       "x",
       false,
       {},
       "lotw: TQSL exit 10: command line error; is the station location "
       "name right? x"},
      {11, "x", false, {}, "lotw: TQSL exit 11: could not connect to LoTW x"},
      {12, "x", false, {}, "lotw: TQSL exit 12: unknown error x"},
      {13, "x", false, {}, "lotw: TQSL exit 13: LoTW login rejected x"},
      {14, "x", false, {}, "lotw: TQSL exit 14: error x"},
      // No output still leaves the blank after the code's text.
      {2, "", false, {}, "lotw: TQSL exit 2: rejected by LoTW "},
  };
  qm::testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own folder (c0, c1, ...) because the program must be named tqsl. The
    // output is put inside single quotes in the script, which works because none of the outputs
    // contains a quote.
    const std::string tqsl =
        Script(dir, "c" + std::to_string(n++) + "/tqsl",
               "printf '%s' '" + c.output + "' >&2\nexit " + std::to_string(c.code) + "\n");
    auto got = Upload(tqsl, "Home", "", dir.File("u.adi"));
    ASSERT_EQ(got.has_value(), c.ok) << c.code;
    if (c.ok) {
      EXPECT_EQ(*got, c.result) << c.code;
    } else {
      EXPECT_EQ(got.error().message(), c.message) << c.code;
      // Only a missing connection leaves LoTW's verdict open.
      EXPECT_EQ(Is(got.error(), ErrUnreachable), c.code == 11) << c.code;
      // TQSL did start in every case here, so none of them is a set-up error.
      EXPECT_FALSE(Is(got.error(), ErrProgram)) << c.code;
    }
  }
}

TEST(TQSLRun, ErrorKeepsTheLast200BytesOfBothStreams) {
  qm::testing::TempDir dir;
  // The output after trimming is 150 + 2 + 190 = 342 bytes. Its last 200 therefore start 142 bytes
  // in, leaving 8 of the 150 h bytes from standard output.
  const std::string head(150, 'h');
  const std::string end(190, 'e');
  const std::string tqsl =
      Script(dir, "bin/tqsl",
             "printf '%s' '" + head + "'\nprintf '%s\\n\\n' 'ZZ" + end + "' >&2\nexit 2\n");
  auto got = Upload(tqsl, "Home", "", dir.File("u.adi"));
  ASSERT_FALSE(got);
  // 200 bytes of the trimmed output: the last 8 of standard output, then all of standard
  // error without its trailing blank lines.
  EXPECT_EQ(got.error().message(),
            "lotw: TQSL exit 2: rejected by LoTW " + std::string(8, 'h') + "ZZ" + end);
}

TEST(TQSLRun, TimeLimitKillsAndReportsMinusOne) {
  qm::testing::TempDir dir;
  const std::string tqsl =
      Script(dir, "bin/tqsl", "echo 'Attempting to upload 3 QSOs' >&2\nsleep 30\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  // The script would sleep 30 s; the 300 ms limit must kill it. The check below, well under 30 s,
  // shows that Upload did not wait for the sleep.
  auto got = Upload(tqsl, "Home", "", dir.File("u.adi"), {.timeout = 300ms});
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A program killed at the time limit reports code -1 named "error", followed by what it printed
  // before that, with the trailing newline trimmed.
  EXPECT_EQ(got.error().message(), "lotw: TQSL exit -1: error Attempting to upload 3 QSOs");
  EXPECT_TRUE(Is(got.error(), ErrUnreachable));
}

TEST(TQSLRun, StopEndsItAtOnce) {
  qm::testing::TempDir dir;
  const std::string tqsl = Script(dir, "bin/tqsl", "sleep 30\n");
  std::stop_source stop;
  // The stop is requested before the call and the limit is 60 s, so a quick failure can only come
  // from the stop. The script prints nothing, so only the start of the message is checked.
  stop.request_stop();
  auto got =
      Upload(tqsl, "Home", "", dir.File("u.adi"), {.timeout = 60s, .stop = stop.get_token()});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("lotw: TQSL exit -1: error"));
  EXPECT_TRUE(Is(got.error(), ErrUnreachable));
}

TEST(TQSLRun, OnlyAProperProgramNamedTqslIsRun) {
  qm::testing::TempDir dir;
  const std::string marker = dir.File("ran");
  const std::string body = "touch '" + marker + "'\nexit 0\n";
  // Every script touches the same marker, so the marker existing after a case shows that the
  // program was actually run.
  const std::string good = Script(dir, "good/tqsl", body);
  fs::create_directories(dir.path() / "link");
  fs::create_symlink(good, dir.path() / "link" / "tqsl");
  const std::string other = Script(dir, "other/sh", body);
  fs::create_directories(dir.path() / "bad");
  // A link named tqsl that leads to a file named sh is refused, because the name is checked after
  // links are followed; link/tqsl leads to good/tqsl and passes.
  fs::create_symlink(other, dir.path() / "bad" / "tqsl");

  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {good, ""},
      {dir.File("link/tqsl"), ""},
      {"tqsl", "lotw: the TQSL program must be given by its full path, starting with /"},
      {"good/tqsl", "lotw: the TQSL program must be given by its full path, starting with /"},
      {"", "lotw: the TQSL program must be given by its full path, starting with /"},
      {other, "lotw: the TQSL program must be the file named tqsl"},
      {dir.File("bad/tqsl"), "lotw: the TQSL program must be the file named tqsl"},
      {Script(dir, "gw/tqsl", body, 0775),
       "lotw: the TQSL program must not be writable by its group or by others"},
      {Script(dir, "ow/tqsl", body, 0757),
       "lotw: the TQSL program must not be writable by its group or by others"},
      {Script(dir, "plain/tqsl", body, 0644),
       "lotw: the TQSL program must be a regular file that can be run"},
  };
  for (const Case& c : cases) {
    // The marker is removed first, so a run from an earlier case cannot make a later refusal look
    // like a run.
    fs::remove(marker);
    auto got = Upload(c.path, "Home", "", dir.File("u.adi"));
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_TRUE(fs::exists(marker)) << c.path;
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
    EXPECT_TRUE(Is(got.error(), ErrProgram)) << c.path;
    EXPECT_FALSE(fs::exists(marker)) << c.path << " was run";
  }

  // A path that does not exist is refused with a message that quotes the path and carries the
  // system's error text.
  auto missing = Upload(dir.File("none/tqsl"), "Home", "", dir.File("u.adi"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("lotw: the TQSL program \""));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

TEST(TQSLRun, AProgramThatCannotStart) {
  qm::testing::TempDir dir;
  const fs::path p = dir.path() / "bin" / "tqsl";
  fs::create_directories(p.parent_path());
  // This file is named tqsl, has mode 0755 and is a regular file, so it passes every check;
  // starting it then fails because its interpreter does not exist, which gives ErrProgram.
  std::ofstream(p) << "#!/nonexistent/interpreter\n";
  ::chmod(p.c_str(), 0755);
  auto got = Upload(p.string(), "Home", "", dir.File("u.adi"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("lotw: could not run TQSL: "));
  EXPECT_TRUE(Is(got.error(), ErrProgram));
}

TEST(TQSLFind, OverrideIsTakenOnlyWhenItExists) {
  qm::testing::TempDir dir;
  const std::string tqsl = Script(dir, "bin/tqsl", "exit 0\n");
  EXPECT_EQ(FindTQSL(tqsl), tqsl);
  // A set but missing path is not replaced by a standard place, installed or not.
  EXPECT_EQ(FindTQSL(dir.File("missing/tqsl")), "");
  // Without an override, the first standard place that exists.
  std::string first;
  // The expected answer is worked out by the same rule, so the test holds whether or not TQSL is
  // installed on the machine running it.
  for (const std::string& c : TQSLCandidates()) {
    if (fs::exists(c)) {
      first = c;
      break;
    }
  }
  EXPECT_EQ(FindTQSL(""), first);
  EXPECT_THAT(TQSLCandidates(),
              ::testing::ElementsAre("/Applications/TrustedQSL/tqsl.app/Contents/MacOS/tqsl",
                                     "/usr/bin/tqsl"));
}

TEST(TQSLFind, AnInstalledDebianTQSLPassesTheChecks) {
  // Runs only where the Debian package is installed. The resolved path is expected to be the same
  // path.
  if (!fs::exists("/usr/bin/tqsl")) GTEST_SKIP() << "trustedqsl is not installed";
  auto got = CheckTQSL("/usr/bin/tqsl");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/usr/bin/tqsl");
}

}  // namespace
}  // namespace qm::lotw
