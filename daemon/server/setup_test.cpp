// Radio setup over HTTP: the stored configuration with its masked secrets, what a save carries
// over and when it redials, the TQSL program rule, the port list, the network scan against a
// fake radio, the serial sweep's pause of the link, the connection test and the profiles.
#include "server/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/json.h"
#include "icom/fakeradio.h"
#include "server/httpd.h"
#include "server/profiles.h"
#include "server/testutil.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "transport/mock.h"

namespace qm::server::setup_test {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;
using TempDir = ::qm::testing::TempDir;

// A connection test's verdict.
link::Result Verdict(bool ok, std::string transport, std::string model = "", uint8_t addr = 0,
                     std::string error = "") {
  link::Result r;
  r.OK = ok;
  r.Transport = std::move(transport);
  r.Model = std::move(model);
  r.CIVAddr = addr;
  r.Error = std::move(error);
  return r;
}
using ::testing::HasSubstr;

// Tests compare masked secrets against the store's own marker constant, so no test depends on what
// the marker's text is.
constexpr std::string_view kMarker = store::kSecretMarker;

// The setup operations for one test: inert unless the test says otherwise (no ports, no local
// networks, no scanning, no sweep), so nothing here touches real devices or networks.
class ScopedOps {
 public:
  // saved_ is built first, before the body overwrites each member, so it holds the process-wide
  // operations as they were. The server reads the same CurrentSetupOps(), so the fakes below take
  // effect at once.
  ScopedOps() : saved_(CurrentSetupOps()) {
    SetupOps& o = CurrentSetupOps();
    // A default-built Result holds an empty list; handlePorts turns that into "[]", as
    // NoPortsAndAFailedListing checks.
    o.ListPorts = [] { return Result<std::vector<transport::PortInfo>>(); };
    o.LocalPrefixes = [] { return std::vector<icom::Prefix>{}; };
    // A network that fails to scan is skipped by handleScan, so a test that scans without a fake
    // gets an empty answer rather than an HTTP error.
    o.ScanLAN = [](const icom::Prefix& p) -> Result<std::vector<icom::LANProbeResult>> {
      return Fail(Errorf("no scanning in this test: {}", p.String()));
    };
    // An empty sweep list makes handleProbe answer {"found":null}.
    o.Sweep = [] { return Result<std::vector<link::SweepResult>>(); };
    // A test that reaches the connection check without its own fake gets ok false with status 200,
    // because a verdict is always an answer.
    o.Test = [](const store::RadioConfig&) {
      return Verdict(false, "", "", 0, "no radio in this test");
    };
    // With zero settle time, the pause in handleProbe does not sleep for the real 500 ms on each
    // sweep.
    o.SweepSettle = Duration::zero();
  }
  // Each test declares its ScopedOps before its Station, so locals are destroyed in reverse: the
  // server is closed first, then the fakes, which capture test locals by reference, are replaced
  // by the saved operations.
  ~ScopedOps() { CurrentSetupOps() = saved_; }
  // This gives the live shared operations, so a test may swap one while its Station is already
  // serving, as the failed-listing test does between two calls.
  SetupOps* operator->() { return &CurrentSetupOps(); }

 private:
  SetupOps saved_;
};

// status stays 0 when the HTTP call itself failed. body stays null when the answer is not JSON, so
// raw is the only record of such an answer.
struct Answer {
  int status = 0;
  std::string raw;
  json::Json body;
};

// A harness served on a loopback port, with what the radio session was asked to apply.
class Station {
 public:
  // The caller's own configure hook runs first. Then Reconfigure is replaced with a recorder;
  // applyConfig prefers opts_.Reconfigure when it is set, so the session is never reconfigured for
  // real, and each save is kept with its redial flag.
  explicit Station(HarnessOptions o = {}) {
    auto user = o.configure;
    // user is captured by value because o is moved into the Harness below, which would leave a
    // reference dangling.
    o.configure = [this, user](Options& opts) {
      if (user) user(opts);
      // Handlers run on the serving thread while tests read Applied() on their own thread, hence
      // the lock.
      opts.Reconfigure = [this](const store::RadioConfig& rc, bool redial) {
        std::lock_guard lock(mu_);
        applied_.emplace_back(rc, redial);
      };
    };
    h = std::make_unique<Harness>(std::move(o));
    // Port 0 lets the system pick a free loopback port; Call reads it back from Port() to build
    // each URL.
    auto s = HttpServer::Listen("127.0.0.1:0", h->handler);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    srv_ = std::move(*s);
    // Serve blocks until Close; its error is dropped because the only way it ends in a test is the
    // Close in ~Station.
    serving_ = std::jthread([this] { srv_->Serve().IgnoreError(); });
  }
  // Members are destroyed after this body runs, in reverse order: serving_ joins first, once Close
  // has made Serve return, while srv_ and the harness still exist.
  ~Station() { srv_->Close(); }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(srv_->Port()) + path;
    req.body = body;
    if (method != "GET") req.headers.push_back({"Content-Type", "application/json"});
    // The 20-second timeout bounds a request held open by a blocked fake, matching the waits in
    // the concurrency tests.
    auto resp = http::Client(http::Options{.timeout = 20s}).Do(req);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    Answer a{resp->status, resp->body, json::Json()};
    // A body that does not parse leaves a.body null, which makes the error checks fail visibly
    // rather than throw.
    if (auto j = json::Parse(resp->body)) a.body = *j;
    return a;
  }
  Answer Put(const std::string& path, const json::Json& body) {
    return Call("PUT", path, json::Dump(body));
  }
  Answer Post(const std::string& path, const json::Json& body) {
    return Call("POST", path, json::Dump(body));
  }

  // This writes straight to the database, past every check the endpoint makes, so a test can set
  // up any starting record.
  void Store(const store::RadioConfig& rc) { ASSERT_TRUE(h->db->SaveConfig(rc)); }
  // A failed load yields a default record, so the comparison after the failed expectation still
  // runs and shows the difference.
  store::RadioConfig Stored() {
    auto rc = h->db->LoadConfig();
    EXPECT_TRUE(rc.has_value());
    return rc.value_or(store::RadioConfig{});
  }
  // Applied returns a copy taken under the lock, so callers can iterate it while the server
  // records more.
  std::vector<std::pair<store::RadioConfig, bool>> Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  // The redial table clears the record before each row, so each row checks exactly one apply.
  void ForgetApplied() {
    std::lock_guard lock(mu_);
    applied_.clear();
  }

  // h is public so tests can reach the database, the session, the logs and the login helpers
  // directly.
  std::unique_ptr<Harness> h;

 private:
  std::mutex mu_;
  std::vector<std::pair<store::RadioConfig, bool>> applied_;
  std::unique_ptr<HttpServer> srv_;
  // serving_ is declared last so it is destroyed first, joining the serving thread before srv_ and
  // h go away.
  std::jthread serving_;
};

// This is the same JSON form the endpoints read and answer, so a record can be sent as a body or
// compared with an answer.
json::Json AsJson(const store::RadioConfig& rc) { return json::Json(rc); }

