#include "tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/x509.h"
#include "testutil.h"
#include "webserver.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FreePort;

void WriteFileText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A certificate for `names` with the common name `cn`, written as <stem>.crt and <stem>.key
// (the key left out when `with_key` is false).
void MakePair(const fs::path& dir, const std::string& stem, const std::string& cn,
              std::vector<std::string> names, bool with_key = true) {
  auto key = x509::PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  x509::SelfSignedSpec spec;
  spec.common_name = cn;
  spec.dns_names = std::move(names);
  auto now = std::chrono::system_clock::now();
  spec.not_before = now - 1h;
  spec.not_after = now + 48h;
  auto cert = x509::SelfSign(*key, spec);
  ASSERT_TRUE(cert.has_value());
  WriteFileText(dir / (stem + ".crt"), cert->PEM());
  if (with_key) WriteFileText(dir / (stem + ".key"), *key->SEC1PEM());
}

// What `openssl s_client` is shown by the listener: the server certificate, or an empty one
// when the handshake failed. `server_name` empty sends no name at all.
x509::Certificate Served(int port, const std::string& server_name,
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  if (server_name.empty()) {
    args.push_back("-noservername");
  } else {
    args.insert(args.end(), {"-servername", server_name});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = process::Run("openssl", args, {.stdin_text = "", .timeout = 20s});
  if (!out) return {};
  auto cert = x509::Certificate::ParseFirstPEM(out->out);
  return cert ? *cert : x509::Certificate();
}

struct TLSCurlOut {
  int exit_code = -1;
  std::string text;
};

TLSCurlOut TLSCurl(std::vector<std::string> args) {
  std::vector<std::string> all = {"-sS", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = process::Run("curl", all, {.timeout = 20s, .combine_output = true});
  if (!out) return {};
  return {out->exit_code, out->out};
}

struct TLSFixture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{{sink}, log::Level::kDebug};
  WebServer ws{logger, [](const store::ServerConfig&) -> server::HandlerFunc {
                 return [](server::Request& r, server::Response& w) {
                   server::WriteJSON(w, 200, json::Json{{"tls", r.tls}});
                 };
               }};
  TLSFixture() {
    ws.LocalIPs = [] { return std::vector<std::string>{"192.0.2.7"}; };
    ws.Outbound = [] { return std::string(); };
  }
};

store::ServerConfig FilesConfig(int port, const fs::path& dir, const std::string& stem) {
  store::ServerConfig c = store::DefaultServerConfig();
  c.Listen = "127.0.0.1:" + std::to_string(port);
  c.TLSMode = "files";
  c.CertPath = (dir / (stem + ".crt")).string();
  c.KeyPath = (dir / (stem + ".key")).string();
  return c;
}

class CertificateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    MakePair(dir_.path(), "alpha", "alpha", {"alpha.test"});
    MakePair(dir_.path(), "beta", "beta", {"beta.test", "*.beta.test"});
    // A certificate without its key beside it is no candidate.
    MakePair(dir_.path(), "gamma", "gamma", {"gamma.test"}, /*with_key=*/false);
    port_ = FreePort();
    ASSERT_TRUE(f_.ws.Start(FilesConfig(port_, dir_.path(), "alpha")));
  }
  void TearDown() override { EXPECT_TRUE(f_.ws.Shutdown(2s).has_value()); }

  testing::TempDir dir_;
  TLSFixture f_;
  int port_ = 0;
};

TEST_F(CertificateFolder, TheNameAskedForPicksThePair) {
  struct Case {
    std::string name;
    std::string want_cn;
  } cases[] = {
      {"beta.test", "beta"},   {"www.beta.test", "beta"},
      {"alpha.test", "alpha"}, {"unknown.test", "alpha"},
      {"", "alpha"},           {"gamma.test", "alpha"},
  };
  for (const Case& c : cases) {
    x509::Certificate got = Served(port_, c.name);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.CommonName(), c.want_cn) << c.name;
  }
}

TEST_F(CertificateFolder, ARenewedCertificateIsServedFromTheNextHandshake) {
  ASSERT_EQ(Served(port_, "alpha.test").CommonName(), "alpha");
  MakePair(dir_.path(), "alpha", "alpha renewed", {"alpha.test"});
  // A renewal written within the same clock tick would keep the old time stamp.
  fs::path crt = dir_.path() / "alpha.crt";
  fs::last_write_time(crt, fs::last_write_time(crt) + 5s);
  EXPECT_EQ(Served(port_, "alpha.test").CommonName(), "alpha renewed");
  EXPECT_EQ(Served(port_, "").CommonName(), "alpha renewed");
}

