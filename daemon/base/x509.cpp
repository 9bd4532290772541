#include "base/x509.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::x509 {

namespace {

// The newest OpenSSL error as text (the queue is cleared), or `fallback`.
std::string SSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  } else {
    out = std::string(fallback);
  }
  ERR_clear_error();
  return out;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemIn(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), &BIO_free);
}

BioPtr MemOut() { return BioPtr(BIO_new(BIO_s_mem()), &BIO_free); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::shared_ptr<evp_pkey_st> OwnKey(EVP_PKEY* k) { return {k, &EVP_PKEY_free}; }
std::shared_ptr<x509_st> OwnCert(X509* c) { return {c, &X509_free}; }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, ErrnoText(errno)));
  return ss.str();
}

Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return Time(std::chrono::seconds(timegm(&tm)));
}

std::string NameEntry(X509_NAME* name, int nid) {
  if (name == nullptr) return "";
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The subject alternative names of `dns` and `ips`.
Result<GENERAL_NAMES*> AltNames(const std::vector<std::string>& dns,
                                const std::vector<std::string>& ips) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  auto fail = [&](std::string why) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    return Fail(std::move(why));
  };
  for (const std::string& d : dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, g);
  }
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    if (a == nullptr) return fail(fmt::format("x509: {} is not an IP address", ip));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(names, g);
  }
  return names;
}

// Calls `each` with every subject-alternative name of `type` (GEN_DNS, GEN_IPADD) in `cert`, in
// the certificate's order; nothing without a certificate or the extension.
template <typename F>
void ForEachAltName(X509* cert, int type, F each) {
  if (cert == nullptr) return;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == type) each(*g);
  }
  GENERAL_NAMES_free(names);
}

}  // namespace

bool IsIPLiteral(std::string_view s) {
  std::string z(s);
  if (z.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

Result<PrivateKey> PrivateKey::GenerateP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Fail("x509: generating a P-256 key: " + SSLError("failed"));
  PrivateKey out;
  out.key_ = OwnKey(k);
  return out;
}

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  BioPtr in = MemIn(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) return Fail("x509: no private key: " + SSLError("not PEM"));
  PrivateKey out;
  out.key_ = OwnKey(k);
  return out;
}

Result<std::string> PrivateKey::SEC1PEM() const {
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC) {
    return Fail("x509: not an EC private key");
  }
  BioPtr out = MemOut();
  // The traditional form of an EC key is its SEC 1 structure.
  if (PEM_write_bio_PrivateKey_traditional(out.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail("x509: encoding the key: " + SSLError("failed"));
  }
  return BioText(out.get());
}

Result<Certificate> Certificate::ParseFirstPEM(std::string_view pem) {
  BioPtr in = MemIn(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Fail("no certificate");
  }
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(void*)> owned(data, [](void* p) { OPENSSL_free(p); });
  if (type != "CERTIFICATE") return Fail("no certificate");
  const unsigned char* p = data;
  X509* c = d2i_X509(nullptr, &p, len);
  if (c == nullptr) return Fail("x509: malformed certificate: " + SSLError("unreadable"));
  return Certificate(OwnCert(c));
}

Result<std::vector<Certificate>> Certificate::ParseChainPEM(std::string_view pem) {
  BioPtr in = MemIn(pem);
  std::vector<Certificate> out;
  for (;;) {
    X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    out.push_back(Certificate(OwnCert(c)));
  }
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (out.empty()) return Fail("x509: no certificate in the PEM text");
  // Running out of blocks is the normal end; anything else is a damaged block.
  if (e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
    return Fail("x509: a certificate of the chain does not parse");
  }
  return out;
}

std::vector<std::string> Certificate::DNSNames() const {
  std::vector<std::string> out;
  ForEachAltName(cert_.get(), GEN_DNS, [&](const GENERAL_NAME& g) {
    const ASN1_IA5STRING* s = g.d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  });
  return out;
}

std::vector<std::string> Certificate::IPAddresses() const {
  std::vector<std::string> out;
  ForEachAltName(cert_.get(), GEN_IPADD, [&](const GENERAL_NAME& g) {
    const ASN1_OCTET_STRING* s = g.d.iPAddress;
    char buf[INET6_ADDRSTRLEN] = {};
    const int len = ASN1_STRING_length(s);
    const unsigned char* d = ASN1_STRING_get0_data(s);
    if (len == 4) {
      inet_ntop(AF_INET, d, buf, sizeof buf);
    } else if (len == 16) {
      inet_ntop(AF_INET6, d, buf, sizeof buf);
    } else {
      return;  // neither IPv4 nor IPv6: not an address we can show
    }
    out.emplace_back(buf);
  });
  return out;
}