// A network radio with every secret set but the eQSL password.
store::RadioConfig NetworkRadio() {
  // Starting from the defaults keeps the default model and baud, which later tests see in the
  // profile summary and in the damaged-record answer.
  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "lan";
  rc.LANHost = "192.168.1.50";
  rc.LANUser = "op";
  rc.LANPass = "radio-pass";
  rc.QRZUser = "K1ABC";
  rc.QRZPass = "qrz-pass";
  rc.QRZAPIKey = "QRZ-KEY";
  rc.EQSLUser = "K1ABC";
  rc.LotwUser = "k1abc";
  rc.LotwPass = "lotw-pass";
  rc.LotwCertPass = "cert-pass";
  rc.MyCall = "K1ABC";
  rc.MyGrid = "FN42";
  return rc;
}

// No secret is set here, so tests built on this record concern links, redials and the TQSL rule
// rather than masking.
store::RadioConfig SerialRadio() {
  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "serial";
  rc.SerialPort = "/dev/ttyUSB0";
  rc.MyCall = "K1ABC";
  return rc;
}

// ---------------------------------------------------------------------------------------
// Reading the configuration

TEST(SetupConfig, AnswersMaskedSecretsAndClearFields) {
  // A GET answers the stored record passed through Redacted, which is the masked form the browser
  // edits and sends back.
  ScopedOps ops;
  Station s;
  s.Store(NetworkRadio());
  Answer a = s.Call("GET", "/api/config");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Each secret that is set reads back as the marker. The unset eQSL password reads as empty, so
  // the browser can tell which secrets exist without seeing them.
  for (const char* secret : {"lanPass", "qrzPass", "qrzApiKey", "lotwPass", "lotwCertPass"}) {
    EXPECT_EQ(a.body[secret], kMarker) << secret;
  }
  EXPECT_EQ(a.body["eqslPass"], "") << "an unset secret must read as unset";
  EXPECT_EQ(a.body["lanUser"], "op");
  EXPECT_EQ(a.body["qrzUser"], "K1ABC");
  EXPECT_EQ(a.body["lanHost"], "192.168.1.50");
  // The raw text is searched as well, so a secret leaking through any field, not just the named
  // ones, fails the test.
  for (const char* clear : {"radio-pass", "qrz-pass", "QRZ-KEY", "lotw-pass", "cert-pass"}) {
    EXPECT_THAT(a.raw, ::testing::Not(HasSubstr(clear)));
  }
}

// The missing store is checked before the method, so even DELETE gets 503 rather than 405.
TEST(SetupConfig, WithoutAStoreEveryMethodIsRefused) {
  ScopedOps ops;
  Station s(HarnessOptions{.with_store = false});
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Answer a = s.Call(method, "/api/config", "{}");
    EXPECT_EQ(a.status, 503) << method;
    EXPECT_EQ(a.body["error"], "this daemon is running without a settings database");
  }
  // POST is not GET or PUT, yet it is refused for the missing store first, for the same reason.
  Answer a = s.Call("POST", "/api/config", "{}");
  EXPECT_EQ(a.status, 503);
}

TEST(SetupConfig, OtherMethodsAreRefused) {
  ScopedOps ops;
  Station s;
  // With a store present, the method check is what refuses: only GET and PUT are taken.
  Answer a = s.Call("POST", "/api/config", "{}");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body["error"], "method not allowed");
}

// ---------------------------------------------------------------------------------------
// Saving the configuration: what carries over

TEST(SetupConfig, SecretsTable) {
  // Each row edits the masked record a browser would hold, saves it, and inspects what was stored.
  ScopedOps ops;
  Station s;
  const store::RadioConfig stored = NetworkRadio();
  struct Case {
    const char* name;
    std::function<void(json::Json&)> change;  // applied to the masked record the browser has
    int status;
    std::function<void(const store::RadioConfig&)> check;  // of the record stored afterwards
  };
  const std::vector<Case> cases = {
      {"every marker sent back keeps every secret", [](json::Json&) {}, 200,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got, stored); }},
      {"an empty secret clears it", [](json::Json& j) { j["lotwPass"] = ""; }, 200,
       [&](const store::RadioConfig& got) {
         // Clearing one secret leaves the others, because each marker is carried over field by
         // field.
         EXPECT_EQ(got.LotwPass, "");
         EXPECT_EQ(got.QRZPass, "qrz-pass");
       }},
      {"the marker over an unset secret leaves it unset",
       [](json::Json& j) { j["eqslPass"] = kMarker; }, 200,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got.EQSLPass, ""); }},
      {"a new value replaces the stored one", [](json::Json& j) { j["qrzPass"] = "fresh"; }, 200,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got.QRZPass, "fresh"); }},
      {"the marker in another case is a new value",
       [](json::Json& j) { j["qrzApiKey"] = "__OFZQYUUVZ_FFQWLQBHF__"; }, 200,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got.QRZAPIKey, "__OFZQYUUVZ_FFQWLQBHF__"); }},
      {"another radio address does not get the stored password",
       [](json::Json& j) { j["lanHost"] = "203.0.113.9"; }, 400,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got, stored); }},
      {"another radio user does not get the stored password",
       [](json::Json& j) { j["lanUser"] = "guest"; }, 400,
       [&](const store::RadioConfig& got) { EXPECT_EQ(got, stored); }},
      {"another radio address with its own password",
       [](json::Json& j) {
         // A new address that comes with its own password needs nothing from the store, so the
         // network radio passes validation.
         j["lanHost"] = "192.168.1.51";
         j["lanPass"] = "other-pass";
       },
       200,
       [&](const store::RadioConfig& got) {
         EXPECT_EQ(got.LANHost, "192.168.1.51");
         EXPECT_EQ(got.LANPass, "other-pass");
         EXPECT_EQ(got.LotwPass, "lotw-pass") << "the service passwords are not the radio's";
       }},
      {"a change of transport at the same address keeps the password",
       [](json::Json& j) { j["transport"] = "mock"; }, 200,
       [&](const store::RadioConfig& got) {
         // CarrySecrets compares only the address and user, so a change of transport alone still
         // carries the radio's password.
         EXPECT_EQ(got.Transport, "mock");
         EXPECT_EQ(got.LANPass, "radio-pass");
       }},
  };
  // s.Store(stored) at the start of each row makes the rows independent of one another's saves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Store(stored);
    // Redacted gives exactly what a GET would have shown, markers in place of every set secret.
    json::Json body = AsJson(stored.Redacted());
    c.change(body);
    Answer a = s.Put("/api/config", body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    // The only 400 rows are the changed address and the changed user. There the marker became no
    // password, the link validation refused a network radio without one, and the stored record
    // stayed as it was.
    if (c.status == 400) {
      EXPECT_EQ(a.body["error"], "network control needs the user ID and password set on the radio");
    } else {
      // The answer is the saved record, masked.
      auto saved = s.Stored();
      // A successful save answers with the stored record, masked again, never with the body as
      // sent.
      EXPECT_EQ(a.body, AsJson(saved.Redacted()));
    }
    c.check(s.Stored());
  }
}

