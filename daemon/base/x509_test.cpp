#include "base/x509.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace qm::x509 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Valid from an hour before `at` to a day after it.
Certificate MakeCert(const PrivateKey& key, std::vector<std::string> dns,
                     std::vector<std::string> ips = {}, Time at = Now()) {
  SelfSignedSpec spec;
  spec.common_name = dns.empty() ? "test" : dns.front();
  spec.organization = "Quillmoor";
  spec.dns_names = std::move(dns);
  spec.ip_addresses = std::move(ips);
  spec.not_before = at - 1h;
  spec.not_after = at + 24h;
  auto cert = SelfSign(key, spec);
  EXPECT_TRUE(cert.has_value()) << cert.error().message();
  return cert ? *cert : Certificate();
}

TEST(X509SelfSigned, OpenSSLAgreesWithTheNamesAndUsages) {
  testing::TempDir dir;
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  Certificate cert = MakeCert(*key, {"localhost", "shack.example.org"}, {"127.0.0.1", "::1"});
  ASSERT_FALSE(cert.empty());
  fs::path pem = dir.path() / "c.pem";
  WriteFile(pem, cert.PEM());

  struct Case {
    std::vector<std::string> args;
    bool match;
  } cases[] = {
      {{"-checkhost", "localhost"}, true},
      {{"-checkhost", "shack.example.org"}, true},
      {{"-checkhost", "other.example.org"}, false},
      {{"-checkip", "127.0.0.1"}, true},
      {{"-checkip", "::1"}, true},
      {{"-checkip", "10.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"x509", "-noout", "-in", pem.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = process::Run("openssl", args, {.timeout = 20s});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out.find("does NOT match") == std::string::npos, c.match)
        << c.args[1] << ": " << out->out;
  }
  auto text =
      process::Run("openssl", {"x509", "-noout", "-text", "-in", pem.string()}, {.timeout = 20s});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->out.find("CA:FALSE"), std::string::npos) << text->out;
  EXPECT_NE(text->out.find("Digital Signature, Key Encipherment"), std::string::npos);
  EXPECT_NE(text->out.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text->out.find("ASN1 OID: prime256v1"), std::string::npos);
  // Signed by itself: OpenSSL verifies it against itself as the only trusted certificate.
  auto verify =
      process::Run("openssl", {"verify", "-CAfile", pem.string(), pem.string()}, {.timeout = 20s});
  ASSERT_TRUE(verify.has_value());
  EXPECT_EQ(verify->exit_code, 0) << verify->out << verify->err;
}

TEST(X509SelfSigned, ReadsBackWhatWasWritten) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  // One instant for both sides: a second can pass between making and reading back.
  Time at = Now();
  Certificate cert = MakeCert(*key, {"a.example", "*.b.example"}, {"192.168.1.5"}, at);
  auto again = Certificate::ParseFirstPEM(cert.PEM());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->DNSNames(), (std::vector<std::string>{"a.example", "*.b.example"}));
  EXPECT_EQ(again->IPAddresses(), (std::vector<std::string>{"192.168.1.5"}));
  EXPECT_EQ(again->CommonName(), "a.example");
  EXPECT_EQ(again->Organization(), "Quillmoor");
  EXPECT_EQ(again->NotBefore(), at - 1h);
  EXPECT_EQ(again->NotAfter(), at + 24h);
}