std::string Certificate::CommonName() const {
  return cert_ ? NameEntry(X509_get_subject_name(cert_.get()), NID_commonName) : "";
}

std::string Certificate::Organization() const {
  return cert_ ? NameEntry(X509_get_subject_name(cert_.get()), NID_organizationName) : "";
}

Time Certificate::NotBefore() const {
  return cert_ ? FromASN1(X509_get0_notBefore(cert_.get())) : Time{};
}

Time Certificate::NotAfter() const {
  return cert_ ? FromASN1(X509_get0_notAfter(cert_.get())) : Time{};
}

bool Certificate::ValidForHost(std::string_view host) const {
  if (!cert_ || host.empty()) return false;
  std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  if (IsIPLiteral(h)) return X509_check_ip_asc(cert_.get(), h.c_str(), 0) == 1;
  // A wildcard stands for exactly one whole label.
  return X509_check_host(cert_.get(), h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

std::string Certificate::PEM() const {
  if (!cert_) return "";
  BioPtr out = MemOut();
  PEM_write_bio_X509(out.get(), cert_.get());
  return BioText(out.get());
}

Result<KeyPair> KeyPairFromPEM(std::string_view chain_pem, std::string_view key_pem) {
  KeyPair kp;
  QM_ASSIGN_OR_RETURN(kp.chain, Certificate::ParseChainPEM(chain_pem));
  QM_ASSIGN_OR_RETURN(kp.key, PrivateKey::FromPEM(key_pem));
  if (X509_check_private_key(kp.chain.front().Native(), kp.key.Native()) != 1) {
    ERR_clear_error();
    return Fail("x509: private key does not match public key");
  }
  return kp;
}

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  QM_ASSIGN_OR_RETURN(std::string chain, ReadFile(cert_path));
  QM_ASSIGN_OR_RETURN(std::string key, ReadFile(key_path));
  return KeyPairFromPEM(chain, key);
}

Result<Certificate> SelfSign(const PrivateKey& key, const SelfSignedSpec& spec) {
  if (key.empty()) return Fail("x509: no key to sign with");
  std::shared_ptr<x509_st> cert = OwnCert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);  // v3

  // A random serial below 2^128.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return Fail("x509: drawing a serial number: " + SSLError("random source failed"));
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 &BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c)) == nullptr) {
    return Fail("x509: setting the serial number: " + SSLError("failed"));
  }

  auto secs = [](Time t) {
    return static_cast<time_t>(
        std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  };
  if (ASN1_TIME_set(X509_getm_notBefore(c), secs(spec.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(c), secs(spec.not_after)) == nullptr) {
    return Fail("x509: setting the validity: " + SSLError("failed"));
  }
  X509_NAME* name = X509_get_subject_name(c);
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
  }
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organization.c_str()),
                               -1, -1, 0);
  }
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, key.Native());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return Fail("x509: building an extension: " + SSLError("failed"));
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!spec.dns_names.empty() || !spec.ip_addresses.empty()) {
    QM_ASSIGN_OR_RETURN(GENERAL_NAMES * names, AltNames(spec.dns_names, spec.ip_addresses));
    int ok = X509_add1_ext_i2d(c, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (ok != 1) return Fail("x509: adding the names: " + SSLError("failed"));
  }
  if (X509_sign(c, key.Native(), EVP_sha256()) <= 0) {
    return Fail("x509: signing: " + SSLError("failed"));
  }
  return Certificate(cert);
}

Result<std::string> CertificateRequestPEM(const PrivateKey& key, std::string_view common_name,
                                          const std::vector<std::string>& dns_names) {
  if (key.empty()) return Fail("x509: no key to sign with");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::string cn(common_name);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), key.Native());
  if (!dns_names.empty()) {
    QM_ASSIGN_OR_RETURN(GENERAL_NAMES * names, AltNames(dns_names, {}));
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    if (ext == nullptr) {
      sk_X509_EXTENSION_free(exts);
      return Fail("x509: encoding the names: " + SSLError("failed"));
    }
    sk_X509_EXTENSION_push(exts, ext);
    int ok = X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (ok != 1) return Fail("x509: adding the names: " + SSLError("failed"));
  }
  if (X509_REQ_sign(req.get(), key.Native(), EVP_sha256()) <= 0) {
    return Fail("x509: signing the request: " + SSLError("failed"));
  }
  BioPtr out = MemOut();
  if (PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return Fail("x509: encoding the request: " + SSLError("failed"));
  }
  return BioText(out.get());
}

}  // namespace qm::x509