TEST_F(CertificateFolder, ADeletedPrimaryFailsHandshakesThatNoSiblingCovers) {
  fs::remove(dir_.path() / "alpha.crt");
  fs::remove(dir_.path() / "alpha.key");
  EXPECT_TRUE(Served(port_, "").empty());
  EXPECT_TRUE(Served(port_, "unknown.test").empty());
  EXPECT_EQ(Served(port_, "beta.test").CommonName(), "beta");
}

TEST_F(CertificateFolder, CurlTrustsThePinnedCertificateAndTheRequestKnowsItCameOverTLS) {
  std::string p = std::to_string(port_);
  TLSCurlOut ok = TLSCurl({"--cacert", (dir_.path() / "alpha.crt").string(), "--resolve",
                           "alpha.test:" + p + ":127.0.0.1", "https://alpha.test:" + p + "/"});
  EXPECT_EQ(ok.exit_code, 0) << ok.text;
  EXPECT_EQ(ok.text, "{\"tls\":true}\n");
  // The certificate is not for this name: curl refuses it.
  TLSCurlOut wrong = TLSCurl({"--cacert", (dir_.path() / "beta.crt").string(), "--resolve",
                              "alpha.test:" + p + ":127.0.0.1", "https://alpha.test:" + p + "/"});
  EXPECT_NE(wrong.exit_code, 0) << wrong.text;
  // Plain HTTP on the TLS port gets nothing useful.
  TLSCurlOut plain = TLSCurl({"http://127.0.0.1:" + p + "/"});
  EXPECT_NE(plain.text, "{\"tls\":true}\n");
  // Nothing older than TLS 1.2 is spoken.
  EXPECT_TRUE(Served(port_, "alpha.test", {"-tls1_1"}).empty());
  EXPECT_FALSE(Served(port_, "alpha.test", {"-tls1_2"}).empty());
}

TEST(HTTPS, APairThatDoesNotLoadFailsTheBinding) {
  testing::TempDir dir;
  MakePair(dir.path(), "a", "a", {"a.test"});
  MakePair(dir.path(), "b", "b", {"b.test"});
  struct Case {
    std::string name;
    std::string crt, key;
  } cases[] = {
      {"missing certificate", "none.crt", "a.key"},
      {"missing key", "a.crt", "none.key"},
      {"key of another pair", "a.crt", "b.key"},
      {"key as certificate", "a.key", "a.key"},
  };
  for (const Case& c : cases) {
    TLSFixture f;
    store::ServerConfig cfg = FilesConfig(FreePort(), dir.path(), "a");
    cfg.CertPath = (dir.path() / c.crt).string();
    cfg.KeyPath = (dir.path() / c.key).string();
    auto st = f.ws.Start(cfg);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().message().starts_with("could not load the certificate: "))
        << c.name << ": " << st.error().message();
  }
}

TEST(HTTPS, SelfSignedServesAFreshCertificateForThisMachine) {
  TLSFixture f;
  int port = FreePort();
  store::ServerConfig c = store::DefaultServerConfig();
  c.Listen = "127.0.0.1:" + std::to_string(port);
  c.TLSMode = "self-signed";
  ASSERT_TRUE(f.ws.Start(c));
  x509::Certificate first = Served(port, "");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.CommonName(), "Quillmoor");
  EXPECT_EQ(first.Organization(), "Quillmoor");
  std::vector<std::string> dns = first.DNSNames();
  ASSERT_FALSE(dns.empty());
  EXPECT_EQ(dns.front(), "localhost");
  EXPECT_EQ(first.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.7"}));
  EXPECT_TRUE(first.ValidForHost("192.0.2.7"));
  auto life = first.NotAfter() - first.NotBefore();
  EXPECT_GE(life, std::chrono::hours(24 * 365 + 1));
  EXPECT_LE(life, std::chrono::hours(24 * 366 + 1));

  std::string p = std::to_string(port);
  TLSCurlOut ok = TLSCurl({"-k", "https://127.0.0.1:" + p + "/"});
  EXPECT_EQ(ok.text, "{\"tls\":true}\n");
  // Unverified, curl refuses it.
  EXPECT_NE(TLSCurl({"https://127.0.0.1:" + p + "/"}).exit_code, 0);
  EXPECT_EQ(f.ws.URLs().front(), "https://localhost:" + p);

  // Every binding makes its own.
  f.ws.Refresh();
  ASSERT_TRUE(testing::Eventually(
      [&] { return f.sink->Contains("web server reconfigured") && !Served(port, "").empty(); },
      20s));
  x509::Certificate second = Served(port, "");
  EXPECT_NE(second.PEM(), first.PEM());
  EXPECT_TRUE(f.sink->Contains("tls=self-signed"));
  EXPECT_TRUE(f.ws.Shutdown(2s).has_value());
}

