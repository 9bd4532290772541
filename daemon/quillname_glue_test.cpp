#include "quillname_glue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/http_test_server.h"
#include "base/json.h"
#include "base/process.h"
#include "base/x509.h"
#include "store/store.h"
#include "testutil.h"
#include "webserver.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

TEST(CallsignAlias, FromTheStationsCall) {
  struct Case {
    std::string call;
    std::string want;
  } cases[] = {
      {"W1AW/P", "w1aw"},
      {"W1AW", "w1aw"},
      {"vk2/G4ABC", "vk2"},
      {"K", ""},
      {"", ""},
      {"W1-AW", ""},
      {"/W1AW", ""},
      {std::string(21, 'A'), ""},
      {std::string(20, 'A'), std::string(20, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(CallsignAlias(c.call), c.want) << c.call;
}

TEST(WriteFileAtomic, ReplacesWholeFilesWithTheirModes) {
  testing::TempDir dir;
  std::string key = dir.File("k.key");
  ASSERT_TRUE(WriteFileAtomic(key, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(key, "secret", 0600));
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(key + ".tmp"));
  EXPECT_FALSE(WriteFileAtomic(dir.File("missing/k.key"), "x", 0600).has_value());
}

// A station enrolling with a stub service on loopback that signs with the station's own key.
class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(":memory:");
    ASSERT_TRUE(s.has_value());
    db_ = std::move(*s);
    store::RadioConfig rc;
    rc.MyCall = "W1AW/P";
    ASSERT_TRUE(db_->SaveConfig(rc));
    auto key = x509::PrivateKey::GenerateP256();
    ASSERT_TRUE(key.has_value());
    key_ = *key;
    ASSERT_TRUE(db_->SetSetting(quillname::kTLSKeyKey, *key_.SEC1PEM()));
    svc_ = std::make_unique<TestServer>([this](const ServedRequest& r) { return answer(r); });
    env_.service = svc_->URL("");
    env_.ips = [] { return std::vector<std::string>{"127.0.0.1"}; };
    env_.cert_paths = [this] {
      return Result<CertPaths>(CertPaths{dir_.File("quillname.crt"), dir_.File("quillname.key")});
    };
    env_.client.timeout = 20s;
    port_ = testing::FreePort();
    store::ServerConfig c = store::DefaultServerConfig();
    c.Listen = "127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(ws_.Start(c));
  }
  void TearDown() override { EXPECT_TRUE(ws_.Shutdown(2s).has_value()); }

  Reply answer(const ServedRequest& r) {
    if (r.target == "/v1/records") return {200, {}, R"({"hosts":["id.zone"]})"};
    if (r.target == "/v1/alias")
      return claim_ok_ ? Reply{200, {}, "{}"} : Reply{409, {}, R"({"error":"taken"})"};
    x509::SelfSignedSpec spec;
    std::string an = "w1aw." + std::string(quillname::kZone);
    spec.common_name = an;
    spec.dns_names = {"*." + an, an};
    auto now = std::chrono::system_clock::now();
    spec.not_before = now - 1h;
    spec.not_after = now + 90 * 24h;
    return {200, {}, json::Dump(json::Json{{"chain", x509::SelfSign(key_, spec)->PEM()}})};
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : svc_->Requests()) out.push_back(r.target);
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> db_;
  x509::PrivateKey key_;
  std::unique_ptr<TestServer> svc_;
  bool claim_ok_ = true;
  QuillNameEnv env_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{{sink_}, log::Level::kDebug};
  WebServer ws_{logger_, [](const store::ServerConfig&) -> server::HandlerFunc {
                  return [](server::Request&, server::Response& w) {
                    server::WriteJSON(w, 200, json::Json{{"ok", true}});
                  };
                }};
  int port_ = 0;
};

TEST_F(Enrolment, ClaimsPublishesCertifiesAndSwitchesToHTTPS) {
  auto res = EnrollQuillName(db_.get(), logger_, ws_, env_);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  std::string an = "w1aw." + std::string(quillname::kZone);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/v1/alias", "/v1/records", "/v1/alias", "/v1/cert"}));
  EXPECT_EQ(res->hosts, (std::vector<std::string>{"127-0-0-1." + an, "id.zone"}));
  EXPECT_EQ(res->config.TLSMode, "files");
  EXPECT_EQ(res->config.Hostname, an);
  EXPECT_EQ(res->config.CertPath, dir_.File("quillname.crt"));
  EXPECT_EQ(*db_->LoadServerConfig(), res->config);
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("quillname.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.File("quillname.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(sink_->Contains("quillname: enrolled"));
  // The web server now presents the issued certificate, verified by curl for the alias name.
  std::string p = std::to_string(port_);
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto out = process::Run(
            "curl",
            {"-sS", "--max-time", "5", "--cacert", dir_.File("quillname.crt"), "--resolve",
             an + ":" + p + ":127.0.0.1", "https://" + an + ":" + p + "/"},
            {.timeout = 10s});
        return out && out->out == "{\"ok\":true}\n";
      },
      20s));

  // A second enrolment keeps the alias and the certificate: only the records and the alias
  // refresh are asked for, and the unchanged settings are applied again.
  auto again = EnrollQuillName(db_.get(), logger_, ws_, env_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(targets().size(), 6u);
}

TEST_F(Enrolment, AFailedClaimIsOnlyAWarning) {
  claim_ok_ = false;
  auto res = EnrollQuillName(db_.get(), logger_, ws_, env_);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(
      sink_->Contains("quillname: could not claim the callsign; the hash name still works"));
  EXPECT_TRUE(res->config.Hostname.ends_with("." + std::string(quillname::kZone)));
  EXPECT_FALSE(res->config.Hostname.starts_with("w1aw."));
}

TEST_F(Enrolment, WhatStopsIt) {
  EXPECT_EQ(EnrollQuillName(nullptr, logger_, ws_, env_).error().message(), "no settings database");
  QuillNameEnv none = env_;
  none.ips = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(EnrollQuillName(db_.get(), logger_, ws_, none).error().message(),
            "no LAN address to publish");
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(Enrolment, UpkeepWorksOnlyWhileTheNamingCertificateIsServed) {
  MaintainQuillNameOnce(db_.get(), logger_, ws_, env_);
  EXPECT_TRUE(svc_->Requests().empty());
  ASSERT_TRUE(EnrollQuillName(db_.get(), logger_, ws_, env_).has_value());
  size_t before = svc_->Requests().size();
  ASSERT_TRUE(testing::Eventually([&] { return ws_.Config().TLSMode == "files"; }, 20s));
  MaintainQuillNameOnce(db_.get(), logger_, ws_, env_);
  // The certificate is fresh: the addresses are published again, nothing is renewed.
  std::vector<std::string> t = targets();
  EXPECT_EQ(std::vector<std::string>(t.begin() + static_cast<long>(before), t.end()),
            (std::vector<std::string>{"/v1/records", "/v1/alias"}));
}

}  // namespace
}  // namespace qm::daemon