TEST(SetupConfig, RedialTable) {
  ScopedOps ops;
  Station s;
  const store::RadioConfig stored = SerialRadio();
  struct Case {
    const char* name;
    std::function<void(store::RadioConfig&)> change;
    bool redial;
  } cases[] = {
      {"nothing changed", [](store::RadioConfig&) {}, false},
      {"grid", [](store::RadioConfig& c) { c.MyGrid = "JO62"; }, false},
      {"practice input", [](store::RadioConfig& c) { c.PracticeInDevice = "USB Audio"; }, false},
      {"own call", [](store::RadioConfig& c) { c.MyCall = "DL1ABC"; }, false},
      {"model", [](store::RadioConfig& c) { c.Model = "IC-705"; }, false},
      {"service switch", [](store::RadioConfig& c) { c.PSKReporter = true; }, false},
      {"service password", [](store::RadioConfig& c) { c.QRZPass = "x"; }, false},
      {"transmit permission", [](store::RadioConfig& c) { c.AllowTX = true; }, true},
      {"transmit audio", [](store::RadioConfig& c) { c.TXAudio = true; }, true},
      {"port", [](store::RadioConfig& c) { c.SerialPort = "/dev/ttyUSB1"; }, true},
      {"baud", [](store::RadioConfig& c) { c.Baud = 19200; }, true},
      {"address", [](store::RadioConfig& c) { c.CIVAddr = 0x94; }, true},
      {"audio rate", [](store::RadioConfig& c) { c.AudioRate = 48000; }, true},
      {"sound input", [](store::RadioConfig& c) { c.AudioInDevice = "USB Audio"; }, true},
      {"sound output", [](store::RadioConfig& c) { c.AudioOutDevice = "USB Audio"; }, true},
      {"protocol", [](store::RadioConfig& c) { c.CATProtocol = "kenwood"; }, true},
      {"transport", [](store::RadioConfig& c) { c.Transport = "mock"; }, true},
  };
  // Each row changes one field of the stored serial record. The flag is !LinkEquals(stored), so
  // rows expecting no redial change things such as the call, grid, model or a service password,
  // while transmit permission, port, speed, audio and protocol expect one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Store(stored);
    s.ForgetApplied();
    store::RadioConfig next = stored;
    c.change(next);
    // The body is the full record, not a masked one; the serial radio has no secrets, so there is
    // nothing to carry.
    Answer a = s.Put("/api/config", AsJson(next));
    ASSERT_EQ(a.status, 200) << a.raw;
    auto applied = s.Applied();
    // Exactly one apply per accepted save, redial or not.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].first, next);
    EXPECT_EQ(applied[0].second, c.redial);
    EXPECT_EQ(s.Stored(), next);
  }
  EXPECT_TRUE(s.h->logs->Contains("configuration updated"));
}

// Bodies are read onto EmptyConfig, so a key that is left out becomes empty or zero, never a
// default, and validation then refuses what is incomplete.
TEST(SetupConfig, BodyIsReadOntoAnEmptyRecordAndValidated) {
  ScopedOps ops;
  Station s;
  s.Store(SerialRadio());
  struct Case {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      // Keys left out are empty or zero, never the defaults: a serial radio without a speed.
      {R"({"transport":"serial","serialPort":"/dev/ttyUSB0"})", 400, "baud rate must be positive"},
      {R"({"serialPort":"/dev/ttyUSB0","baud":9600})", 400, "choose a connection type"},
      {R"({"transport":"lan","lanHost":"10.0.0.5"})", 400,
       "network control needs the user ID and password set on the radio"},
      {R"({"transport":"telepathy"})", 400, "unknown connection type \"telepathy\""},
      {R"({"transport":"mock","catProtocol":"morse"})", 400, "unknown radio protocol \"morse\""},
      {R"({"transport":"mock","baud":"fast"})", 400, "could not read the settings"},
      {R"(["transport","mock"])", 400, "could not read the settings"},
      {R"({"transport":"mock")", 400, "could not read the settings"},
      {"", 400, "could not read the settings"},
  };
  // Each row is refused with its own message; a body that fails to parse, or holds a field of the
  // wrong type, gives one shared message.
  for (const Case& c : cases) {
    Answer a = s.Call("PUT", "/api/config", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // No refused row reached SaveConfig or applyConfig.
  EXPECT_EQ(s.Stored(), SerialRadio()) << "a refused save changes nothing";
  EXPECT_TRUE(s.Applied().empty());

  // Only the first JSON value is read; unknown keys are ignored; zero stays zero.
  Answer a = s.Call("PUT", "/api/config", R"({"transport":"mock","colour":"red"} trailing)");
  // FirstValue parses only the leading object, so the trailing text is never seen; the unknown key
  // "colour" is skipped by the record reader.
  ASSERT_EQ(a.status, 200) << a.raw;
  store::RadioConfig got = s.Stored();
  EXPECT_EQ(got.Transport, "mock");
  // The simulated radio is accepted with a zero speed and audio rate, which shows the empty record
  // was not filled with defaults.
  EXPECT_EQ(got.Baud, 0);
  EXPECT_EQ(got.AudioRate, 0);
  EXPECT_EQ(got.Model, "");

  // The body's limit is 65536 bytes.
  std::string big = R"({"transport":"mock","myGrid":")";
  // The prefix is 30 bytes, so 65536 - 30 - 2 = 65504 letters are added, then the 2 closing bytes,
  // for a total of 65536: exactly the cap.
  big += std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_EQ(s.Call("PUT", "/api/config", big).status, 200);
  // One more letter before the closing bytes makes 65537. ReadBody refuses it, and the handler
  // answers 400 with the generic message.
  big.insert(big.size() - 2, "x");
  a = s.Call("PUT", "/api/config", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "could not read the settings");
}

// A stored record that does not load whole: one field of the wrong type.
constexpr std::string_view kDamagedRecord =
    R"({"transport":"lan","lanHost":"192.168.1.50","lanUser":"op","lanPass":"radio-pass",)"
    R"("qrzPass":"qrz-pass","lotwCertPass":"cert-pass","baud":"fast","myCall":"K1ABC"})";

// The "fast" baud makes LoadConfig fail. LoadStored then reads each key alone onto the defaults,
// so every other field still shows.
TEST(SetupConfig, ADamagedRecordIsShownAsFarAsItReads) {
  ScopedOps ops;
  Station s;
  ASSERT_TRUE(s.h->db->SetSetting("radio.config", kDamagedRecord));
  // This confirms the record really does not load whole, so the GET goes through the key-by-key
  // path.
  ASSERT_FALSE(s.h->db->LoadConfig().has_value());
  Answer a = s.Call("GET", "/api/config");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["lanHost"], "192.168.1.50");
  EXPECT_EQ(a.body["lanPass"], kMarker);
  EXPECT_EQ(a.body["qrzPass"], kMarker);
  EXPECT_EQ(a.body["baud"], 115200) << "the unreadable field keeps its default";
  // A partial read is logged as a warning but still answered with 200.
  EXPECT_TRUE(s.h->logs->Contains("stored configuration is unreadable"));
}

// While the stored record fails to load, KeepStoredSecrets fills every empty secret in the body
// from the key-by-key read.
TEST(SetupConfig, ASaveAfterALoadErrorNeverWipesTheStoredSecrets) {
  ScopedOps ops;
  Station s;
  ASSERT_TRUE(s.h->db->SetSetting("radio.config", kDamagedRecord));
  Answer shown = s.Call("GET", "/api/config");
  ASSERT_EQ(shown.status, 200);
  json::Json body = shown.body;
  body["qrzPass"] = "";       // the browser may not have known it was set
  body["lotwCertPass"] = "";  // likewise
  body["myGrid"] = "FN42";
  Answer a = s.Put("/api/config", body);
  ASSERT_EQ(a.status, 200) << a.raw;
  store::RadioConfig got = s.Stored();
  // The radio password came back as the marker with the address and user unchanged, so
  // CarrySecrets restored it.
  EXPECT_EQ(got.LANPass, "radio-pass");
  EXPECT_EQ(got.QRZPass, "qrz-pass");
  // These two were sent empty and would have been cleared; KeepStoredSecrets put the stored values
  // back.
  EXPECT_EQ(got.LotwCertPass, "cert-pass");
  EXPECT_EQ(got.MyGrid, "FN42");
  // The GET showed the default speed and the body sent it back, so the saved record now holds a
  // readable speed.
  EXPECT_EQ(got.Baud, 115200);

  // Once the record reads again, an empty secret clears as usual.
  body = s.Call("GET", "/api/config").body;
  // The previous save rewrote the record whole, so LoadConfig succeeds, stored.error is empty, and
  // an empty secret clears as usual.
  body["qrzPass"] = "";
  ASSERT_EQ(s.Put("/api/config", body).status, 200);
  EXPECT_EQ(s.Stored().QRZPass, "");
}

