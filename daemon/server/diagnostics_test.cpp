// The diagnostics archive: the log tail, the redaction of secrets, and the archive itself as
// unzip and zipinfo see it, with no stored secret anywhere inside.
#include "server/diagnostics.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "server/testutil.h"
#include "testing/temp_dir.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using qm::testing::TempDir;
using testing::Harness;

// Writes `text` byte for byte, replacing any earlier content; a file that cannot be opened is
// silently left unwritten.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadTail, LongFilesStartAtAWholeLine) {
  TempDir dir;
  // 3 MiB of numbered lines of 64 bytes.
  std::string big;
  // Each line is "line ", an eight-digit number and a blank (14 bytes), padded with 'x' to 63
  // bytes and ended by '\n', so 64 bytes. The loop therefore stops at exactly 3 MiB, after 49152
  // lines.
  for (int i = 0; big.size() < (3u << 20); ++i) {
    std::string line = fmt::format("line {:08d} ", i);
    line.resize(63, 'x');
    big += line + "\n";
  }
  Put(dir.File("big.log"), big);
  auto tail = ReadTail(dir.File("big.log"), 1 << 20);
  ASSERT_TRUE(tail.has_value());
  // The first line that begins inside the last MiB.
  size_t from = big.size() - (1 << 20);
  // The cut falls 2 MiB in, which is exactly a line start, since 2 MiB is a multiple of 64. The
  // expected tail still skips that whole line and begins with the next one, making it 1 MiB minus
  // 64 bytes long.
  size_t first = big.find('\n', from) + 1;
  EXPECT_EQ(*tail, big.substr(first));
  EXPECT_TRUE(tail->starts_with("line ")) << tail->substr(0, 20);
  EXPECT_LE(tail->size(), 1u << 20);

  std::string small(10 * 1024, 'a');
  // A newline at every hundredth byte. At 10 KiB the file is under the 1 MiB limit, so it must
  // come back unchanged, first line included.
  for (size_t i = 99; i < small.size(); i += 100) small[i] = '\n';
  Put(dir.File("small.log"), small);
  EXPECT_EQ(ReadTail(dir.File("small.log"), 1 << 20).value(), small);

  // A tail with no line end in it is kept whole.
  Put(dir.File("one.log"), std::string(5000, 'z'));
  // From 5000 bytes with no line end, the last 1000 come back uncut, since there is no line start
  // to move to.
  EXPECT_EQ(ReadTail(dir.File("one.log"), 1000).value(), std::string(1000, 'z'));

  auto missing = ReadTail(dir.File("none.log"), 1000);
  ASSERT_FALSE(missing.has_value());
  // The error must carry the system's own text for a missing file.
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();
}

TEST(Redact, EverySecretInEveryForm) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // The cases cover several forms. A blank is redacted in its "+" form but not as "%20", while '&'
  // and '=' are matched in their percent-escaped forms. The nested pair is given in both orders,
  // an empty secret changes nothing, and adjacent matches are each replaced.
  const Case cases[] = {
      // Short secrets are secrets too.
      {"pass=abc&x=1", {"abc"}, "pass=[redacted]&x=1"},
      {"a b c / a+b+c / a%20b", {"a b c"}, "[redacted] / [redacted] / a%20b"},
      {"k=p%26w%3D", {"p&w="}, "k=[redacted]"},
      // One secret inside another: the longer goes whole.
      {"pw=hunter22;", {"hunter2", "hunter22"}, "pw=[redacted];"},
      {"hunter2 and hunter22", {"hunter22", "hunter2"}, "[redacted] and [redacted]"},
      {"nothing here", {""}, "nothing here"},
      {"", {"x"}, ""},
      {"xx", {"x"}, "[redacted][redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Redact(c.text, c.secrets), c.want) << c.text;
  // In JSON text also as a JSON string writes it.
  EXPECT_EQ(RedactJSON(R"({"e":"pa\"ss\\w"})", {"pa\"ss\\w"}), R"({"e":"[redacted]"})");
}