TEST(X509HostMatching, WildcardsCoverOneLabel) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  Certificate cert = MakeCert(*key, {"*.w1aw.example", "shack.example"}, {"10.1.2.3"});
  struct Case {
    std::string_view host;
    bool ok;
  } cases[] = {
      {"x.w1aw.example", true},      {"w1aw.example", false},
      {"a.b.w1aw.example", false},   {"shack.example", true},
      {"SHACK.example", true},       {"10.1.2.3", true},
      {"10.1.2.4", false},           {"", false},
      {"shack.example.evil", false}, {"xw1aw.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cert.ValidForHost(c.host), c.ok) << c.host;
}

TEST(X509Parsing, FirstBlockMustBeACertificate) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto sec1 = key->SEC1PEM();
  ASSERT_TRUE(sec1.has_value());
  EXPECT_TRUE(sec1->starts_with("-----BEGIN EC PRIVATE KEY-----")) << *sec1;
  Certificate cert = MakeCert(*key, {"a.example"});

  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" when it parses
  } cases[] = {
      {"empty", "", "no certificate"},
      {"not PEM", "hello", "no certificate"},
      {"key first", *sec1 + cert.PEM(), "no certificate"},
      {"certificate", cert.PEM() + *sec1, ""},
      {"damaged body", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    auto got = Certificate::ParseFirstPEM(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error))
          << c.name << ": " << got.error().message();
    }
  }
}

TEST(X509KeyPairs, TheKeyMustBelongToTheLeaf) {
  auto key = PrivateKey::GenerateP256();
  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value() && other.has_value());
  Certificate leaf = MakeCert(*key, {"a.example"});
  Certificate second = MakeCert(*other, {"b.example"});
  auto good = KeyPairFromPEM(leaf.PEM() + second.PEM(), *key->SEC1PEM());
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->chain.size(), 2u);
  EXPECT_EQ(good->Leaf().CommonName(), "a.example");
  auto bad = KeyPairFromPEM(leaf.PEM(), *other->SEC1PEM());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("does not match"), std::string::npos);
  EXPECT_FALSE(KeyPairFromPEM(leaf.PEM(), "").has_value());
  EXPECT_FALSE(LoadKeyPair("/nonexistent/a.crt", "/nonexistent/a.key").has_value());
}

TEST(X509Requests, OpenSSLVerifiesTheRequestAndItsNames) {
  testing::TempDir dir;
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto csr = CertificateRequestPEM(*key, "w1aw.example", {"*.w1aw.example", "w1aw.example"});
  ASSERT_TRUE(csr.has_value()) << csr.error().message();
  EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  fs::path p = dir.path() / "r.csr";
  WriteFile(p, *csr);
  auto out = process::Run("openssl", {"req", "-in", p.string(), "-noout", "-verify", "-text"},
                          {.timeout = 20s});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0) << out->err;
  std::string all = out->out + out->err;
  EXPECT_NE(all.find("verify OK"), std::string::npos) << all;
  EXPECT_NE(all.find("CN = w1aw.example"), std::string::npos) << all;
  EXPECT_NE(all.find("DNS:*.w1aw.example, DNS:w1aw.example"), std::string::npos) << all;
}

}  // namespace
}  // namespace qm::x509

namespace qm {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Std, RoundTripsAndRefusesWhatIsNotBase64) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(Bytes(c.in)), c.want);
    auto back = DecodeBase64Std(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, Bytes(c.in));
  }
  EXPECT_EQ(Base64Std(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "-_8=", "Zm9v\nYg=="}) {
    EXPECT_FALSE(DecodeBase64Std(bad).has_value()) << bad;
  }
}

TEST(Base32Std, TheStandardVectors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {{"", ""},
               {"f", "MY======"},
               {"fo", "MZXQ===="},
               {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="},
               {"fooba", "MZXW6YTB"},
               {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) EXPECT_EQ(Base32Std(Bytes(c.in)), c.want) << c.in;
}

TEST(Ed25519, TheFirstKnownAnswer) {
  // The first test vector of the Ed25519 definition: its seed, public key and the signature of
  // the empty message.
  auto seed_bytes = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed25519::Seed seed{};
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  auto pub = ed25519::PublicFromSeed(seed);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(std::vector<uint8_t>(pub->begin(), pub->end()),
            Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto sig = ed25519::Sign(seed, std::string_view());
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(std::vector<uint8_t>(sig->begin(), sig->end()),
            Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(Sha256, KnownAnswer) {
  Sha256Digest d = Sha256(Bytes("abc"));
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()),
            Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
}  // namespace qm
