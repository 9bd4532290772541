/*
 * Tests that drive the web server's request chain end to end: which client page or asset a path
 * serves and with what cache and type headers, how unclean paths are cleaned or redirected, which
 * methods each route takes, the answers for a missing client bundle and for unavailable features,
 * the small read-only endpoints, and the route table itself. Most tests send a method and target
 * through a testing::Harness and inspect the Response; a few build a Server with NewServer and
 * call SPAHandler directly. Tests that replace the global AudioDevices or CurrentSetupOps() save
 * the old value first and restore it at the end, because both are process-wide and would otherwise
 * carry over into later tests.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "health/health.h"
#include "server/setup.h"
#include "server/testutil.h"

namespace qm::server {
namespace {

using testing::Harness;
using testing::HarnessOptions;

// The control head page's exact bytes in the harness bundle; whole-body comparisons against it
// tell the catch-all page apart from an endpoint's own answer.
constexpr std::string_view kIndex = "<!DOCTYPE html><html><body>control head</body></html>\n";

TEST(WebClient, PagesByName) {
  Harness h;
  struct Case {
    const char* target;
    const char* want_body_part;
  };
  // Named pages are found with or without ".html" and with a query string; every other path falls
  // back to the control head, so the client can route it in the browser.
  const Case cases[] = {
      {"/", "control head"},
      {"/index.html", "control head"},
      {"/spectate?key=0123456789abcdef0123456789abcdef01234567", "spectator view"},
      {"/spectate.html", "spectator view"},
      {"/trainer", "cw trainer"},
      {"/docs", "docs index"},
      {"/docs/", "docs index"},
      // Anything else is the control head; the client routes it.
      {"/settings/radio", "control head"},
      {"/no/such/page.png", "control head"},
  };
  // Every page answer, whichever file served it, is HTML and revalidated each time ("no-cache"),
  // unlike the static chunks below.
  for (const Case& c : cases) {
    Response w = h.Do("GET", c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_NE(w.Body().find(c.want_body_part), std::string_view::npos) << c.target;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache") << c.target;
  }
}

TEST(WebClient, CacheHeadersAndTypes) {
  Harness h;
  // Files under "/_next/static/" get a one-year immutable cache: 31536000 seconds is 365 × 86400.
  Response chunk = h.Do("GET", "/_next/static/chunks/app/page-3f2a1b.js");
  EXPECT_EQ(chunk.status, 200);
  EXPECT_EQ(chunk.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(chunk.header.Get("Content-Type"), "text/javascript; charset=utf-8");

  Response css = h.Do("GET", "/_next/static/css/app-9c1d.css");
  EXPECT_EQ(css.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(css.header.Get("Content-Type"), "text/css; charset=utf-8");

  // The payloads, the manifest and the service worker are revalidated every time.
  for (const char* target : {"/index.txt", "/trainer.webmanifest", "/trainer-sw.js"}) {
    EXPECT_EQ(h.Do("GET", target).header.Get("Cache-Control"), "no-cache") << target;
  }
  EXPECT_EQ(h.Do("GET", "/index.txt").header.Get("Content-Type"), "text/plain; charset=utf-8");
  // No extension: the type comes from the content.
  EXPECT_EQ(h.Do("GET", "/LICENSE").header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The page answer also advertises byte ranges.
  EXPECT_EQ(h.Do("GET", "/").header.Get("Accept-Ranges"), "bytes");
}

TEST(WebClient, PathsCannotLeaveTheBundle) {
  Harness h;
  // Dot segments are resolved by the router (a redirect) or the page lookup, never escape.
  Response up = h.Do("GET", "/../../etc/passwd");
  EXPECT_EQ(up.status, 301);
  EXPECT_EQ(up.header.Get("Location"), "/etc/passwd");
  Response w = h.Do("GET", "/etc/passwd");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Body(), kIndex);
  // An escaped dot-dot decodes in the path and is cleaned the same way.
  EXPECT_EQ(h.Do("GET", "/%2e%2e/%2e%2e/etc/passwd").status, 301);
}

TEST(WebClient, RouterRedirectsUncleanPaths) {
  Harness h;
  // The doubled slash makes the path unclean; the redirect keeps the query "?x=1".
  Response w = h.Do("GET", "//api/health?x=1");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.header.Get("Location"), "/api/health?x=1");
  // A decoded line break cannot reach the Location header as one.
  Response crlf = h.Do("GET", "/a/..//x%0d%0aSet-Cookie:%20y");
  EXPECT_EQ(crlf.status, 301);
  EXPECT_EQ(crlf.header.Get("Location").find_first_of("\r\n"), std::string::npos);
}

TEST(WebClient, MethodsAndUnlistedAPIPaths) {
  Harness h;
  // The catch-all page route takes only reading methods, and its 405 is plain text, unlike the
  // JSON 405 of API routes.
  Response post = h.Do("POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post.body, "method not allowed\n");

  // An API path not in the table: the page for a GET, the plain 405 for anything else.
  Response get = h.Do("GET", "/api/not-a-route");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Body(), kIndex);
  EXPECT_EQ(h.Do("POST", "/api/not-a-route").status, 405);

  // HEAD reports the full page length, kIndex.size(), as the GET would.
  Response head = h.Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(kIndex.size()));
}

TEST(WebClient, BuildWithoutClientAnswers503) {
  // Without a bundle every client path, including an unlisted API path under GET, answers 503 with
  // a two-line plain-text message, counted here by its newlines.
  Harness h({.with_bundle = false});
  for (const char* target : {"/", "/spectate", "/_next/static/chunks/x.js", "/api/not-a-route"}) {
    Response w = h.Do("GET", target);
    EXPECT_EQ(w.status, 503) << target;
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(w.body.starts_with("Quillmoor: no frontend embedded in this binary.\n")) << w.body;
    EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 2);
  }
  // The API still answers.
  EXPECT_EQ(h.Do("GET", "/api/health").status, 200);
}

TEST(WebClient, MissingFileInABundleWithAClientIs404) {
  // A tree whose control head exists but whose lookups all fail cannot happen with a real
  // bundle (index.html always serves); a tree with only other files answers 404.
  static const EmbeddedFile kFiles[] = {{"dist/other.html", "x", 1}};
  // Sub("dist") roots the tree at the bundle folder, so the only file is "other.html" and there is
  // no "index.html" at all.
  FileTree tree = FileTree(kFiles).Sub("dist");
  auto srv = NewServer(nullptr, tree, Options{});
  Request r = MakeRequest("GET", "/missing");
  Response w;
  srv->SPAHandler(r, w);
  // With no index.html entry, a missing path answers 503, as for a build without a client; the
  // session is null because SPAHandler does not touch it here.
  EXPECT_EQ(w.status, 503);

  // Here "index.html" exists only as a folder, so the control head lookup finds no regular file
  // and the answer is the plain 404 instead.
  static const EmbeddedFile kDir[] = {{"dist/index.html/inner", "x", 1}};
  auto dir = NewServer(nullptr, FileTree(kDir).Sub("dist"), Options{});
  Response w2;
  dir->SPAHandler(r, w2);
  EXPECT_EQ(w2.status, 404);
  EXPECT_EQ(w2.body, "404 page not found\n");
}

TEST(SmallEndpoints, HealthAndVersion) {
  Harness h;
  // Health answers the same JSON whatever the method; it is public and not restricted by method.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Response w = h.Do(method, "/api/health");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
  }
  Response v = h.Do("GET", "/api/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"version\":\"1.0.0+abcdef0\"}\n");
}

TEST(SmallEndpoints, IntegrationsSortedByName) {
  Harness h;
  Response before = h.Do("GET", "/api/integrations");
  auto j = json::Parse(before.body);
  ASSERT_TRUE(j.has_value());
  ASSERT_TRUE((*j)["integrations"].is_array());
  // The integrations list may already hold entries, so the count is checked relative to n0 rather
  // than as a fixed number.
  size_t n0 = (*j)["integrations"].size();

  Error boom("qrz logbook: upload failed");
  // An entry noted with an error reads ok=false with the error text as detail; one noted with
  // nullptr reads ok=true with the formatted detail, "{} spots" with 3 giving "3 spots".
  health::Notef("zz-test-upload", &boom, "");
  health::Notef("aa-test-feed", nullptr, "{} spots", 3);
  auto after = json::Parse(h.Do("GET", "/api/integrations").body);
  ASSERT_TRUE(after.has_value());
  const auto& list = (*after)["integrations"];
  ASSERT_EQ(list.size(), n0 + 2);
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& s : list) {
    if (s["name"] == "zz-test-upload") {
      EXPECT_EQ(s["ok"], false);
      EXPECT_EQ(s["detail"], "qrz logbook: upload failed");
    }
    if (s["name"] == "aa-test-feed") {
      EXPECT_EQ(s["ok"], true);
      EXPECT_EQ(s["detail"], "3 spots");
    }
  }
}

TEST(SmallEndpoints, AudioDevices) {
  Harness h;
  // Saved so the global can be restored at the end of the test.
  auto saved = AudioDevices;
  AudioDevices = [] {
    return Result<std::vector<sndcard::Device>>(std::vector<sndcard::Device>{
        {"System default input", true}, {"System default output", false}});
  };
  EXPECT_EQ(h.Do("GET", "/api/audio-devices").body,
            R"({"devices":[{"name":"System default input","input":true},)"
            R"({"name":"System default output","input":false}]})"
            "\n");

  // A failing device listing still answers 200: the empty list plus the error text, so the client
  // can show both.
  AudioDevices = [] {
    return Result<std::vector<sndcard::Device>>(Fail("sndcard: no audio system"));
  };
  Response w = h.Do("GET", "/api/audio-devices");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"devices":[],"error":"sndcard: no audio system"})"
                    "\n");
  AudioDevices = saved;
}

TEST(SmallEndpoints, StateIsTheSnapshot) {
  Harness h;
  // The body is the session snapshot itself, not wrapped under "state"; with no radio connected it
  // shows the default call and connected=false.
  Response w = h.Do("GET", "/api/state");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(w.body.ends_with("}\n"));
  auto j = json::Parse(w.body);
  ASSERT_TRUE(j.has_value());
  // One object, not wrapped: the snapshot's own keys at the top.
  EXPECT_EQ((*j)["myCall"], "N0CALL");
  EXPECT_EQ((*j)["connected"], false);
  EXPECT_TRUE(j->contains("freqHz"));
  EXPECT_FALSE(j->contains("state"));
}

TEST(SmallEndpoints, MetersIsTheDiagnosticRecord) {
  Harness h;
  // Meters answers POST as well as GET with the same record.
  for (const char* method : {"GET", "POST"}) {
    Response w = h.Do(method, "/api/meters");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    auto j = json::Parse(w.body);
    ASSERT_TRUE(j.has_value()) << w.body;
    EXPECT_EQ((*j)["transmitting"], false);
    EXPECT_EQ((*j)["txPowerReplies"], 0);
    EXPECT_TRUE((*j)["raw"].is_object());
    EXPECT_TRUE((*j)["converted"].contains("swr"));
    // Without a radio link the audio counters are left out entirely rather than sent as zeros.
    EXPECT_FALSE(j->contains("txAudio"));  // no link, no counters
  }
}

TEST(SecurityHeaders, EveryAnswerRefusesSniffingAndFraming) {
  Harness h;
  // With a password set, the cases hit each stage of the chain in turn: public health (200), the
  // access gate (401), the pages (200), the host guard for an unknown name (421), the JSON-content
  // rule on login (415), and "/api/./version", which the gate refuses with 401 before the router
  // could redirect it.
  h.SetPassword("secret1");
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", "/api/health", {}, 200},
      {"GET", "/api/version", {}, 401},
      {"GET", "/", {}, 200},
      {"GET", "/a/page/of/the/client", {}, 200},
      {"GET", "/api/health", {{"Host", "rebind.example"}}, 421},
      {"POST", "/api/login", {{"Content-Type", "text/plain"}}, 415},
      {"GET", "/api/./version", {}, 401},
  };
  for (const Case& c : cases) {
    Response w = h.Do(c.method, c.target, "", c.headers);
    EXPECT_EQ(w.status, c.status) << c.target;
    // Values must hold exactly one entry, so no two layers add the header twice.
    EXPECT_EQ(w.header.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"})
        << c.target;
    EXPECT_EQ(w.header.Get("X-Frame-Options"), "DENY") << c.target;
  }
}

TEST(UnavailableFeatures, AnswerWithTheirSentence) {
  Harness h;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* error;
  };
  // Each feature whose option or hook is empty answers 501 with its own sentence, as JSON; the
  // method check comes first, so a GET to a POST-only route gets 405 instead.
  const Case cases[] = {
      {"POST", "/api/update", 501, "this build updates by git, not by download"},
      {"GET", "/api/update", 405, "method not allowed"},
      {"POST", "/api/update/check", 501, "this build does not self-update"},
      {"POST", "/api/quit", 501, "this build cannot stop itself"},
      {"GET", "/api/quit", 405, "method not allowed"},
      {"GET", "/api/server", 501, "server settings are unavailable"},
      {"PUT", "/api/server", 501, "server settings are unavailable"},
      {"DELETE", "/api/server", 501, "server settings are unavailable"},
      {"GET", "/api/remote", 501, "remote access setup is unavailable"},
      {"POST", "/api/remote/cert", 501, "certificate issuing is unavailable"},
      {"GET", "/api/remote/cert", 405, "method not allowed"},
      {"POST", "/api/quillname", 501, "quillname.net naming is unavailable"},
      {"GET", "/api/quillname", 405, "method not allowed"},
      {"GET", "/api/lookup?call=W1AW", 501,
       "QRZ lookups need your QRZ username and password, under Logbook services in Settings"},
      {"PATCH", "/api/log", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    Response w = h.Do(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << c.target;
    auto j = json::Parse(w.body);
    ASSERT_TRUE(j.has_value()) << w.body;
    EXPECT_EQ((*j)["error"], c.error) << c.target;
  }
}

TEST(UnavailableFeatures, TakeoverChecksComeFirst) {
  const std::string token = "tok-0123456789";
  // h carries an instance token; untokened is built with the default options and has none.
  Harness h({.configure = [&](Options& o) { o.InstanceToken = token; }});
  Harness untokened;
  struct Case {
    Harness* harness;
    const char* method;
    const char* remote;
    const char* header;  // nullptr: no X-Quillmoor-Instance header
    int status;
    const char* error;
  };
  const Case cases[] = {
      {&h, "GET", "127.0.0.1:5000", "tok-0123456789", 405, "method not allowed"},
      {&h, "POST", "192.168.1.20:5000", "tok-0123456789", 403,
       "the takeover handshake is local only"},
      {&h, "POST", "not-an-address", "tok-0123456789", 403, "the takeover handshake is local only"},
      {&h, "POST", "127.0.0.1:5000", nullptr, 403, "wrong instance token"},
      {&h, "POST", "127.0.0.1:5000", "TOK-0123456789", 403, "wrong instance token"},
      {&h, "POST", "[::1]:5000", "tok-012345678", 403, "wrong instance token"},
      {&untokened, "POST", "127.0.0.1:5000", "", 403, "wrong instance token"},
      {&h, "POST", "127.8.9.1:5000", "tok-0123456789", 501, "this build cannot be asked to exit"},
      {&h, "POST", "[::1]:5000", "tok-0123456789", 501, "this build cannot be asked to exit"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (c.header != nullptr) headers.emplace_back("X-Quillmoor-Instance", c.header);
    Request r = MakeRequest(c.method, "/api/shutdown", "", headers);
    r.remote_addr = c.remote;
    Response w;
    // Calls the handler directly, because the test has to set remote_addr on the request first.
    c.harness->handler(r, w);
    EXPECT_EQ(w.status, c.status) << c.remote << " " << (c.header ? c.header : "-");
    auto j = json::Parse(w.body);
    ASSERT_TRUE(j.has_value()) << w.body;
    EXPECT_EQ((*j)["error"], c.error) << c.remote;
  }
}

TEST(RouteTable, HasEveryAPIPathOnce) {
  const auto& paths = RoutePaths();
  // The route table's size; adding or removing a route means updating this count, and every entry
  // must be unique and start with "/api/".
  EXPECT_EQ(paths.size(), 44u);
  std::set<std::string_view> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), paths.size());
  for (std::string_view p : paths) EXPECT_TRUE(p.starts_with("/api/")) << p;
}

TEST(RouteTable, EveryPathHasItsOwnEndpointWithItsMethods) {
  // The table's methods per path; "any" paths take every method. ("/api/server" answers its
  // missing hook whatever the method, so it is listed as any here.)
  const std::map<std::string_view, std::vector<std::string>> methods = {
      {"/api/trainer", {"GET", "PUT"}},
      {"/api/shutdown", {"POST"}},
      {"/api/update", {"POST"}},
      {"/api/update/check", {"POST"}},
      {"/api/quit", {"POST"}},
      {"/api/config", {"GET", "PUT"}},
      {"/api/scan", {"POST"}},
      {"/api/test", {"POST"}},
      {"/api/probe", {"POST"}},
      {"/api/login", {"POST"}},
      {"/api/password", {"POST"}},
      {"/api/remote/cert", {"POST"}},
      {"/api/quillname", {"POST"}},
      {"/api/spectate", {"GET", "POST"}},
      {"/api/files", {"GET"}},
      {"/api/log", {"GET", "POST", "PUT", "DELETE"}},
      {"/api/log/import", {"POST"}},
      {"/api/lotw/sync", {"POST"}},
      {"/api/lotw/upload", {"POST"}},
      {"/api/log/pull", {"POST"}},
      {"/api/pota/spot", {"POST"}},
      {"/api/backup", {"GET"}},
      {"/api/restore", {"POST"}},
      {"/api/radio-report", {"GET"}},
      {"/api/profiles", {"GET", "POST"}},
      {"/api/diagnostics", {"GET"}},
  };
  Harness h;
  // The radio setup endpoints stay off real ports and networks: nothing to list, scan or
  // sweep, and a connection test that opens nothing.
  const SetupOps saved_setup = CurrentSetupOps();
  // Empty results for every setup operation, so scan, probe and test touch no serial port or
  // network while the sweep below runs.
  SetupOps inert;
  inert.ListPorts = [] { return Result<std::vector<transport::PortInfo>>(); };
  inert.LocalPrefixes = [] { return std::vector<icom::Prefix>{}; };
  inert.ScanLAN = [](const icom::Prefix&) { return Result<std::vector<icom::LANProbeResult>>(); };
  inert.Sweep = [] { return Result<std::vector<link::SweepResult>>(); };
  inert.Test = [](const store::RadioConfig&) { return link::Result{}; };
  // CurrentSetupOps() returns the process-wide operations by reference, so this assignment changes
  // them for every caller until they are restored at the end.
  CurrentSetupOps() = inert;
  auto saved = AudioDevices;
  AudioDevices = [] {
    return Result<std::vector<sndcard::Device>>(std::vector<sndcard::Device>{});
  };
  // Every route is tried with five methods and a "{}" body; none may answer with the client page,
  // and each must answer JSON, except the two log downloads and the GET diagnostics archive.
  for (std::string_view path : RoutePaths()) {
    const std::string p(path);
    auto it = methods.find(path);
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      Response w = h.Do(method, p, "{}");
      // Never the web client's page nor its plain-text answers: the path's own endpoint. The
      // log's two file downloads are the plain-text files themselves, and the diagnostics
      // download is its archive.
      EXPECT_NE(w.Body(), kIndex) << method << " " << p;
      // The two log downloads are not in the methods map, so every method counts as allowed for
      // them, and their Content-Type is plain text whatever the method.
      const bool download = path == "/api/log.adi" || path == "/api/log.cbr";
      const bool archive = path == "/api/diagnostics" && std::string_view(method) == "GET";
      EXPECT_EQ(w.header.Get("Content-Type"), download  ? "text/plain; charset=utf-8"
                                              : archive ? "application/zip"
                                                        : "application/json")
          << method << " " << p;
      // A path missing from the map takes any method; a listed path must refuse every other method
      // with the JSON 405 body.
      bool allowed = it == methods.end() ||
                     std::find(it->second.begin(), it->second.end(), method) != it->second.end();
      if (allowed) {
        EXPECT_NE(w.status, 405) << method << " " << p;
      } else {
        EXPECT_EQ(w.status, 405) << method << " " << p;
        EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n") << method << " " << p;
      }
    }
  }
  AudioDevices = saved;
  // Restored after the loop, because the EXPECT checks let the loop run to the end even when one
  // of them fails.
  CurrentSetupOps() = saved_setup;
}

}  // namespace
}  // namespace qm::server