TEST(SetupConfig, ARecordThatDoesNotReadAtAllIsNotOverwritten) {
  ScopedOps ops;
  Station s;
  // The text is cut off before its closing brace, so json::Parse fails and not one key can be
  // read; LoadStored marks the record as not readable.
  const std::string broken = R"({"transport":"lan","lanPass":"radio-pass")";  // cut short
  ASSERT_TRUE(s.h->db->SetSetting("radio.config", broken));
  Answer a = s.Put("/api/config", AsJson(NetworkRadio().Redacted()));
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body["error"].get<std::string>(), HasSubstr("would lose the stored passwords"));
  // The refused save leaves the stored text unchanged byte for byte, passwords included.
  EXPECT_EQ(s.h->db->GetSetting("radio.config", "").value_or(""), broken);
  EXPECT_TRUE(s.Applied().empty());
}

// ---------------------------------------------------------------------------------------
// The TQSL program

// A file `name` in `dir` with `mode`.
std::string MakeFile(const TempDir& dir, std::string_view name, mode_t mode) {
  // Only the file's name, type and mode matter to the checks; the script body just makes it a real
  // file.
  std::string path = dir.File(name);
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  // The mode is set after writing because the stream creates the file with the process's default
  // permissions.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Each directory holds one candidate that differs from the good one in a single way: its mode, its
// type, its name, or where its link points.
TEST(SetupTQSL, PathRules) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "good");
  std::filesystem::create_directory(dir.path() / "gw");
  std::filesystem::create_directory(dir.path() / "ow");
  std::filesystem::create_directory(dir.path() / "plain");
  std::filesystem::create_directory(dir.path() / "dir");
  // A directory that is itself named tqsl, to check that the type is tested and not only the name.
  std::filesystem::create_directory(dir.path() / "dir" / "tqsl");
  std::filesystem::create_directory(dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "other");
  const std::string good = MakeFile(dir, "good/tqsl", 0755);
  MakeFile(dir, "gw/tqsl", 0775);
  MakeFile(dir, "ow/tqsl", 0757);
  MakeFile(dir, "plain/tqsl", 0644);
  MakeFile(dir, "other/sh", 0755);
  // A link named tqsl that points at the good program is accepted, because the rules are applied
  // after following links.
  std::filesystem::create_symlink(good, dir.path() / "link" / "tqsl");
  std::filesystem::create_directory(dir.path() / "bad");
  // A link that is named tqsl but points at a file named sh is refused by name, so renaming
  // through a link does not get past the rule.
  std::filesystem::create_symlink(dir.path() / "other" / "sh", dir.path() / "bad" / "tqsl");

  struct Case {
    std::string path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {good, nullptr},
      {dir.File("link/tqsl"), nullptr},
      {"tqsl", "the TQSL program must be given by its full path, starting with /"},
      {"bin/tqsl", "the TQSL program must be given by its full path, starting with /"},
      {dir.File("other/sh"), "the TQSL program must be the file named tqsl"},
      {dir.File("good/tqsl/"), "the TQSL program must be the file named tqsl"},
      {dir.File("bad/tqsl"), "the TQSL program must be the file named tqsl"},
      {dir.File("gw/tqsl"), "the TQSL program must not be writable by its group or by others"},
      {dir.File("ow/tqsl"), "the TQSL program must not be writable by its group or by others"},
      {dir.File("plain/tqsl"), "the TQSL program must be a regular file that can be run"},
      {dir.File("dir/tqsl"), "the TQSL program must be a regular file that can be run"},
      {dir.File("none/tqsl"), nullptr},  // checked below: the system's own words
  };
  for (const Case& c : cases) {
    Status st = CheckTQSLPath(c.path);
    // A missing file is refused with the system's own error text, so only a fragment of it is
    // matched.
    if (c.path == dir.File("none/tqsl")) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("no such file or directory"));
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.error) << c.path;
    }
  }
  // A path with a NUL byte inside is refused even though the part before the NUL names a good
  // program.
  EXPECT_FALSE(CheckTQSLPath(std::string(good) + std::string(1, '\0') + "x"));
}

TEST(SetupTQSL, SavedOnlyWhenItIsAProperProgram) {
  ScopedOps ops;
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "ok");
  std::filesystem::create_directory(dir.path() / "gw");
  const std::string good = MakeFile(dir, "ok/tqsl", 0755);
  const std::string writable = MakeFile(dir, "gw/tqsl", 0775);
  Station s;
  s.Store(SerialRadio());

  store::RadioConfig next = SerialRadio();
  next.TQSLPath = writable;
  Answer a = s.Put("/api/config", AsJson(next));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "the TQSL program must not be writable by its group or by others");
  // The refused save left the stored TQSL path as it was, empty.
  EXPECT_EQ(s.Stored().TQSLPath, "");

  next.TQSLPath = good;
  a = s.Put("/api/config", AsJson(next));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(s.Stored().TQSLPath, good);
}

// A request as it arrives from another machine on the network.
Response FromLAN(Harness& h, const std::string& method, const std::string& target,
                 const std::string& body, const std::string& token = "") {
  // The handler is called directly, with no HTTP server in between, so the remote address can be
  // set to one that is not loopback.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Cookie", std::string(auth::kCookieName) + "=" + token);
  Request r = MakeRequest(method, target, body, std::move(headers));
  // trustedPeer receives this host:port form, and it is not a loopback address.
  r.remote_addr = "192.168.1.20:50123";
  Response w;
  h.handler(r, w);
  return w;
}

