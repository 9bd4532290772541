// The instance note and the takeover handshake's client side: where the older instance is
// dialled, which schemes are tried, what a refusal or silence means, and the bounded wait for
// the older instance's port.
#include "instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/http_test_server.h"
#include "base/json.h"
#include "base/tcp.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using testing::TempDir;

std::string NoteText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TakeoverLogs {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{{sink}, log::Level::kDebug};
};

TEST(ShutdownAddr, WhereAListenAddressIsReached) {
  const std::pair<std::string, std::string> cases[] = {
      {":7300", "127.0.0.1:7300"},
      {"0.0.0.0:7300", "127.0.0.1:7300"},
      {"[::]:7300", "127.0.0.1:7300"},
      {"[fe80::1]:7300", "[fe80::1]:7300"},
      {"[::1]:7300", "[::1]:7300"},
      {"192.168.1.5:8080", "192.168.1.5:8080"},
      {"localhost:7300", "localhost:7300"},
      {"7300", ""},
      {"", ""},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(ShutdownAddr(listen), want) << listen;
}

TEST(InstanceNote, WrittenPrivateAndRemovedOnlyWhileOurs) {
  TempDir dir;
  std::string path = (dir.path() / "quillmoor" / "instance.json").string();
  WriteInstance(path, {.Listen = "127.0.0.1:7300",
                       .Scheme = "http",
                       .Token = "tok-a",
                       .Pid = 42,
                       .Version = "1.0.0+abcdef0"});
  EXPECT_EQ(NoteText(path),
            R"({"listen":"127.0.0.1:7300","scheme":"http","token":"tok-a","pid":42,)"
            R"("version":"1.0.0+abcdef0"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "quillmoor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the folder holds the token";

  // A newer process's note is not removed by the older one.
  RemoveInstance(path, "tok-other");
  EXPECT_TRUE(std::filesystem::exists(path));
  RemoveInstance(path, "");
  EXPECT_TRUE(std::filesystem::exists(path));
  RemoveInstance(path, "tok-a");
  EXPECT_FALSE(std::filesystem::exists(path));
  RemoveInstance(path, "tok-a");  // gone already: nothing happens

  // No token or no path: nothing written. An empty scheme is left out.
  WriteInstance(path, {.Listen = ":7300", .Scheme = "", .Token = "", .Pid = 0, .Version = ""});
  EXPECT_FALSE(std::filesystem::exists(path));
  WriteInstance("", {.Listen = ":7300", .Scheme = "", .Token = "t", .Pid = 0, .Version = ""});
  WriteInstance(path, {.Listen = ":7300", .Scheme = "", .Token = "t", .Pid = 1, .Version = "v"});
  EXPECT_EQ(NoteText(path), R"({"listen":":7300","token":"t","pid":1,"version":"v"})");
}

TEST(InstanceNote, PathFollowsTheConfigurationFolder) {
  EXPECT_EQ(InstancePath(testing::FakeEnv({{"XDG_CONFIG_HOME", "/x/cfg"}})),
            "/x/cfg/quillmoor/instance.json");
  EXPECT_EQ(InstancePath(testing::FakeEnv({})), "");
}

TEST(InstanceToken, RandomAndURLSafe) {
  std::string a = NewInstanceToken(), b = NewInstanceToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(NewInstanceToken([](std::span<uint8_t>) -> Result<void> { return Fail("no entropy"); }),
            "");
}

// A note pointing at the test server.
std::string NoteFor(const TempDir& dir, int port, std::string scheme, std::string token = "tok") {
  std::string path = dir.File("instance.json");
  WriteInstance(path, {.Listen = "127.0.0.1:" + std::to_string(port),
                       .Scheme = std::move(scheme),
                       .Token = std::move(token),
                       .Pid = 7,
                       .Version = "1.0.0+0000001"});
  return path;
}

const TakeoverTimings kShort{.Request = 3s, .PortWait = 600ms, .Dial = 200ms, .Pause = 50ms};

TEST(TakeOver, AgreementWaitsForThePortWithinItsBound) {
  TestServer older(
      [](const ServedRequest&) { return Reply{.status = 200, .body = "{\"ok\":true}"}; });
  TempDir dir;
  TakeoverLogs logs;
  std::string path = NoteFor(dir, older.port(), "http", "tok-secret");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(TakeOverInstance(path, logs.logger, kShort));
  auto took = std::chrono::steady_clock::now() - t0;
  // The older one keeps its port open here: the whole wait is spent, and no more than it.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);
  auto reqs = older.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/shutdown");
  EXPECT_EQ(reqs[0].Header("X-Quillmoor-Instance").value_or(""), "tok-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_TRUE(logs.sink->Contains("another Quillmoor was running; it agreed to make way"));
}

TEST(TakeOver, ANoteNobodyAnswersIsStale) {
  int port = 0;
  TempDir dir;
  TakeoverLogs logs;
  std::string path;
  {
    TestServer older([](const ServedRequest&) { return Reply{.status = 200}; });
    port = older.port();
    path = NoteFor(dir, port, "http");
    // The server goes as soon as it has answered, as an older instance does.
  }
  // Nothing answers now: that is a stale note, not an agreement.
  EXPECT_FALSE(TakeOverInstance(path, logs.logger, kShort));
  EXPECT_TRUE(
      logs.sink->Contains("takeover: note found but nothing answered; treating it as stale"));
}

TEST(TakeOver, ARefusalIsLoggedAndNotWaitedFor) {
  TestServer older([](const ServedRequest&) {
    return Reply{.status = 403, .body = "{\"error\":\"wrong instance token\"}"};
  });
  TempDir dir;
  TakeoverLogs logs;
  std::string path = NoteFor(dir, older.port(), "http");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(TakeOverInstance(path, logs.logger, {.PortWait = 5s}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(logs.sink->Contains("takeover: a running Quillmoor refused the handshake"));
  EXPECT_TRUE(logs.sink->Contains("status=403"));
  EXPECT_TRUE(logs.sink->Contains("version=1.0.0+0000001"));
}

TEST(TakeOver, WithoutASchemeHTTPSIsTriedFirst) {
  // The test server speaks plain HTTP: the HTTPS try fails, and HTTP is tried next.
  TestServer older([](const ServedRequest&) { return Reply{.status = 200}; });
  TempDir dir;
  TakeoverLogs logs;
  std::string path = NoteFor(dir, older.port(), "");
  EXPECT_TRUE(TakeOverInstance(path, logs.logger, {.PortWait = 300ms, .Pause = 50ms}));
  EXPECT_EQ(older.Requests().size(), 1u);

  // "https" alone never falls back to HTTP.
  TakeoverLogs https_logs;
  std::string https_path = NoteFor(dir, older.port(), "https");
  EXPECT_FALSE(TakeOverInstance(https_path, https_logs.logger, kShort));
  EXPECT_EQ(older.Requests().size(), 1u);
  EXPECT_TRUE(https_logs.sink->Contains("treating it as stale"));
}

TEST(TakeOver, NothingToDo) {
  TempDir dir;
  TakeoverLogs logs;
  const std::string cases[] = {
      "",                                        // no file
      "not json",                                // unreadable
      R"({"listen":"127.0.0.1:1","token":""})",  // no token
      R"({"listen":"","token":"t"})",            // no address
      R"({"listen":"7300","token":"t"})",        // no port
  };
  for (const std::string& text : cases) {
    std::string path = dir.File("note.json");
    std::filesystem::remove(path);
    if (!text.empty()) std::ofstream(path) << text;
    EXPECT_FALSE(TakeOverInstance(path, logs.logger, kShort)) << text;
  }
  EXPECT_FALSE(TakeOverInstance("", logs.logger, kShort));
  EXPECT_TRUE(logs.sink->Lines().empty());
}

}  // namespace
}  // namespace qm::daemon
