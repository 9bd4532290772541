#include "quillname/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/http_test_server.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace qm::quillname {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

// Settings in memory; a read can be made to fail.
class MemoryStore final : public Store {
 public:
  Result<std::string> GetSetting(std::string_view key, std::string_view fallback) override {
    if (fail_reads) return Fail("store: database is locked");
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string(fallback) : it->second;
  }
  Status SetSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return Ok();
  }
  std::map<std::string, std::string> values;
  bool fail_reads = false;
};

// The first known answer of the Ed25519 definition.
constexpr std::string_view kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr int64_t kNow = 1700000000;

Options Fixed() {
  Options o;
  o.now = [] { return Time(std::chrono::seconds(kNow)); };
  o.timeout = 20s;
  return o;
}

void Put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::string RunTool(std::vector<std::string> args) {
  auto out = process::Run(args[0], {args.begin() + 1, args.end()}, {.timeout = 20s});
  EXPECT_TRUE(out.has_value());
  if (!out) return "";
  EXPECT_EQ(out->exit_code, 0) << out->err;
  return out->out;
}

TEST(Identity, AFixedSeedGivesAFixedIDAndSignature) {
  testing::TempDir dir;
  MemoryStore st;
  st.values[std::string(kIdentityKey)] = std::string(kSeedB64);
  std::vector<ServedRequest> seen;
  TestServer svc([](const ServedRequest&) { return Reply{200, {}, R"({"hosts":["h1"]})"}; });
  auto m = Manager::New(st, svc.URL(""), Fixed());
  ASSERT_TRUE(m.has_value()) << m.error().message();

  // The ID as the system's own tools make it: SHA-256 of the public key, base32, lower case.
  Put(dir.path() / "pub",
      std::string_view(reinterpret_cast<const char*>((*m)->PublicKey().data()), 32));
  RunTool({"openssl", "dgst", "-sha256", "-binary", "-out", (dir.path() / "digest").string(),
           (dir.path() / "pub").string()});
  std::string b32 = RunTool({"base32", "-w0", (dir.path() / "digest").string()});
  std::string want;
  for (char c : b32.substr(0, 10)) want += static_cast<char>(std::tolower(c));
  EXPECT_EQ((*m)->ID(), want);
  EXPECT_EQ((*m)->ID().size(), 10u);
  EXPECT_EQ((*m)->ID().find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ((*m)->IDName(), (*m)->ID() + "." + std::string(kZone));

  auto hosts = (*m)->PublishIPs({"192.168.1.5"});
  ASSERT_TRUE(hosts.has_value()) << hosts.error().message();
  ASSERT_EQ(svc.Requests().size(), 1u);
  ServedRequest r = svc.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/records");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"pubKey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","ts":1700000000,"ips":["192.168.1.5"]})");
  std::string sig = r.Header("X-Certsvc-Sig").value_or("");
  EXPECT_EQ(sig.size(), 88u);

  // OpenSSL verifies the signature over the exact body bytes with the public key.
  auto raw_sig = DecodeBase64Std(sig);
  ASSERT_TRUE(raw_sig.has_value());
  Put(dir.path() / "sig", std::string(raw_sig->begin(), raw_sig->end()));
  Put(dir.path() / "body", r.body);
  // The public key as a DER SubjectPublicKeyInfo: the fixed Ed25519 prefix, then the key.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                    std::string(reinterpret_cast<const char*>((*m)->PublicKey().data()), 32);
  Put(dir.path() / "pub.der", der);
  std::string verified =
      RunTool({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
               (dir.path() / "pub.der").string(), "-rawin", "-in", (dir.path() / "body").string(),
               "-sigfile", (dir.path() / "sig").string()});
  EXPECT_NE(verified.find("Signature Verified Successfully"), std::string::npos) << verified;
  // The same seed and body sign the same way every time.
  auto again = Manager::New(st, svc.URL(""), Fixed());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->PublishIPs({"192.168.1.5"}).has_value());
  EXPECT_EQ(svc.Requests()[1].Header("X-Certsvc-Sig"), sig);
}