TEST(SetupTQSL, ChangedFromTheNetworkOnlyBehindAPassword) {
  ScopedOps ops;
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a");
  std::filesystem::create_directory(dir.path() / "b");
  const std::string first = MakeFile(dir, "a/tqsl", 0755);
  const std::string second = MakeFile(dir, "b/tqsl", 0755);
  Station s;
  store::RadioConfig rc = SerialRadio();
  rc.TQSLPath = first;
  s.Store(rc);
  const std::string refusal =
      "the TQSL program can be changed only from this computer, or once a password protects "
      "this interface";

  // Without a password, another machine may save other settings (the program unchanged)...
  rc.MyGrid = "FN42";
  // The body carries the stored path unchanged, and ValidateSetup refuses only a non-empty path
  // that differs from the stored one.
  Response w = FromLAN(*s.h, "PUT", "/api/config", json::Dump(AsJson(rc)));
  ASSERT_EQ(w.status, 200) << w.body;
  // ...and clear the program back to the standard one...
  store::RadioConfig cleared = rc;
  cleared.TQSLPath = "";
  // An empty path is allowed from anywhere; empty means the standard program.
  w = FromLAN(*s.h, "PUT", "/api/config", json::Dump(AsJson(cleared)));
  ASSERT_EQ(w.status, 200) << w.body;
  // ...but not name a program.
  rc.TQSLPath = second;
  w = FromLAN(*s.h, "PUT", "/api/config", json::Dump(AsJson(rc)));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(json::Parse(w.body).value()["error"], refusal);
  // The stored path is the one cleared two saves ago; the refused save wrote nothing.
  EXPECT_EQ(s.Stored().TQSLPath, "");

  // The same from this computer is fine.
  ASSERT_EQ(s.Put("/api/config", AsJson(rc)).status, 200);
  EXPECT_EQ(s.Stored().TQSLPath, second);

  // Nor through a profile applied from the network.
  store::RadioConfig profile = SerialRadio();
  profile.TQSLPath = first;
  // Profiles are written straight into the database, so the apply below is the first check they
  // meet.
  ASSERT_TRUE(WriteProfiles(*s.h->db, {{"lotw", profile}}));
  // Apply runs ValidateSetup with the same peer rule as a save, so it cannot bypass the rule.
  w = FromLAN(*s.h, "POST", "/api/profiles", R"({"action":"apply","name":"lotw"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(json::Parse(w.body).value()["error"], refusal);
  EXPECT_EQ(s.Stored().TQSLPath, second);

  // With a password set, a logged-in browser anywhere may.
  s.h->SetPassword("hunter22");
  std::string token = s.h->Login("hunter22");
  w = FromLAN(*s.h, "POST", "/api/profiles", R"({"action":"apply","name":"lotw"})", token);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(s.Stored().TQSLPath, first);
}

// ---------------------------------------------------------------------------------------
// Serial ports

TEST(SetupPorts, ListsPortsWithTheRadioHint) {
  ScopedOps ops;
  // The ports give the same vendor and product ids in different letter cases, and one is a
  // built-in port with no USB data.
  ops->ListPorts = [] {
    auto usb = [](std::string name, std::string vid, std::string pid, std::string product) {
      transport::PortInfo p;
      p.Name = std::move(name);
      p.IsUSB = true;
      p.VID = std::move(vid);
      p.PID = std::move(pid);
      p.Product = std::move(product);
      return p;
    };
    return Result<std::vector<transport::PortInfo>>(std::vector<transport::PortInfo>{
        usb("/dev/ttyACM0", "0C26", "0036", "IC-7300"),
        usb("/dev/ttyACM1", "0c26", "0036", ""),
        usb("/dev/ttyUSB0", "10C4", "EA60", "CP2102"),
        usb("/dev/ttyUSB1", "10c4", "ea60", "CP2102"),
        usb("/dev/ttyUSB2", "10C4", "ea60", "CP2102"),
        usb("/dev/ttyUSB3", "10c4", "Ea60", "CP2102"),
        usb("/dev/ttyUSB4", "0C26", "EA60", "x"),
        usb("/dev/ttyUSB5", "1A86", "7523", "CH340"),
        usb("/dev/ttyUSB6", "10C4", "EA70", "CP2105"),
        transport::PortInfo{"/dev/ttyS0", false, "", "", "", ""},
    });
  };
  Station s;
  Answer a = s.Call("GET", "/api/ports");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body.size(), 10u);
  // The expected flags pin the hint to each row: all-upper and all-lower ids count, as does the
  // first vendor with another product. The mixed-case id in row 5, the two other ids and the
  // built-in port do not.
  const bool likely[] = {true, true, true, true, true, false, true, false, false, false};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(a.body[i]["likelyRadio"], likely[i]) << a.body[i].dump();
  }
  EXPECT_EQ(a.body[0]["name"], "/dev/ttyACM0");
  EXPECT_EQ(a.body[0]["product"], "IC-7300");
  // handlePorts adds "product" only when it is non-empty.
  EXPECT_FALSE(a.body[1].contains("product")) << "an empty product is left out";
  // A port without USB details is labelled by its name alone.
  EXPECT_EQ(a.body[9]["label"], "/dev/ttyS0");
  EXPECT_THAT(a.body[0]["label"].get<std::string>(), HasSubstr("/dev/ttyACM0"));
  // Any method lists.
  EXPECT_EQ(s.Call("POST", "/api/ports", "{}").status, 200);
}

TEST(SetupPorts, NoPortsAndAFailedListing) {
  ScopedOps ops;
  Station s;
  Answer a = s.Call("GET", "/api/ports");
  ASSERT_EQ(a.status, 200);
  // The trailing newline is part of what WriteJSON sends, so exact-text checks include it.
  EXPECT_EQ(a.raw, "[]\n");
  // The listing is swapped while the Station is serving, through the shared operations.
  ops->ListPorts = [] {
    return Result<std::vector<transport::PortInfo>>(Fail("serial: cannot read /dev"));
  };
  a = s.Call("GET", "/api/ports");
  // A failed listing is the one 500 this endpoint gives, and it carries the error text as is.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "serial: cannot read /dev");
}

// ---------------------------------------------------------------------------------------
// Network scan

TEST(SetupScan, RefusesWhatIsNotASmallIPv4Network) {
  ScopedOps ops;
  std::vector<std::string> scanned;
  // scanned records which networks got past the checks, so refused ones can be shown never to
  // reach ScanLAN.
  ops->ScanLAN = [&](const icom::Prefix& p) {
    scanned.push_back(p.String());
    return Result<std::vector<icom::LANProbeResult>>();
  };
  Station s;
  struct Case {
    const char* cidr;
    int status;
    const char* error;
  } cases[] = {
      {"10.0.0.1/33", 400, "that is not a network, try 192.168.1.0/24"},
      {"192.168.1.0", 400, "that is not a network, try 192.168.1.0/24"},
      {"radio", 400, "that is not a network, try 192.168.1.0/24"},
      {"0.0.0.0/0", 400, "that network is too large to scan (at most /20), try 192.168.1.0/24"},
      {"10.0.0.0/8", 400, "that network is too large to scan (at most /20), try 192.168.1.0/24"},
      {"172.16.0.0/19", 400, "that network is too large to scan (at most /20), try 192.168.1.0/24"},
      {"fd00::/64", 400, "only IPv4 networks can be scanned, try 192.168.1.0/24"},
      {"::1/128", 400, "only IPv4 networks can be scanned, try 192.168.1.0/24"},
      {"172.16.0.0/20", 200, nullptr},
      {"192.168.7.9/24", 200, nullptr},
  };
  // /33 and a bare address fail to parse. /0, /8 and /19 are wider than /20; a /19 holds 2^13 =
  // 8192 addresses against the 2^12 = 4096 allowed.
  for (const Case& c : cases) {
    Answer a = s.Post("/api/scan", json::Json{{"cidr", c.cidr}});
    EXPECT_EQ(a.status, c.status) << c.cidr;
    if (c.error != nullptr) {
      EXPECT_EQ(a.body["error"], c.error) << c.cidr;
    } else {
      EXPECT_EQ(a.raw, "[]\n") << c.cidr;
    }
  }
  // The address is kept as written, host bits included, and only the two accepted networks were
  // probed.
  EXPECT_EQ(scanned, (std::vector<std::string>{"172.16.0.0/20", "192.168.7.9/24"}));
  // The method check comes before the slot is taken, so a GET never blocks a scan.
  EXPECT_EQ(s.Call("GET", "/api/scan").status, 405);
}