TEST(ZipWriter, DeflateMembersAZipToolReads) {
  TempDir dir;
  ZipWriter z(SystemClock().Now());
  // 10000 repeated bytes must deflate to well under 1000 bytes, and the empty member checks that a
  // zero-length entry is written in a form unzip accepts.
  ASSERT_TRUE(z.Add("a.txt", std::string(10000, 'a')));
  ASSERT_TRUE(z.Add("empty.txt", ""));
  auto bytes = z.Finish();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_LT(bytes->size(), 1000u) << "not compressed";
  Put(dir.File("t.zip"), *bytes);
  // unzip -t decompresses and checks every member, and exits 0 only if all of them pass.
  auto test = process::Run("unzip", {"-t", dir.File("t.zip")}, {.timeout = 30s});
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->exit_code, 0) << test->out << test->err;
}

// A station with stored secrets, a log file full of them and the crash logs beside it.
struct Station {
  TempDir dir;
  // Members are initialised in declaration order, so `dir` exists before its file path is taken.
  std::string log_path = dir.File("quillmoor.log");
  std::unique_ptr<Harness> h;

  explicit Station(bool with_log = true) {
    // An empty LogPath configures a daemon without a log file.
    std::string path = with_log ? log_path : "";
    h = std::make_unique<Harness>(
        testing::HarnessOptions{.configure = [path](Options& o) { o.LogPath = path; }});
    store::RadioConfig rc = store::DefaultConfig();
    // A serial radio: the partial report then asks no network radio anything.
    rc.Transport = "serial";
    rc.SerialPort = "/dev/ttyUSB7";
    rc.LANUser = "op";
    rc.LANPass = "a b c";  // a blank in it: also seen as "a+b+c"
    rc.QRZPass = "xyz";    // shorter than four bytes, still a secret
    rc.QRZAPIKey = "K3Y-9F2A-77";
    rc.LotwPass = "";  // empty stays empty
    EXPECT_TRUE(h->db->SaveConfig(rc));
  }
};

