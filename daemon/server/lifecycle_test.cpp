// The lifecycle endpoints: quitting, the takeover handshake's checks and their order, the
// self-update (one at a time) and the update check.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json.h"
#include "server/testutil.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;

// Parses the answer body as JSON. A body that does not parse records a test failure and yields an
// empty Json, so the following comparison of its error member fails rather than the test stopping.
json::Json Answer(const Response& w) {
  auto j = json::Parse(w.body);
  EXPECT_TRUE(j.has_value()) << w.body;
  return j ? *j : json::Json();
}

// The GET is refused with 405 before the hook can run, so the count stays 0. The POST writes its
// answer and then calls the hook once, which the count shows. A harness without a Shutdown option
// answers 501.
TEST(Quit, AnswersThenStops) {
  std::atomic<int> stops{0};
  Harness h({.configure = [&](Options& o) { o.Shutdown = [&] { ++stops; }; }});
  EXPECT_EQ(h.Do("GET", "/api/quit").status, 405);
  EXPECT_EQ(stops.load(), 0);
  Response w = h.Do("POST", "/api/quit");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(stops.load(), 1);
  EXPECT_TRUE(h.logs->Contains("quit requested from the interface"));

  Harness bare;
  Response none = bare.Do("POST", "/api/quit");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(Answer(none)["error"], "this build cannot stop itself");
}

// With a password set, a quit without a login answers 401, unlike the takeover handshake below,
// which passes without one.
TEST(Quit, NeedsALogin) {
  Harness h({.configure = [](Options& o) { o.Shutdown = [] {}; }});
  h.SetPassword("correct horse");
  EXPECT_EQ(h.Do("POST", "/api/quit").status, 401);
}

// One row of the handshake table: a request and the first check it is expected to fail.
struct Takeover {
  const char* method;
  const char* remote;
  const char* header;  // nullptr: no header
  int status;
  const char* error;  // "" for the 200 answer
};