TEST(SetupScan, FindsAFakeRadioOnALoopbackNetwork) {
  ScopedOps ops;
  // 127.0.0.0/29 holds .1 to .6; the radio answers on .5 at a port the system picked.
  icom::testing::FakeRadio radio(icom::testing::At("127.0.0.5"));
  // The fake radio listens on a port the system chose, so the real scan is pointed at it instead
  // of the standard control port.
  const int port = radio.port(icom::testing::Stream::kControl);
  icom::Env env = icom::testing::QuickEnv(radio, 100ms, 5ms);
  // The real ScanLAN runs here, bound to the fake radio's environment, so the probing code itself
  // is exercised.
  ops->ScanLAN = [&](const icom::Prefix& p) { return icom::ScanLAN(p, port, 1500ms, 96, env); };
  // "auto" and unreadable bodies scan LocalPrefixes, made here the loopback /29.
  ops->LocalPrefixes = [] { return std::vector{icom::Prefix::Parse("127.0.0.0/29").value()}; };
  Station s;
  // The last two bodies do not parse, so cidr stays empty and the local networks are scanned,
  // giving the same single radio.
  for (const char* body : {R"({"cidr":"127.0.0.0/29"})", R"({"cidr":"auto"})", "not json", ""}) {
    Answer a = s.Call("POST", "/api/scan", body);
    ASSERT_EQ(a.status, 200) << body << ": " << a.raw;
    ASSERT_EQ(a.body.size(), 1u) << body << ": " << a.raw;
    EXPECT_EQ(a.body[0]["host"], "127.0.0.5");
    // CompactRTT never gives fractions below a second, so a fast loopback answer reads as "0s" or
    // whole milliseconds.
    EXPECT_THAT(a.body[0]["rtt"].get<std::string>(), ::testing::MatchesRegex("0s|[0-9]+ms"));
  }
}

TEST(SetupScan, ASecondScanIsRefusedWhileOneRuns) {
  ScopedOps ops;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // Only the first call blocks; calls counts so that the later scan, once the slot is free,
  // returns at once.
  ops->ScanLAN = [&](const icom::Prefix&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait_for(20s);
    }
    return Result<std::vector<icom::LANProbeResult>>(
        std::vector<icom::LANProbeResult>{{"10.0.0.7:50001", 1, 2, 1500ms}});
  };
  Station s;
  // The first scan runs on its own thread and holds the slot until release is set.
  auto first = std::async(std::launch::async, [&] {
    return s.Post("/api/scan", {{"cidr", "10.0.0.0/24"}});
  });
  // Waiting until the fake is entered guarantees the slot is held before the second request
  // arrives.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // SlotHold fails TryTake without waiting, so the second request is answered 429 at once.
  Answer second = s.Post("/api/scan", {{"cidr", "10.0.0.0/24"}});
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body["error"], "a scan is already running");
  release.set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  Answer a = first.get();
  ASSERT_EQ(a.status, 200) << a.raw;
  // The port is split off the address, and 1500 ms is shown as "1.5s".
  EXPECT_EQ(a.raw, R"([{"host":"10.0.0.7","rtt":"1.5s"}])"
                   "\n");
  // The slot is free again.
  EXPECT_EQ(s.Post("/api/scan", {{"cidr", "10.0.0.0/24"}}).status, 200);
}

// The duration is rounded to whole milliseconds first: 400 us gives 0 ms, shown "0s"; 600 us gives
// "1ms"; 999600 us rounds to 1000 ms and shows "1s".
TEST(SetupScan, RoundTripTimes) {
  struct Case {
    Duration rtt;
    const char* text;
  } cases[] = {
      {0ns, "0s"},      {400us, "0s"},    {600us, "1ms"},   {12ms, "12ms"},    {12400us, "12ms"},
      {999ms, "999ms"}, {999600us, "1s"}, {1500ms, "1.5s"}, {1250ms, "1.25s"}, {2s, "2s"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactRTT(c.rtt), c.text) << c.rtt.count();
}

// ---------------------------------------------------------------------------------------
// Serial sweep

TEST(SetupSweep, PausesASerialLinkWhateverItsStateAndResumesIt) {
  ScopedOps ops;
  Station s;  // a serial radio the session has not reached (it keeps trying)
  ASSERT_FALSE(s.h->session->Snapshot().Connected);
  ASSERT_FALSE(s.h->session->Snapshot().Paused);
  std::vector<bool> paused_during;
  // The fake records whether the link was paused at the moment the sweep ran.
  ops->Sweep = [&] {
    paused_during.push_back(s.h->session->Snapshot().Paused);
    return Result<std::vector<link::SweepResult>>(
        std::vector<link::SweepResult>{{"/dev/ttyUSB0", 115200, "", 0x94, "IC-7300", 14074000}});
  };
  Answer a = s.Call("POST", "/api/probe");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The CI-V address 0x94 is 148 in decimal, and the JSON shows it that way.
  EXPECT_EQ(a.raw, R"({"found":[{"port":"/dev/ttyUSB0","baud":115200,"protocol":"","civAddr":148,)"
                   R"("model":"IC-7300","freqHz":14074000}]})"
                   "\n");
  EXPECT_EQ(paused_during, std::vector<bool>{true});
  // The Resume guard re-enabled the link after the answer was written.
  EXPECT_FALSE(s.h->session->Snapshot().Paused) << "the link is switched on again";

  // Also when the sweep fails.
  ops->Sweep = [&] {
    paused_during.push_back(s.h->session->Snapshot().Paused);
    return Result<std::vector<link::SweepResult>>(Fail("serial: cannot list ports"));
  };
  // The failure returns early with 500, yet the guard's destructor still switches the link back
  // on.
  a = s.Call("POST", "/api/probe");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "serial: cannot list ports");
  EXPECT_EQ(paused_during, (std::vector<bool>{true, true}));
  EXPECT_FALSE(s.h->session->Snapshot().Paused);
}

TEST(SetupSweep, LeavesNetworkRadiosAndOperatorPausesAlone) {
  for (const char* kind : {"lan", "mock", "serial"}) {
    SCOPED_TRACE(kind);
    ScopedOps ops;
    // Only the serial station is paused beforehand, by the operator; the network and simulated
    // ones are never paused because they hold no port.
    const bool operator_paused = std::string_view(kind) == "serial";
    Station s(HarnessOptions{.configure_session = [&](state::Config& c) { c.Kind = kind; }});
    // With snap.Paused already true, handleProbe decides not to pause, so its guard will not
    // switch the link on afterwards.
    if (operator_paused) s.h->session->SetLinkEnabled(false);
    std::vector<bool> paused_during;
    ops->Sweep = [&] {
      paused_during.push_back(s.h->session->Snapshot().Paused);
      return Result<std::vector<link::SweepResult>>();
    };
    Answer a = s.Call("POST", "/api/probe");
    ASSERT_EQ(a.status, 200) << a.raw;
    // An empty sweep result is sent as null, not as an empty list.
    EXPECT_EQ(a.raw, "{\"found\":null}\n");
    EXPECT_EQ(paused_during, std::vector<bool>{operator_paused});
    EXPECT_EQ(s.h->session->Snapshot().Paused, operator_paused)
        << "a link the operator paused is not switched on by a sweep";
  }
}

