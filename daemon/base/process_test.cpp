/*
 * Tests process::Run, StartDetached, LookPath and ExecutablePath by running real system programs
 * such as /bin/sh, /bin/echo, /bin/cat and /bin/sleep. Each test checks the Output fields, the
 * text and identity of Check, or the identity of the start error. Scratch folders come from
 * TempDir. A test that changes PATH or the working folder puts both back before any assertion can
 * leave the function.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qm::process {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reads the whole file as text. WaitForFile calls it only after checking that the file exists.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Covers exit status 0 and a failing status. It also shows that Check wraps a non-zero status as
// "exit status N" with identity ErrExit.
TEST(ProcessTest, CapturesOutputAndExitStatus) {
  auto echo = process::Run("/bin/echo", {"hello", "world"});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->out, "hello world\n");
  EXPECT_EQ(echo->err, "");
  EXPECT_EQ(echo->exit_code, 0);
  EXPECT_TRUE(echo->Success());
  EXPECT_TRUE(echo->Check());

  // The shell writes one line to each stream and exits with 3, so the two captures must stay
  // apart.
  auto failing = process::Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing) << failing.error().message();
  EXPECT_EQ(failing->out, "out\n");
  EXPECT_EQ(failing->err, "err\n");
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_FALSE(failing->timed_out);
  auto check = failing->Check();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "exit status 3");
  EXPECT_TRUE(Is(check.error(), ErrExit));

  // Combined: both streams in one capture, in the order written.
  Options combined;
  combined.combine_output = true;
  // With combine_output, standard error lands in out in the order it was written, and err stays
  // empty.
  auto both = process::Run("/bin/sh", {"-c", "echo one; echo two >&2; echo three"}, combined);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->out, "one\ntwo\nthree\n");
  EXPECT_EQ(both->err, "");

  // A program found on the search path by name.
  auto by_name = process::Run("echo", {"found"});
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->out, "found\n");
}

// A descriptor this process left open without close-on-exec must not be visible to the program.
TEST(ProcessTest, TheProgramGetsNoOtherDescriptorOfThisProcess) {
  // A descriptor opened without close-on-exec, as some libraries open their sockets.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  // $$ is the shell's own pid, which is the program Run started. "open" would mean the descriptor
  // was inherited.
  std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo open || echo closed";
  auto out = process::Run("/bin/sh", {"-c", probe});
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, "closed\n");
}

TEST(ProcessTest, ArgumentsPassUnchanged) {
  // The arguments hold spaces, quotes, shell metacharacters, an empty string, a newline and
  // non-ASCII text. No shell reads them, so each must come back bracketed exactly as given.
  std::vector<std::string> args = {"a b", "it's",       "\"quoted\"",  "$HOME",     "*",
                                   "",    "; rm -rf /", "back\\slash", "new\nline", "ünï"};
  // The trailing "sh" becomes $0, so "$@" is exactly the list that follows.
  std::vector<std::string> sh_args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  auto r = process::Run("/bin/sh", sh_args);
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(r->out, want);

  std::vector<std::string> bad = {"nul\0byte"};
  // The literal on the line before is cut at the NUL. Rebuilding it with length 8 keeps the
  // embedded NUL, which no argv entry can carry, so Run must fail.
  bad[0] = std::string("nul\0byte", 8);
  EXPECT_FALSE(process::Run("/bin/echo", bad));
}

TEST(ProcessTest, StandardInputDirectoryAndEnvironment) {
  Options opts;
  opts.stdin_text = "line one\nline two\n";
  auto cat = process::Run("/bin/cat", {}, opts);
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->out, "line one\nline two\n");

  // Without input text the program reads end-of-file at once rather than waiting.
  Options quick;
  // The 5 s limit is only a guard. If standard input were left open, cat would wait for it and
  // timed_out would be set.
  quick.timeout = 5s;
  auto empty = process::Run("/bin/cat", {}, quick);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->out, "");
  EXPECT_FALSE(empty->timed_out);

  // Input larger than a pipe's buffer, to a program that never reads it: no hang, no SIGPIPE.
  Options unread;
  // 1 MiB is more than a pipe buffers, and the shell closes its standard input at once. Run must
  // finish without blocking on the write or being killed by SIGPIPE.
  unread.stdin_text = std::string(1 << 20, 'x');
  auto ignored = process::Run("/bin/sh", {"-c", "exec 0<&-; echo done"}, unread);
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_EQ(ignored->out, "done\n");

  const qm::testing::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  Options where;
  where.dir = dir.string();
  where.env = {{"QM_TEST_VALUE", "with space"}, {"HOME", "/nowhere"}};
  auto pwd = process::Run(
      "/bin/sh", {"-c", "pwd; echo \"$QM_TEST_VALUE\"; echo \"$HOME\"; echo \"$PATH\""}, where);
  ASSERT_TRUE(pwd) << pwd.error().message();
  auto lines = text::Split(pwd->out, "\n");
  ASSERT_GE(lines.size(), 4u);
  // Both sides are made canonical so that a scratch path reached through a symbolic link still
  // compares equal.
  EXPECT_EQ(std::filesystem::canonical(lines[0]), std::filesystem::canonical(dir));
  EXPECT_EQ(lines[1], "with space");
  EXPECT_EQ(lines[2], "/nowhere");
  // Only the named variables are replaced; PATH comes through unchanged.
  EXPECT_EQ(lines[3], std::getenv("PATH"));  // the rest of the environment is inherited

  Options missing_dir;
  // A missing working folder is a start failure (ErrStart), and its message names the working
  // folder.
  missing_dir.dir = (dir / "absent").string();
  auto no_dir = process::Run("/bin/true", {}, missing_dir);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(Is(no_dir.error(), ErrStart));
  EXPECT_THAT(no_dir.error().message(), HasSubstr("working folder"));
}

// The 190 ms floor leaves a little slack under the 200 ms limit. The 5 s ceiling proves the kill
// happened long before sleep's 30 s.
TEST(ProcessTest, TimeLimitKillsPromptly) {
  Options opts;
  opts.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run("/bin/sleep", {"30"}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r->Check().error().message(), "timed out");

  // A shell that started a child of its own: the whole group goes, and the output it wrote
  // before the limit is kept.
  start = std::chrono::steady_clock::now();
  // The inner sleep inherits the shell's output. Finishing well under 5 s shows it was killed
  // along with the shell, not left running for 30 s.
  auto tree = process::Run("/bin/sh", {"-c", "echo before; /bin/sleep 30; echo after"}, opts);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_TRUE(tree->timed_out);
  EXPECT_EQ(tree->out, "before\n");
  EXPECT_LT(took, 5s);
}

// Duration::max must not overflow the deadline into the past. That would mark an instant time-out,
// and this run would lose its output.
TEST(ProcessTest, LongestTimeLimitDoesNotWrapRound) {
  Options opts;
  opts.timeout = Duration::max();
  auto r = process::Run("/bin/sh", {"-c", "echo done"}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "done\n");
}

// The 60 s limit is far above the 100 ms delay, so only the stop request can end the run early.
// That is why canceled is set and timed_out is not.
TEST(ProcessTest, StopTokenCancels) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  Options opts;
  opts.timeout = 60s;
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run("/bin/sleep", {"30"}, opts, stop.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(took, 5s);

  // Already stopped: nothing runs.
  auto none = process::Run("/bin/echo", {"x"}, {}, stop.get_token());
  // With a token that is already stopped, Run still returns an Output, not an error. It is marked
  // canceled and has no output.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->canceled);
  EXPECT_EQ(none->out, "");
}

// The script prints 20,000 lines, far beyond a 100-byte cap and beyond what one pipe buffer holds.
TEST(ProcessTest, OutputCapKeepsHeadOrTail) {
  // 200,000 numbered lines; far more than the cap and than a pipe holds.
  std::string script = "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done";
  Options head;
  // Only the first 100 bytes are kept and the rest is read and dropped. Exit status 0 shows the
  // writer was drained the whole time.
  head.max_output = 100;
  auto h = process::Run("/bin/sh", {"-c", script}, head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->exit_code, 0);  // the program was never blocked on a full pipe
  EXPECT_EQ(h->out.size(), 100u);
  EXPECT_TRUE(h->out.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(h->out_truncated);

  Options tail = head;
  // keep_tail keeps the last 100 bytes instead, so the capture ends with the final two lines.
  tail.keep_tail = true;
  auto t = process::Run("/bin/sh", {"-c", script}, tail);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->out.size(), 100u);
  EXPECT_TRUE(t->out.ends_with("line 19998\nline 19999\n"));
  EXPECT_TRUE(t->out_truncated);

  // Output under the cap passes whole and is not flagged as truncated.
  auto small = process::Run("/bin/echo", {"short"}, tail);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->out, "short\n");
  EXPECT_FALSE(small->out_truncated);
}

// The message quotes the program and gives the system error in lower case.
TEST(ProcessTest, MissingProgramIsAClearError) {
  auto absent = process::Run("/no/such/program", {"x"});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrStart));
  EXPECT_EQ(absent.error().message(),
            "process: could not start \"/no/such/program\": no such file or directory");

  // A bare name missing from PATH carries two identities, ErrStart and ErrNotFound.
  auto unnamed = process::Run("quillmoor-no-such-program-xyz", {});
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(Is(unnamed.error(), ErrStart));
  EXPECT_TRUE(Is(unnamed.error(), ErrNotFound));
  EXPECT_THAT(unnamed.error().message(), HasSubstr("executable file not found in $PATH"));

  const qm::testing::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  auto not_exec = dir / "plain.txt";
  // The file has a shebang line but no execute bit, so starting it fails with permission denied.
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  auto denied = process::Run(not_exec.string(), {});
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(), HasSubstr("permission denied"));
}

// LookPath returns the path it found. A name with a slash is only checked as given, and a
// directory is refused.
TEST(ProcessTest, LookPathSearchesAbsoluteEntriesOnly) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
  EXPECT_FALSE(LookPath("/bin"));  // a folder is not a program

  const qm::testing::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  auto tool = dir / "qm-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho fake\n";
  // owner_all sets the owner's execute bit, which LookPath requires.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH");
  std::string old_cwd = std::filesystem::current_path();
  // Found through an absolute entry, but never through "." or an empty entry.
  setenv("PATH", ("/nonexistent::" + dir.string()).c_str(), 1);
  auto found = LookPath("qm-fake-tool");
  std::filesystem::current_path(dir);
  // With the working folder set to the tool's folder, both "." and the empty entry would find it
  // if relative entries were searched. Neither may.
  setenv("PATH", ".:", 1);
  auto relative = LookPath("qm-fake-tool");
  // PATH and the working folder are restored before the assertions, because a failed ASSERT
  // returns at once and would leave later tests with the changed values.
  std::filesystem::current_path(old_cwd);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tool.string());
  EXPECT_FALSE(relative);
}

TEST(ProcessTest, ExecutablePathResolvesLinks) {
  // The result must equal the canonical /proc/self/exe, be absolute and not be a link. The name
  // check ties it to this test binary.
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  EXPECT_FALSE(std::filesystem::is_symlink(*exe));
  EXPECT_THAT(*exe, HasSubstr("qm_base_test"));
}

// Waits (up to 20 s) for the file the detached program writes; "" when it never came.
std::string WaitForFile(const std::filesystem::path& p) {
  // The file counts as complete only once it ends with "end\n". The script writes a temporary file
  // and then renames it, so a half-written report is never read.
  std::string s;
  const bool done = qm::testing::Eventually(
      [&] {
        s = std::filesystem::exists(p) ? ReadFile(p) : "";
        return s.ends_with("end\n");
      },
      20s);
  return done ? s : "";
}

TEST(ProcessTest, DetachedProgramRunsInItsOwnSession) {
  const qm::testing::TempDir scratch;
  const std::filesystem::path& dir = scratch.path();
  auto report = dir / "report.txt";
  // It records its parent, session and standard streams, then says it finished.
  std::string script =
      "{ cut -d' ' -f4,6 /proc/$$/stat; readlink /proc/$$/fd/0; readlink /proc/$$/fd/2;"
      " echo \"$1\"; echo end; } > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"; echo noise; echo noise >&2";
  // "sh" fills $0, "two words" must arrive as a single $1, and the report path is $2.
  auto st = StartDetached("/bin/sh", {"-c", script, "sh", "two words", report.string()});
  ASSERT_TRUE(st) << st.error().message();
  std::string got = WaitForFile(report);
  ASSERT_FALSE(got.empty()) << "the detached program did not run";
  auto lines = text::Split(got, "\n");
  ASSERT_GE(lines.size(), 5u);
  auto ids = text::Fields(lines[0]);
  ASSERT_EQ(ids.size(), 2u);
  // The parent recorded is not this process, because the program was handed off rather than kept
  // as a child of the test.
  EXPECT_NE(std::stol(ids[0]), static_cast<long>(getpid()));   // adopted, not our child
  EXPECT_NE(std::stol(ids[1]), static_cast<long>(getsid(0)));  // a session of its own
  EXPECT_EQ(lines[1], "/dev/null");
  EXPECT_EQ(lines[2], "/dev/null");
  EXPECT_EQ(lines[3], "two words");

  // StartDetached reports a missing program as its own error, with identity ErrStart.
  auto missing = StartDetached("/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrStart));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

// Eight runs go at once, each with its own input. Every one must get back exactly its own text
// with status 0.
TEST(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Options opts;
      opts.stdin_text = "n" + std::to_string(i);
      auto r = process::Run("/bin/cat", {}, opts);
      if (r && r->out == "n" + std::to_string(i) && r->exit_code == 0) ++ok;
    });
  }
  // Destroying the jthreads joins them, so every run has finished before ok is read.
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace qm::process