// Each row passes every check before the one it fails, so its answer shows which check ran first.
// A GET from loopback with the right token gets 405. The right token from a LAN, link-local or
// unparsable address gets "local only". Loopback with a missing, empty, longer or shorter token
// gets "wrong instance token".
TEST(Shutdown, ChecksInTheirOrderThenPausesTheLinkBeforeAnswering) {
  const std::string token = "Zm9vYmFyLXRva2VuLTEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI";
  // The hook needs the harness's session, but it cannot name `h` while `h` is being built, so it
  // reads through this pointer, set right after.
  Harness* hp = nullptr;
  std::atomic<int> stops{0};
  std::atomic<bool> paused_at_stop{false};
  Harness h({.configure = [&](Options& o) {
    o.InstanceToken = token;
    o.Shutdown = [&] {
      // Records whether the session already showed the link paused when the hook ran.
      // handleShutdown lets go the link before calling the hook, and the last checks expect this
      // to be true.
      paused_at_stop = hp->session->Snapshot().Paused;
      ++stops;
    };
  }});
  hp = &h;
  // Neither value has the token's length, so InstanceTokenMatches refuses both at the size
  // comparison. The shorter one is a prefix of the token and would match if only the common bytes
  // were compared.
  const std::string longer = token + "x", shorter = token.substr(0, 42);
  const Takeover cases[] = {
      {"GET", "127.0.0.1:5000", token.c_str(), 405, "method not allowed"},
      {"POST", "192.168.1.20:5000", token.c_str(), 403, "the takeover handshake is local only"},
      {"POST", "[fe80::1]:5000", token.c_str(), 403, "the takeover handshake is local only"},
      {"POST", "garbage", token.c_str(), 403, "the takeover handshake is local only"},
      {"POST", "[::1]:5000", nullptr, 403, "wrong instance token"},
      {"POST", "127.0.0.1:5000", "", 403, "wrong instance token"},
      {"POST", "127.0.0.1:5000", longer.c_str(), 403, "wrong instance token"},
      {"POST", "127.0.0.1:5000", shorter.c_str(), 403, "wrong instance token"},
  };
  for (const Takeover& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (c.header != nullptr) headers.emplace_back("X-Quillmoor-Instance", c.header);
    Request r = MakeRequest(c.method, "/api/shutdown", "{}", headers);
    // The loopback check reads the peer address from the request, so each row sets it before
    // calling the handler directly.
    r.remote_addr = c.remote;
    Response w;
    h.handler(r, w);
    EXPECT_EQ(w.status, c.status) << c.remote;
    EXPECT_EQ(Answer(w)["error"], c.error) << c.remote;
  }
  // None of the refused requests reached the hook or let go of the link.
  EXPECT_EQ(stops.load(), 0);
  EXPECT_FALSE(h.session->Snapshot().Paused);

  // The right token from loopback, without a login even where a password is set.
  h.SetPassword("correct horse");
  // Both the IPv4 and the IPv6 loopback forms pass, and each call runs the hook, so the count ends
  // at 2.
  for (const char* remote : {"127.0.0.1:5000", "[::1]:5000"}) {
    Request r =
        MakeRequest("POST", "/api/shutdown", "{}",
                    {{"Content-Type", "application/json"}, {"X-Quillmoor-Instance", token}});
    r.remote_addr = remote;
    Response w;
    h.handler(r, w);
    EXPECT_EQ(w.status, 200) << remote << " " << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(stops.load(), 2);
  EXPECT_TRUE(paused_at_stop.load()) << "the link must be let go before the stop";
  EXPECT_TRUE(h.logs->Contains("a newer launch asked this daemon to exit; making way"));
}

// This harness sets no InstanceToken, so the token is empty. InstanceTokenMatches returns false on
// an empty token before it reads the header. That way even an empty header, which would agree with
// it in length and bytes, is refused.
TEST(Shutdown, AnEmptyTokenLetsNobodyIn) {
  std::atomic<int> stops{0};
  Harness h({.configure = [&](Options& o) { o.Shutdown = [&] { ++stops; }; }});
  for (const char* header : {"", "x"}) {
    Request r =
        MakeRequest("POST", "/api/shutdown", "{}",
                    {{"Content-Type", "application/json"}, {"X-Quillmoor-Instance", header}});
    r.remote_addr = "127.0.0.1:1";
    Response w;
    h.handler(r, w);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(Answer(w)["error"], "wrong instance token");
  }
  EXPECT_EQ(stops.load(), 0);
}

// The hook returns `next` by reference, so the test can change its result between requests. A
// failure comes back as 502 with the hook's message unchanged. A harness without an Update option
// answers 501.
TEST(Update, RunsTheHookAndPassesItsError) {
  Status next = Ok();
  Harness h({.configure = [&](Options& o) { o.Update = [&] { return next; }; }});
  EXPECT_EQ(h.Do("GET", "/api/update").status, 405);
  Response ok = h.Do("POST", "/api/update");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  next = Fail("download digest mismatch: manifest 0123456789ab, file ba9876543210");
  Response bad = h.Do("POST", "/api/update");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(Answer(bad)["error"],
            "download digest mismatch: manifest 0123456789ab, file ba9876543210");

  Harness bare;
  Response none = bare.Do("POST", "/api/update");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(Answer(none)["error"], "this build updates by git, not by download");
}

// The first update is held inside the hook: it signals `entered`, then waits for `released`. The
// second request finds the running flag set and gets 429 without calling the hook. After the
// release, the guard in handleUpdate clears the flag, so a third request runs.
TEST(Update, ASecondUpdateWhileOneRunsIsRefused) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  Harness h({.configure = [&](Options& o) {
    o.Update = [&, released] {
      if (++runs == 1) {
        entered.set_value();
        released.wait();
      }
      return Ok();
    };
  }});
  std::future<Response> first =
      std::async(std::launch::async, [&] { return h.Do("POST", "/api/update"); });
  // Waits at most 20 seconds so that a hook that never runs fails the test instead of hanging.
  // Once it returns, the first update holds the flag before the second request is sent.
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  Response second = h.Do("POST", "/api/update");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(Answer(second)["error"], "an update is already running");
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  // Once it is over, the next one runs.
  EXPECT_EQ(h.Do("POST", "/api/update").status, 200);
  // Two runs, the first and the third: the refused request never reached the hook.
  EXPECT_EQ(runs.load(), 2);
}

// An empty version answers available false, and a version answers true. Members come out in the
// order they are assigned, because the handler uses an ordered JSON object. A hook failure answers
// 502, with its message after a fixed prefix.
TEST(UpdateCheck, AnswersWhatTheHookFound) {
  Result<UpdateCheck> next = UpdateCheck{};
  Harness h({.configure = [&](Options& o) { o.CheckUpdate = [&] { return next; }; }});
  EXPECT_EQ(h.Do("GET", "/api/update/check").status, 405);
  Response none = h.Do("POST", "/api/update/check");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"available\":false,\"version\":\"\",\"date\":\"\"}\n");
  next = UpdateCheck{.version = "1.0.1", .date = "2026-12-01"};
  EXPECT_EQ(h.Do("POST", "/api/update/check").body,
            "{\"available\":true,\"version\":\"1.0.1\",\"date\":\"2026-12-01\"}\n");
  next = Fail("Get failed: connection refused");
  Response bad = h.Do("POST", "/api/update/check");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(Answer(bad)["error"],
            "could not reach the update site: Get failed: connection refused");

  Harness bare;
  Response off = bare.Do("POST", "/api/update/check");
  EXPECT_EQ(off.status, 501);
  EXPECT_EQ(Answer(off)["error"], "this build does not self-update");
}

}  // namespace
}  // namespace qm::server