TEST(SetupSweep, ASecondSweepIsRefusedWhileOneRuns) {
  ScopedOps ops;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  ops->Sweep = [&] {
    if (calls++ == 0) {
      entered.set_value();
      // The first sweep holds the probe slot until released; the scan slot is separate, so a scan
      // could still run alongside.
      released.wait_for(20s);
    }
    return Result<std::vector<link::SweepResult>>();
  };
  Station s;
  auto first = std::async(std::launch::async, [&] { return s.Call("POST", "/api/probe"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  Answer second = s.Call("POST", "/api/probe");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body["error"], "a sweep is already running");
  release.set_value();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(s.Call("POST", "/api/probe").status, 200);
  // The method is checked before the slot, so GET gets 405 without touching a running sweep.
  EXPECT_EQ(s.Call("GET", "/api/probe").status, 405);
}

// ---------------------------------------------------------------------------------------
// Connection test

TEST(SetupTest, TestsWhatWasSentWithSecretsOnlyForTheSameRadio) {
  ScopedOps ops;
  std::vector<store::RadioConfig> tested;
  ops->Test = [&](const store::RadioConfig& c) {
    tested.push_back(c);
    // The verdict echoes the tested address, so each answer shows which config reached the check.
    return Verdict(true, "lan " + c.LANHost, "IC-705", 0xA4);
  };
  Station s;
  s.Store(NetworkRadio());

  // The stored radio: every secret comes from the store.
  Answer a = s.Post("/api/test", AsJson(NetworkRadio().Redacted()));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, R"({"ok":true,"transport":"lan 192.168.1.50","model":"IC-705","civAddr":164})"
                   "\n");
  ASSERT_EQ(tested.size(), 1u);
  // The masked body became the full stored record: SameTarget held, and MergeSecrets replaced
  // every marker.
  EXPECT_EQ(tested[0], NetworkRadio());

  // Another radio: its password is not the stored one.
  store::RadioConfig other = NetworkRadio().Redacted();
  // A different address fails SameTarget, so nothing is merged and the radio password marker is
  // cleared.
  other.LANHost = "203.0.113.9";
  ASSERT_EQ(s.Post("/api/test", AsJson(other)).status, 200);
  ASSERT_EQ(tested.size(), 2u);
  EXPECT_EQ(tested[1].LANPass, "");
  // The service secrets still hold markers here, since only the radio password is cleared for
  // another radio.
  EXPECT_EQ(tested[1].LANHost, "203.0.113.9");

  // A failed test is an answer, not an HTTP error.
  ops->Test = [](const store::RadioConfig&) {
    return Verdict(false, "serial /dev/ttyUSB9", "", 0, "no answer");
  };
  a = s.Post("/api/test", AsJson(SerialRadio()));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ok"], false);
  EXPECT_EQ(a.body["error"], "no answer");

  // A body that does not parse is the only 400 this endpoint gives; the method check comes first.
  a = s.Call("POST", "/api/test", "{oops");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "could not read the settings");
  EXPECT_EQ(s.Call("GET", "/api/test").status, 405);
}

TEST(SetupTest, WithoutAStoreTheBodyIsTestedAsSent) {
  ScopedOps ops;
  std::vector<store::RadioConfig> tested;
  ops->Test = [&](const store::RadioConfig& c) {
    tested.push_back(c);
    return link::Result{};
  };
  Station s(HarnessOptions{.with_store = false});
  store::RadioConfig sent = NetworkRadio().Redacted();
  ASSERT_EQ(s.Post("/api/test", AsJson(sent)).status, 200);
  ASSERT_EQ(tested.size(), 1u);
  // Without a store nothing is merged or cleared, so the markers reach the test exactly as sent.
  EXPECT_EQ(tested[0], sent);
}

// A station whose session runs against the simulated radio.
HarnessOptions SimulatedRadio() {
  // The session counts as configured and dials the simulated transport, so Run connects with no
  // device.
  return HarnessOptions{.configure_session = [](state::Config& c) {
    c.Kind = "mock";
    c.Configured = true;
    c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
      return std::shared_ptr<transport::Transport>(transport::NewMockWith({}));
    };
  }};
}

TEST(SetupTest, TheRadioInUseIsNotOpenedAgain) {
  ScopedOps ops;
  std::vector<store::RadioConfig> tested;
  ops->Test = [&](const store::RadioConfig& c) {
    tested.push_back(c);
    return Verdict(false, "serial " + c.SerialPort, "", 0, "busy");
  };
  std::vector<bool> paused_during;
  Station s(SimulatedRadio());
  ops->Sweep = [&] {
    paused_during.push_back(s.h->session->Snapshot().Paused);
    return Result<std::vector<link::SweepResult>>();
  };
  // The stored record is the simulated radio, built from EmptyConfig to match the body sent below.
  store::RadioConfig mock = EmptyConfig();
  mock.Transport = "mock";
  s.Store(mock);
  std::jthread running([&](std::stop_token stop) { s.h->session->Run(stop).IgnoreError(); });
  // The test waits until the session is connected, because only a connected session short-circuits
  // the test.
  ASSERT_TRUE(qm::testing::Eventually([&] { return s.h->session->Snapshot().Connected; }, 10s));
  const std::string described = s.h->session->Snapshot().Transport;
  ASSERT_FALSE(described.empty());

  // The same radio: answered from the live link.
  Answer a = s.Post("/api/test", AsJson(mock));
  // SameTarget always holds for two simulated radios, so the answer is built from the live session
  // with only ok and transport set.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (json::Json{{"ok", true}, {"transport", described}}));
  EXPECT_TRUE(tested.empty());

  // Another radio is tried for real.
  a = s.Post("/api/test", AsJson(SerialRadio()));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["error"], "busy");
  ASSERT_EQ(tested.size(), 1u);

  // A sweep leaves the simulated radio's link alone.
  ASSERT_EQ(s.Call("POST", "/api/probe").status, 200);
  EXPECT_EQ(paused_during, std::vector<bool>{false});
  EXPECT_TRUE(s.h->session->Snapshot().Connected);
  running.request_stop();
}

// ---------------------------------------------------------------------------------------
// Profiles

TEST(SetupProfiles, NamesUpToFortyBytes) {
  ScopedOps ops;
  Station s;
  s.Store(SerialRadio());
  // A two-byte UTF-8 character, used to show that the limit counts bytes rather than letters.
  std::string e_acute = "\xC3\xA9";
  std::string twenty_e;
  for (int i = 0; i < 20; ++i) twenty_e += e_acute;
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {twenty_e, true},                         // 20 letters, 40 bytes
      {std::string(39, 'a') + e_acute, false},  // 40 letters, 41 bytes
      {twenty_e + "a", false},                  // 21 letters, 41 bytes
      {"a", true},
      {"", false},
  };
  for (const Case& c : cases) {
    // With no "config", a save stores a copy of the stored configuration.
    Answer a = s.Post("/api/profiles", {{"action", "save"}, {"name", c.name}});
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << c.name << ": " << a.raw;
      EXPECT_EQ(a.raw, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(a.status, 400) << c.name;
      EXPECT_EQ(a.body["error"], "a profile needs a name up to 40 characters");
    }
  }
  auto saved = ReadProfiles(*s.h->db, true).value();
  // Three names fit: 40 letters, 20 two-byte characters, and one letter.
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_TRUE(saved.contains(twenty_e));
  // The name is checked before the action.
  Answer a = s.Post("/api/profiles", {{"action", "zap"}, {"name", ""}});
  EXPECT_EQ(a.body["error"], "a profile needs a name up to 40 characters");
}