TEST(Identity, MadeOnceAndNeverReplacedByAccident) {
  MemoryStore st;
  auto first = Manager::New(st, "", Fixed());
  ASSERT_TRUE(first.has_value());
  std::string stored = st.values[std::string(kIdentityKey)];
  EXPECT_EQ(stored.size(), 44u);
  auto second = Manager::New(st, "", Fixed());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->ID(), (*first)->ID());

  for (std::string damaged :
       std::vector<std::string>{"abc", "AAAA", Base64Std(std::vector<uint8_t>(31, 7))}) {
    MemoryStore bad;
    bad.values[std::string(kIdentityKey)] = damaged;
    auto m = Manager::New(bad, "", Fixed());
    ASSERT_FALSE(m.has_value()) << damaged;
    EXPECT_EQ(m.error().message(), "stored identity is damaged");
    EXPECT_EQ(bad.values[std::string(kIdentityKey)], damaged);
  }
  MemoryStore failing;
  failing.fail_reads = true;
  EXPECT_FALSE(Manager::New(failing, "", Fixed()).has_value());
  EXPECT_TRUE(failing.values.empty());
}

TEST(Requests, ServiceErrorsSayWhatTheServiceSaid) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {{403, {}, R"({"error":"signature too old"})"}, "cert service: signature too old"},
      {{500, {}, ""}, "cert service: 500 Internal Server Error"},
      {{503, {}, "<html>busy</html>"}, "cert service: 503 Service Unavailable"},
      {{400, {}, R"({"error":""})"}, "cert service: 400 Bad Request"},
  };
  for (const Case& c : cases) {
    MemoryStore st;
    TestServer svc([&](const ServedRequest&) { return c.reply; });
    auto m = Manager::New(st, svc.URL(""), Fixed());
    ASSERT_TRUE(m.has_value());
    auto got = (*m)->PublishIPs({"10.0.0.1"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Alias, ClaimAndPublishOrder) {
  MemoryStore st;
  bool alias_ok = true;
  TestServer svc([&](const ServedRequest& r) {
    if (r.target == "/v1/records") return Reply{200, {}, R"({"hosts":["abc.zone","w.zone"]})"};
    return alias_ok ? Reply{200, {}, "{}"} : Reply{409, {}, R"({"error":"taken"})"};
  });
  auto m = Manager::New(st, svc.URL(""), Fixed());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->ClaimAlias("  ", {}).error().message(), "no alias to claim");
  ASSERT_TRUE((*m)->ClaimAlias(" W1AW ", {"192.168.1.5"}));
  EXPECT_EQ(st.values[std::string(kAliasKey)], "w1aw");
  EXPECT_EQ((*m)->AliasName(), "w1aw." + std::string(kZone));
  auto claim = json::Parse(svc.Requests().back().body);
  EXPECT_EQ((*claim)["alias"], "w1aw");
  EXPECT_EQ(svc.Requests().back().target, "/v1/alias");

  auto hosts = (*m)->PublishIPs({"192.168.1.5", "100.101.102.103"});
  ASSERT_TRUE(hosts.has_value());
  std::string an = "w1aw." + std::string(kZone);
  EXPECT_EQ(*hosts, (std::vector<std::string>{"192-168-1-5." + an, "100-101-102-103." + an,
                                              "abc.zone", "w.zone"}));
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/v1/records");
  EXPECT_EQ(reqs[2].target, "/v1/alias");

  // A failed alias refresh leaves the service's hosts and no error.
  alias_ok = false;
  auto fallback = (*m)->PublishIPs({"192.168.1.5"});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, (std::vector<std::string>{"abc.zone", "w.zone"}));
}