std::vector<std::string> ZipNames(const std::string& zip) {
  // zipinfo -1 prints only member names, one per line, in the archive's order; a failed run yields
  // an empty list.
  auto list = process::Run("zipinfo", {"-1", zip}, {.timeout = 30s});
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> names;
  std::istringstream in(list ? list->out : "");
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

std::string Member(const std::string& zip, const std::string& name) {
  // unzip -p writes the member's uncompressed bytes to standard output; a failed run yields "".
  auto out = process::Run("unzip", {"-p", zip, name}, {.timeout = 30s});
  EXPECT_TRUE(out.has_value());
  return out ? out->out : "";
}

TEST(Diagnostics, ArchiveWithoutASecretInIt) {
  Station st;
  Put(st.log_path,
      "time=1 level=INFO msg=\"dial\" pass=\"a b c\"\n"
      "GET /x?password=a+b+c&key=K3Y-9F2A-77 qrz=xyz\n"
      "done\n");
  // This file holds only whitespace, so the archive must leave it out, while crash.log.1 goes in
  // with its secret redacted.
  Put(st.dir.File("crash.log"), "\n  \n\t\n");  // blank: left out
  Put(st.dir.File("crash.log.1"), "panic: xyz\n");

  // Whatever the machine's time zone, the name is in UTC.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // A zone away from UTC, so a name built from local time would not match; tzset makes the C
  // library reread TZ.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  auto utc_name = [] {
    time_t now = std::time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    return fmt::format("attachment; filename=\"quillmoor-diagnostics-{:%Y%m%d-%H%M}.zip\"", t);
  };
  // The expected name is built both before and after the request, so the check holds if the minute
  // turns while the request runs.
  std::string want_a = utc_name();
  Response w = st.h->Do("GET", "/api/diagnostics");
  std::string want_b = utc_name();
  // Restores TZ, or removes it if it was unset, so later tests see the machine's zone.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header.Get("Content-Type"), "application/zip");
  std::string disp = w.header.Get("Content-Disposition");
  EXPECT_TRUE(disp == want_a || disp == want_b) << disp << " vs " << want_a;

  std::string zip = st.dir.File("d.zip");
  Put(zip, w.body);
  auto test = process::Run("unzip", {"-t", zip}, {.timeout = 30s});
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->exit_code, 0) << test->out << test->err;
  // The members come in this fixed order, and crash.log is absent because it was blank.
  EXPECT_EQ(ZipNames(zip),
            (std::vector<std::string>{"version.txt", "state.json", "meters.json", "config.json",
                                      "radio-report.json", "quillmoor.log", "crash.log.1"}));
  // Every member deflated.
  auto info = process::Run("zipinfo", {zip}, {.timeout = 30s});
  ASSERT_TRUE(info.has_value());
  std::istringstream lines(info->out);
  int members = 0;
  for (std::string line; std::getline(lines, line);) {
    // zipinfo's member lines begin with the Unix mode string, "-" for a regular file, and show a
    // method beginning "def" for Deflate.
    if (line.starts_with("-")) {
      ++members;
      EXPECT_NE(line.find(" def"), std::string::npos) << line;
    }
  }
  // Seven counted lines show that the method check ran on every member.
  EXPECT_EQ(members, 7) << info->out;

  EXPECT_EQ(Member(zip, "version.txt"), "1.0.0+abcdef0\n");
  std::string log = Member(zip, "quillmoor.log");
  // The secret with blanks is caught both as written and as "a+b+c", and the three-byte one is
  // caught in the query too.
  EXPECT_EQ(log,
            "time=1 level=INFO msg=\"dial\" pass=\"[redacted]\"\n"
            "GET /x?password=[redacted]&key=[redacted] qrz=[redacted]\n"
            "done\n");
  EXPECT_EQ(Member(zip, "crash.log.1"), "panic: [redacted]\n");
  auto config = json::Parse(Member(zip, "config.json"));
  ASSERT_TRUE(config.has_value());
  // Both stored passwords come back as the same fixed string, and the empty one stays empty.
  EXPECT_EQ((*config)["lanPass"], "__ofzqyuuvz_ffqwlqbhf__");
  EXPECT_EQ((*config)["qrzPass"], "__ofzqyuuvz_ffqwlqbhf__");
  EXPECT_EQ((*config)["lotwPass"], "");
  std::string state = Member(zip, "state.json");
  // state.json is indented JSON with a trailing newline.
  EXPECT_TRUE(state.starts_with("{\n  \"")) << state.substr(0, 20);
  EXPECT_TRUE(state.ends_with("}\n"));

  // No secret in any form anywhere in the archive's members.
  auto all = process::Run("unzip", {"-p", zip}, {.timeout = 30s});
  // With no member names, unzip -p writes every member one after another.
  ASSERT_TRUE(all.has_value());
  for (const char* secret : {"a b c", "a+b+c", "xyz", "K3Y-9F2A-77"}) {
    // grep -c -F counts the lines that hold the secret as a fixed string, so "0\n" means it
    // appears in no member.
    auto grep =
        process::Run("grep", {"-c", "-F", secret}, {.stdin_text = all->out, .timeout = 30s});
    ASSERT_TRUE(grep.has_value());
    EXPECT_EQ(grep->out, "0\n") << secret;
  }
}

TEST(Diagnostics, WithoutALogFileOrWithAnUnreadableOne) {
  Station none(/*with_log=*/false);
  Response w = none.h->Do("GET", "/api/diagnostics");
  ASSERT_EQ(w.status, 200);
  std::string zip = none.dir.File("d.zip");
  Put(zip, w.body);
  // Without a log path, the log member is still written, last, with a note in place of the log.
  EXPECT_EQ(ZipNames(zip).back(), "quillmoor.log");
  EXPECT_EQ(Member(zip, "quillmoor.log"),
            "no log file on this platform; the daemon logs to its terminal\n");

  // The log path is set but the file was never created, so the member carries the read error.
  Station missing;  // the log file was never written
  Response m = missing.h->Do("GET", "/api/diagnostics");
  ASSERT_EQ(m.status, 200);
  std::string zip2 = missing.dir.File("d.zip");
  Put(zip2, m.body);
  EXPECT_TRUE(Member(zip2, "quillmoor.log").starts_with("could not read the log: open "))
      << Member(zip2, "quillmoor.log");
  // Six members: the seven of the full archive less crash.log.1.
  EXPECT_EQ(ZipNames(zip2).size(), 6u) << "no crash logs without files";

  // The endpoint answers only GET, so a POST gets 405.
  EXPECT_EQ(missing.h->Do("POST", "/api/diagnostics").status, 405);
}

}  // namespace
}  // namespace qm::server