TEST(SetupProfiles, SaveListAndDelete) {
  ScopedOps ops;
  Station s;
  s.Store(NetworkRadio());
  Answer a = s.Call("GET", "/api/profiles");
  ASSERT_EQ(a.status, 200);
  // An empty profile set is still an object under "profiles", never null.
  EXPECT_EQ(a.raw, "{\"profiles\":{}}\n");

  // Without a configuration, the stored one is kept, secrets in clear.
  ASSERT_EQ(s.Post("/api/profiles", {{"action", "save"}, {"name", "home"}}).status, 200);
  // With one, its markers take the stored secrets for the same radio only.
  store::RadioConfig same = NetworkRadio().Redacted();
  // Same address and user, so every marker takes the stored secret, and only the grid differs from
  // the stored record.
  same.MyGrid = "FN43";
  ASSERT_EQ(
      s.Post("/api/profiles", {{"action", "save"}, {"name", "same"}, {"config", AsJson(same)}})
          .status,
      200);
  store::RadioConfig elsewhere = NetworkRadio().Redacted();
  // Another address clears only the radio password; the service secrets are still carried from the
  // store.
  elsewhere.LANHost = "203.0.113.9";
  ASSERT_EQ(s.Post("/api/profiles",
                   {{"action", "save"}, {"name", "elsewhere"}, {"config", AsJson(elsewhere)}})
                .status,
            200);
  // A save runs no validation, so this serial record with a zero speed is stored as given.
  store::RadioConfig serial = EmptyConfig();
  serial.Transport = "serial";
  serial.SerialPort = "/dev/ttyUSB0";
  ASSERT_EQ(s.Post("/api/profiles",
                   {{"action", "save"}, {"name", "portable"}, {"config", AsJson(serial)}})
                .status,
            200);

  auto saved = ReadProfiles(*s.h->db, true).value();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved["home"], NetworkRadio());
  store::RadioConfig want = NetworkRadio();
  want.MyGrid = "FN43";
  EXPECT_EQ(saved["same"], want);
  EXPECT_EQ(saved["elsewhere"].LANPass, "");
  EXPECT_EQ(saved["elsewhere"].QRZPass, "qrz-pass");

  a = s.Call("GET", "/api/profiles");
  ASSERT_EQ(a.status, 200);
  // The summary lists the transport, then only non-empty port, address and model; the record built
  // from EmptyConfig has no model.
  EXPECT_EQ(a.body["profiles"]["portable"],
            (json::Json{{"transport", "serial"}, {"serialPort", "/dev/ttyUSB0"}}));
  // The saved copy of the defaults shows the default model.
  EXPECT_EQ(
      a.body["profiles"]["home"],
      (json::Json{{"transport", "lan"}, {"lanHost", "192.168.1.50"}, {"model", "IC-7300 MK2"}}));
  EXPECT_THAT(a.raw, ::testing::Not(HasSubstr("radio-pass")));

  // Deleting: a missing name is no error.
  a = s.Post("/api/profiles", {{"action", "delete"}, {"name", "nowhere"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, "{\"ok\":true}\n");
  ASSERT_EQ(s.Post("/api/profiles", {{"action", "delete"}, {"name", "same"}}).status, 200);
  EXPECT_FALSE(ReadProfiles(*s.h->db, true).value().contains("same"));
  // Four saved profiles less the one deleted leaves three.
  EXPECT_EQ(ReadProfiles(*s.h->db, true).value().size(), 3u);
}

TEST(SetupProfiles, ApplyValidatesSavesAndRedials) {
  ScopedOps ops;
  Station s;
  s.Store(SerialRadio());
  // A network radio without user or password fails the link's own rules on apply.
  store::RadioConfig unfinished = EmptyConfig();
  unfinished.Transport = "lan";
  unfinished.LANHost = "192.168.1.50";
  store::RadioConfig wrong_tqsl = SerialRadio();
  // The request comes from loopback and so is trusted; the path is refused only because the file
  // is not named tqsl.
  wrong_tqsl.TQSLPath = "/bin/sh";
  ASSERT_TRUE(WriteProfiles(
      *s.h->db, {{"home", NetworkRadio()}, {"unfinished", unfinished}, {"wrong", wrong_tqsl}}));

  Answer a = s.Post("/api/profiles", {{"action", "apply"}, {"name", "unfinished"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "network control needs the user ID and password set on the radio");
  a = s.Post("/api/profiles", {{"action", "apply"}, {"name", "wrong"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "the TQSL program must be the file named tqsl");
  // Neither refused apply saved a record or reconfigured the session.
  EXPECT_EQ(s.Stored(), SerialRadio());
  EXPECT_TRUE(s.Applied().empty());

  a = s.Post("/api/profiles", {{"action", "apply"}, {"name", "nobody"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "no profile by that name");

  a = s.Post("/api/profiles", {{"action", "apply"}, {"name", "home"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["ok"], true);
  // The answer carries the applied profile masked, while the stored copy keeps its secrets in
  // full.
  EXPECT_EQ(a.body["config"], AsJson(NetworkRadio().Redacted()));
  EXPECT_EQ(s.Stored(), NetworkRadio());
  auto applied = s.Applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].first, NetworkRadio());
  EXPECT_TRUE(applied[0].second) << "applying a profile always redials";
  EXPECT_TRUE(s.h->logs->Contains("profile applied"));
}

TEST(SetupProfiles, Refusals) {
  ScopedOps ops;
  {
    // Without a store every method gets 501, a different code from the 503 of the configuration
    // endpoint.
    Station s(HarnessOptions{.with_store = false});
    for (const char* method : {"GET", "POST", "PUT"}) {
      Answer a = s.Call(method, "/api/profiles", "{}");
      EXPECT_EQ(a.status, 501) << method;
      EXPECT_EQ(a.body["error"], "no settings database");
    }
  }
  Station s;
  s.Store(SerialRadio());
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"action":"rename","name":"x"})", 400, "action must be save, apply or delete"},
      {R"({"action":"save","name":7})", 400, "could not read the request"},
      {R"({"action":"save","name":"x","config":{"baud":"fast"}})", 400,
       "could not read the request"},
      {"[1,2]", 400, "could not read the request"},
      {"{", 400, "could not read the request"},
      {R"({"action":"save","name":")" + std::string(4096, 'x') + "\"}", 400,
       "could not read the request"},
  };
  // A name that is not text, a config of the wrong type, a non-object or a cut-off body all fail
  // parsing. The last body exceeds the 4096-byte cap on its name alone.
  for (const Case& c : cases) {
    Answer a = s.Call("POST", "/api/profiles", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body["error"], c.error) << c.body.substr(0, 60);
  }
  // With a store, PUT is neither GET nor POST and gets 405.
  EXPECT_EQ(s.Call("PUT", "/api/profiles", "{}").status, 405);

  // Saving needs a stored configuration that reads.
  ASSERT_TRUE(s.h->db->SetSetting("radio.config", kDamagedRecord));
  // Save loads with store_->LoadConfig rather than LoadStored, so a damaged record refuses the
  // save instead of storing a partial read.
  Answer a = s.Post("/api/profiles", {{"action", "save"}, {"name", "x"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body["error"].get<std::string>(), HasSubstr("stored configuration is unreadable"));
  // The refused save wrote no profile set.
  EXPECT_TRUE(ReadProfiles(*s.h->db, true).value().empty());
}

}  // namespace
}  // namespace qm::server::setup_test