TEST(HTTPS, SwitchingFromPlainToSelfSignedAtTheSameAddress) {
  TLSFixture f;
  int port = FreePort();
  store::ServerConfig c = store::DefaultServerConfig();
  c.Listen = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(f.ws.Start(c));
  std::string url = "://127.0.0.1:" + std::to_string(port) + "/";
  // The programs run here (curl) must not keep the listener open in them, or the swap below
  // could not bind the port again.
  EXPECT_EQ(TLSCurl({"http" + url}).text, "{\"tls\":false}\n");
  c.TLSMode = "self-signed";
  ASSERT_TRUE(f.ws.Reconfigure(c, false));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return TLSCurl({"-k", "https" + url}).text == "{\"tls\":true}\n";
      },
      20s))
      << ::testing::PrintToString(f.sink->Lines());
  EXPECT_TRUE(f.sink->Contains("tls=self-signed"));
  EXPECT_TRUE(f.ws.Shutdown(2s).has_value());
}

TEST(SelfSignedSpec, NamesAndLifetime) {
  Time now = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 10h;
  x509::SelfSignedSpec s =
      SelfSignedSpecFor({"192.168.1.5", "shack.example", "fe80::1"}, "myhost", now);
  EXPECT_EQ(s.common_name, "Quillmoor");
  EXPECT_EQ(s.organization, "Quillmoor");
  EXPECT_EQ(s.dns_names, (std::vector<std::string>{"localhost", "myhost", "shack.example"}));
  EXPECT_EQ(s.ip_addresses,
            (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.5", "fe80::1"}));
  EXPECT_EQ(s.not_before, now - 1h);
  // A year after 29 February is the last day of the next February.
  EXPECT_EQ(s.not_after, std::chrono::sys_days{std::chrono::year{2025} / 2 / 28} + 10h);
  // No host name: only localhost.
  EXPECT_EQ(SelfSignedSpecFor({}, "", now).dns_names, std::vector<std::string>{"localhost"});
}

TEST(CertFolder, HostNamesOfTheCertificatesInIt) {
  testing::TempDir dir;
  MakePair(dir.path(), "w1aw", "w1aw", {"*.w1aw.example", "w1aw.example"});
  MakePair(dir.path(), "shack", "shack", {"shack.example"}, /*with_key=*/false);
  WriteFileText(dir.path() / "broken.crt", "not a certificate");
  // Only ".crt" files count.
  MakePair(dir.path(), "other", "other", {"other.example"});
  fs::rename(dir.path() / "other.crt", dir.path() / "other.pem");
  fs::create_directory(dir.path() / "folder.crt");
  EXPECT_EQ(CertHostnames(dir.path().string()),
            (std::vector<std::string>{"shack.example", ".w1aw.example", "w1aw.example"}));
  EXPECT_TRUE(CertHostnames((dir.path() / "missing").string()).empty());
}

TEST(CertFolder, WhereItIs) {
  auto env = testing::FakeEnv({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/op"}});
  EXPECT_EQ(CertDir("/data/station/q.db", env), "/data/station/certs");
  EXPECT_EQ(CertDir("q.db", env), "certs");
  EXPECT_EQ(CertDir("", env), "/cfg/quillmoor/certs");
  EXPECT_EQ(CertDir("", testing::FakeEnv({{"HOME", "/home/op"}})),
            "/home/op/.config/quillmoor/certs");
  EXPECT_EQ(CertDir("", testing::FakeEnv({})), "certs");
}

}  // namespace
}  // namespace qm::daemon
