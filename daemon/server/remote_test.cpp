/*
 * The remote-access endpoints are driven through a test Harness whose host hooks come from a Hooks
 * record, which counts each call, remembers the last applied configuration and returns whatever
 * result a test sets. Several tests set a password and log in midway, then repeat a request, to
 * show the password gate and that refused requests never reach a hook. The ordering tests pin the
 * sequence of checks: method, then hook, then password, then the hook's own answer. The Browser
 * fixture builds a temporary home with a certificate folder, a folder of mixed files and a link to
 * the disk's root, and lists them through /api/files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "server/server.h"
#include "server/testutil.h"
#include "testing/temp_dir.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

// An unparsable body fails the current test with the body shown and yields an empty JSON value so
// the test can carry on.
json::Json RemoteBody(const Response& w) {
  auto j = json::Parse(w.Body());
  EXPECT_TRUE(j.has_value()) << w.Body();
  return j ? *j : json::Json();
}

// Only "files" mode is given certificate and key paths; other modes keep the default paths.
store::ServerConfig Config(std::string mode) {
  store::ServerConfig c = store::DefaultServerConfig();
  c.TLSMode = std::move(mode);
  if (c.TLSMode == "files") {
    c.CertPath = "/c.crt";
    c.KeyPath = "/c.key";
  }
  return c;
}

// The hooks of a host, recording what they were given.
struct Hooks {
  store::ServerConfig current = store::DefaultServerConfig();
  std::atomic<int> applied{0};
  store::ServerConfig last_applied;
  // Decides both the answer and whether current changes: a failing result leaves current as it
  // was, so a later GET shows the old settings.
  Status apply_result = Ok();
  std::atomic<int> issued{0};
  Result<store::ServerConfig> issue_result = Config("files");
  std::atomic<int> enrolled{0};
  Result<QuillNameResult> enrol_result = QuillNameResult{Config("files"), {}};
  // Cleared to leave the URL hook unset, so urls come back as null.
  bool with_urls = true;

  // Each hook captures this, so the Hooks must outlive the Harness built from it; every test
  // declares its Hooks before its Harness.
  void Fill(Options& o) {
    o.Remote.ServerConfig = [this] { return current; };
    o.Remote.ApplyServerConfig = [this](const store::ServerConfig& c) -> Status {
      ++applied;
      last_applied = c;
      if (apply_result) current = c;
      return apply_result;
    };
    o.Remote.RemoteStatus = [] {
      return json::Json{{"installed", true},
                        {"running", false},
                        {"dnsName", "a.ts.net"},
                        {"detail", "Tailscale is stopped. Start it and sign in."}};
    };
    o.Remote.IssueCert = [this] {
      ++issued;
      return issue_result;
    };
    o.Remote.QuillName = [this] {
      ++enrolled;
      return enrol_result;
    };
    if (with_urls) {
      o.Remote.URLs = [] { return std::vector<std::string>{"https://localhost:7300"}; };
    }
  }
};

// secure follows the TLS mode alone; with no password set, authEnabled stays false in every case.
TEST(ServerSettings, ShowsTheConfigurationAndWhetherItIsTrusted) {
  struct Case {
    std::string mode;
    bool secure;
  } cases[] = {{"files", true}, {"self-signed", false}, {"", false}};
  for (const Case& c : cases) {
    Hooks hooks;
    hooks.current = Config(c.mode);
    // A fresh Hooks and Harness per case, so no case sees another's applied state.
    Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
    Response w = h.Do("GET", "/api/server");
    ASSERT_EQ(w.status, 200) << w.Body();
    json::Json j = RemoteBody(w);
    EXPECT_EQ(j["secure"], c.secure) << c.mode;
    EXPECT_EQ(j["config"]["tlsMode"], c.mode);
    EXPECT_EQ(j["urls"], json::Json::array({"https://localhost:7300"}));
    EXPECT_EQ(j["authEnabled"], false);
  }
  // Without the URL hook the list is null; with a password, authEnabled.
  Hooks hooks;
  hooks.with_urls = false;
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  // Requests from here on carry the login token.
  h.SetPassword("secret1");
  std::string token = h.Login("secret1");
  json::Json j = RemoteBody(h.DoAuthed(token, "GET", "/api/server"));
  EXPECT_TRUE(j.contains("urls"));
  // contains is checked first because indexing a missing key would produce a null and let the test
  // pass.
  EXPECT_TRUE(j["urls"].is_null());
  EXPECT_EQ(j["authEnabled"], true);
}

TEST(ServerSettings, AHostNameNeedsAPasswordBeforeTheHookIsAsked) {
  Hooks hooks;
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  Response refused = h.Do("PUT", "/api/server", R"({"listen":":7301","hostname":"shack.example"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(RemoteBody(refused)["error"],
            "set an access password before enabling remote access by name");
  EXPECT_EQ(hooks.applied.load(), 0);

  // Without a host name it goes through; keys left out are empty.
  Response ok = h.Do("POST", "/api/server", R"({"listen":":7301"})");
  ASSERT_EQ(ok.status, 200) << ok.Body();
  EXPECT_EQ(hooks.applied.load(), 1);
  // The whole applied value is compared with a value-initialised config carrying only Listen,
  // proving unsent keys are empty rather than taken from defaults or the current settings.
  store::ServerConfig want{};
  want.Listen = ":7301";
  EXPECT_EQ(hooks.last_applied, want);
  json::Json j = RemoteBody(ok);
  EXPECT_EQ(j["config"]["listen"], ":7301");
  EXPECT_EQ(j["urls"], json::Json::array({"https://localhost:7300"}));
  // A write answer carries only config and urls.
  EXPECT_FALSE(j.contains("secure"));

  // With a password, a host name goes to the hook.
  h.SetPassword("secret1");
  std::string token = h.Login("secret1");
  Response named =
      h.DoAuthed(token, "PUT", "/api/server", R"({"listen":":7301","hostname":"shack.example"})");
  EXPECT_EQ(named.status, 200) << named.Body();
  EXPECT_EQ(hooks.last_applied.Hostname, "shack.example");
}

TEST(ServerSettings, RefusalsAndBadBodies) {
  Hooks hooks;
  // Every case hits the same failing hook, but only the first body is well-formed enough to reach
  // it.
  hooks.apply_result = Fail("keeping the current settings: cannot listen on :80: denied");
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"hook refuses", "PUT", R"({"listen":":80"})", 400,
       "keeping the current settings: cannot listen on :80: denied"},
      {"not JSON", "PUT", "{", 400, "could not read the request"},
      {"wrong type", "PUT", R"({"rigctldPort":"x"})", 400, "could not read the request"},
      {"not an object", "PUT", "[1]", 400, "could not read the request"},
      {"too long", "PUT", R"({"listen":")" + std::string(17000, 'x') + R"("})", 400,
       "could not read the request"},
      {"method", "DELETE", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    Response w = h.Do(c.method, "/api/server", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(RemoteBody(w)["error"], c.error) << c.name;
  }
  EXPECT_EQ(hooks.applied.load(), 1);  // only the first reached it
}

TEST(RemoteStatus, TheHooksValueAsItComes) {
  Hooks hooks;
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  Response w = h.Do("GET", "/api/remote");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(RemoteBody(w)["detail"], "Tailscale is stopped. Start it and sign in.");
  // A Harness built with no options installs no remote hooks, so the status endpoint answers 501.
  Harness bare;
  EXPECT_EQ(bare.Do("GET", "/api/remote").status, 501);
}

TEST(IssueCert, OrderOfChecksAndAnswers) {
  Hooks hooks;
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  // A GET is refused as 405 before the password or the hook is looked at.
  EXPECT_EQ(h.Do("GET", "/api/remote/cert").status, 405);
  // No password: refused even though a certificate could be had.
  Response refused = h.Do("POST", "/api/remote/cert");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(RemoteBody(refused)["error"], "set an access password before enabling remote access");
  EXPECT_EQ(hooks.issued.load(), 0);

  h.SetPassword("secret1");
  std::string token = h.Login("secret1");
  Response ok = h.DoAuthed(token, "POST", "/api/remote/cert");
  ASSERT_EQ(ok.status, 200) << ok.Body();
  EXPECT_EQ(RemoteBody(ok)["config"]["tlsMode"], "files");
  EXPECT_EQ(RemoteBody(ok)["urls"], json::Json::array({"https://localhost:7300"}));

  // The hook's failure comes back as 502 carrying its message unchanged.
  hooks.issue_result = Fail("Tailscale is not installed");
  Response failed = h.DoAuthed(token, "POST", "/api/remote/cert");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(RemoteBody(failed)["error"], "Tailscale is not installed");
}

TEST(QuillName, OrderOfChecksAndAnswers) {
  Hooks hooks;
  Harness h({.configure = [&](Options& o) { hooks.Fill(o); }});
  EXPECT_EQ(h.Do("GET", "/api/quillname").status, 405);
  Response refused = h.Do("POST", "/api/quillname");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(RemoteBody(refused)["error"],
            "set an access password first: a daemon reachable by name needs one");
  EXPECT_EQ(hooks.enrolled.load(), 0);

  h.SetPassword("secret1");
  std::string token = h.Login("secret1");
  // The default enrolment result has no hosts, which the endpoint turns into null.
  Response none = h.DoAuthed(token, "POST", "/api/quillname");
  ASSERT_EQ(none.status, 200) << none.Body();
  EXPECT_TRUE(RemoteBody(none)["hosts"].is_null());

  hooks.enrol_result =
      QuillNameResult{Config("files"), {"w1aw.quillname.net", "abc.quillname.net"}};
  json::Json j = RemoteBody(h.DoAuthed(token, "POST", "/api/quillname"));
  EXPECT_EQ(j["hosts"], json::Json::array({"w1aw.quillname.net", "abc.quillname.net"}));
  EXPECT_EQ(j["config"]["tlsMode"], "files");

  hooks.enrol_result = Fail("cert service: rate limited");
  Response failed = h.DoAuthed(token, "POST", "/api/quillname");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(RemoteBody(failed)["error"], "cert service: rate limited");
}

// A home folder and a certificate folder for the browser.
class Browser : public ::testing::Test {
 protected:
  // Layout: home/.config/quillmoor/certs holds shack.crt; home/box holds the folders Zeta and
  // .config and four files; home/everything is a link to /, for showing that links cannot lead out
  // of a root.
  void SetUp() override {
    home_ = (dir_.path() / "home").string();
    certs_ = (dir_.path() / "home" / ".config" / "quillmoor" / "certs").string();
    fs::create_directories(certs_);
    fs::path box = fs::path(home_) / "box";
    fs::create_directories(box / "Zeta");
    fs::create_directories(box / ".config");
    // Each file holds five bytes, so every listed file size is 5.
    for (const char* f : {"b.PEM", "a.txt", ".hidden.pem", "README"}) {
      std::ofstream(box / f) << "12345";
    }
    std::ofstream(fs::path(certs_) / "shack.crt") << "x";
    fs::create_directory_symlink("/", fs::path(home_) / "everything");
    // Made here, after home_ and certs_ are set, because its configure hook copies them into the
    // options.
    h_ = std::make_unique<Harness>(HarnessOptionsFor());
  }

  // Points the server's home and certificate folders at the temporary ones, so the real
  // environment never decides what is listed.
  testing::HarnessOptions HarnessOptionsFor() {
    return {.configure = [this](Options& o) {
      o.HomeDir = home_;
      o.CertDir = certs_;
    }};
  }

  // The query is appended as given, without escaping.
  json::Json List(const std::string& query, int want_status = 200) {
    Response w = h_->Do("GET", "/api/files" + query);
    EXPECT_EQ(w.status, want_status) << query << ": " << w.Body();
    return RemoteBody(w);
  }

  static std::vector<std::string> Names(const json::Json& j) {
    std::vector<std::string> out;
    for (const auto& e : j["entries"]) out.push_back(e["name"]);
    return out;
  }

  qm::testing::TempDir dir_;
  std::string home_, certs_;
  std::unique_ptr<Harness> h_;
};

// The default filter keeps the two folders and b.PEM only: a.txt and README lack a certificate
// extension, and .hidden.pem is hidden.
TEST_F(Browser, ListsDirectoriesFirstAndCertificateFilesUnlessAskedForAll) {
  std::string box = home_ + "/box";
  json::Json j = List("?path=" + box);
  EXPECT_EQ(Names(j), (std::vector<std::string>{".config", "Zeta", "b.PEM"}));
  EXPECT_EQ(j["path"], box);
  // box's parent is home, itself a root, so it is offered.
  EXPECT_EQ(j["parent"], home_);
  const json::Json& pem = j["entries"][2];
  EXPECT_EQ(pem["path"], box + "/b.PEM");
  EXPECT_EQ(pem["isDir"], false);
  EXPECT_EQ(pem["size"], 5);
  EXPECT_EQ(j["entries"][0]["isDir"], true);
  EXPECT_EQ(j["entries"][0]["size"], 0);
  // Even with all=1 the hidden file stays out; README follows b.PEM because case is ignored.
  EXPECT_EQ(Names(List("?path=" + box + "&all=1")),
            (std::vector<std::string>{".config", "Zeta", "a.txt", "b.PEM", "README"}));
  // Only exactly "1" means all.
  EXPECT_EQ(Names(List("?path=" + box + "&all=true")).size(), 3u);
  // The path is cleaned.
  EXPECT_EQ(List("?path=" + box + "/Zeta/..//")["path"], box);
}

TEST_F(Browser, OpensTheCertificateFolderAndOffersTheRoots) {
  // An empty query opens the certificate folder, since it exists here.
  json::Json j = List("");
  EXPECT_EQ(j["path"], certs_);
  EXPECT_EQ(Names(j), std::vector<std::string>{"shack.crt"});
  std::vector<std::string> roots;
  for (const auto& r : j["roots"]) roots.push_back(r["name"]);
  std::vector<std::string> want = {"Home", "Quillmoor certificates"};
  // /etc/ssl is a root only on machines that have it, so the expectation follows the machine.
  if (fs::is_directory("/etc/ssl")) want.push_back("/etc/ssl");
  EXPECT_EQ(roots, want);
  EXPECT_EQ(j["roots"][0]["path"], home_);
  EXPECT_EQ(j["roots"][0]["isDir"], true);
  // A root's parent is not offered.
  EXPECT_EQ(List("?path=" + home_)["parent"], "");
}

TEST_F(Browser, NeverTheWholeDisk) {
  // The disk root and system folders outside every root, home's own parent, and the link to / plus
  // a folder reached through it are all refused.
  for (std::string path : std::vector<std::string>{
           "/", "/usr", "/etc", home_ + "/..", home_ + "/everything", home_ + "/everything/etc"}) {
    json::Json j = List("?path=" + path, 400);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("cannot read ")) << path;
  }
  // The text is cleaned first, so the error names home/missing; that path lies within home but
  // does not exist, so it fails at the read.
  json::Json missing = List("?path=" + home_ + "/nope/../missing", 400);
  EXPECT_EQ(missing["error"], "cannot read " + home_ + "/missing");
  // Only GET lists a folder.
  EXPECT_EQ(h_->Do("POST", "/api/files").status, 405);
}

}  // namespace
}  // namespace qm::server