TEST(Certificates, TheRequestNamesTheIDAndTheAlias) {
  testing::TempDir dir;
  MemoryStore st;
  auto m = Manager::New(st, "", Fixed());
  ASSERT_TRUE(m.has_value());
  auto check = [&](const std::string& pem, const std::string& cn, const std::string& names) {
    Put(dir.path() / "r.csr", pem);
    std::string text = RunTool(
        {"openssl", "req", "-in", (dir.path() / "r.csr").string(), "-noout", "-verify", "-text"});
    EXPECT_NE(text.find("CN = " + cn), std::string::npos) << text;
    EXPECT_NE(text.find(names), std::string::npos) << text;
  };
  auto plain = (*m)->CSRPEM();
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  std::string id = (*m)->IDName();
  check(*plain, id, "DNS:*." + id + ", DNS:" + id);
  std::string key = st.values[std::string(kTLSKeyKey)];
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----")) << key;

  st.values[std::string(kAliasKey)] = "w1aw";
  auto aliased = (*m)->CSRPEM();
  ASSERT_TRUE(aliased.has_value());
  std::string an = (*m)->AliasName();
  check(*aliased, an, "DNS:*." + id + ", DNS:" + id + ", DNS:*." + an + ", DNS:" + an);
  // The key is made once and kept, also by the next manager.
  EXPECT_EQ(st.values[std::string(kTLSKeyKey)], key);
  auto next = Manager::New(st, "", Fixed());
  ASSERT_TRUE((*next)->CSRPEM().has_value());
  EXPECT_EQ(st.values[std::string(kTLSKeyKey)], key);
}

// A chain whose leaf names `names` and ends `left` after the fixed now.
std::string Chain(std::vector<std::string> names, Duration left) {
  auto key = x509::PrivateKey::GenerateP256();
  x509::SelfSignedSpec spec;
  spec.common_name = names.empty() ? "x" : names.front();
  spec.dns_names = std::move(names);
  spec.not_before = Time(std::chrono::seconds(kNow)) - 24h;
  spec.not_after = Time(std::chrono::seconds(kNow)) + left;
  return x509::SelfSign(*key, spec)->PEM();
}

TEST(Certificates, WhenRenewalIsDue) {
  const std::string an = "w1aw." + std::string(kZone);
  struct Case {
    std::string name;
    std::string chain;
    std::string alias;
    bool expires_soon;
    bool needs;
  } cases[] = {
      {"none stored", "", "", true, true},
      {"unusable", "garbage", "", true, true},
      {"29 days left", Chain({"x"}, 29 * 24h), "", true, true},
      {"31 days, no alias", Chain({"x"}, 31 * 24h), "", false, false},
      {"31 days, alias covered", Chain({"*." + an, an}, 31 * 24h), "w1aw", false, false},
      {"31 days, alias not covered", Chain({"x"}, 31 * 24h), "w1aw", false, true},
  };
  for (const Case& c : cases) {
    MemoryStore st;
    st.values[std::string(kChainKey)] = c.chain;
    if (!c.alias.empty()) st.values[std::string(kAliasKey)] = c.alias;
    auto m = Manager::New(st, "", Fixed());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->ExpiresSoon(), c.expires_soon) << c.name;
    EXPECT_EQ((*m)->NeedsRenewal(), c.needs) << c.name;
  }
}

TEST(Certificates, RenewalStoresAUsableChainOnly) {
  MemoryStore st;
  st.values[std::string(kAliasKey)] = "w1aw";
  std::string chain = Chain({"a"}, 90 * 24h);
  std::string answer = json::Dump(json::Json{{"chain", chain}});
  TestServer svc([&](const ServedRequest&) { return Reply{200, {}, answer}; });
  auto m = Manager::New(st, svc.URL(""), Fixed());
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Renew());
  EXPECT_EQ(st.values[std::string(kChainKey)], chain);
  auto sent = json::Parse(svc.Requests().back().body);
  EXPECT_EQ(svc.Requests().back().target, "/v1/cert");
  EXPECT_EQ((*sent)["alias"], "w1aw");
  EXPECT_TRUE((*sent)["csr"].get<std::string>().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  answer = R"({"chain":"not a chain"})";
  auto bad = (*m)->Renew();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the service returned an unusable chain: no certificate");
  EXPECT_EQ(st.values[std::string(kChainKey)], chain);
}

}  // namespace
}  // namespace qm::quillname
