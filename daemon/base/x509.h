// X.509 certificates and their keys: reading PEM chains and keys, ECDSA P-256 key generation,
// self-signed certificates, certificate requests and host-name matching. A thin layer over
// OpenSSL that keeps its types out of every other header (they appear only as the opaque
// structs below, for the listener that hands them to the TLS library).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

// OpenSSL's own struct names for EVP_PKEY and X509.
struct evp_pkey_st;
struct x509_st;

namespace qm::x509 {

// A private key (ECDSA P-256 when generated here; any kind OpenSSL reads when loaded).
class PrivateKey {
 public:
  PrivateKey() = default;

  // A new ECDSA P-256 key from the system's random source.
  static Result<PrivateKey> GenerateP256();
  // The first private key in PEM text: SEC 1 ("EC PRIVATE KEY"), PKCS #8 ("PRIVATE KEY") or
  // PKCS #1 ("RSA PRIVATE KEY").
  static Result<PrivateKey> FromPEM(std::string_view pem);

  // The key as a SEC 1 EC private key in PEM ("EC PRIVATE KEY"); an error for other kinds.
  Result<std::string> SEC1PEM() const;

  bool empty() const { return key_ == nullptr; }
  evp_pkey_st* Native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

struct SelfSignedSpec;

class Certificate {
 public:
  Certificate() = default;

  // The first PEM block of `pem`, which must be a certificate: "no certificate" when there is
  // no block or it is of another type; a parse error otherwise.
  static Result<Certificate> ParseFirstPEM(std::string_view pem);
  // Every certificate block of a PEM chain, in order; an error when there is none or one does
  // not parse.
  static Result<std::vector<Certificate>> ParseChainPEM(std::string_view pem);

  // The subject alternative names of type DNS, in order.
  std::vector<std::string> DNSNames() const;
  // The subject alternative names of type IP address, as text.
  std::vector<std::string> IPAddresses() const;
  // The subject's common name, or "".
  std::string CommonName() const;
  // The subject's organisation, or "".
  std::string Organization() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // Whether the certificate names `host` (a DNS name, wildcards matched one label deep, or an
  // IP address literal).
  bool ValidForHost(std::string_view host) const;
  // The certificate as PEM text.
  std::string PEM() const;

  bool empty() const { return cert_ == nullptr; }
  x509_st* Native() const { return cert_.get(); }

 private:
  explicit Certificate(std::shared_ptr<x509_st> c) : cert_(std::move(c)) {}
  friend Result<Certificate> SelfSign(const PrivateKey&, const SelfSignedSpec&);
  std::shared_ptr<x509_st> cert_;
};

// A certificate chain (leaf first) with the private key of its leaf.
struct KeyPair {
  std::vector<Certificate> chain;
  PrivateKey key;

  const Certificate& Leaf() const { return chain.front(); }
};

// A chain and key from PEM texts; the key must belong to the leaf.
Result<KeyPair> KeyPairFromPEM(std::string_view chain_pem, std::string_view key_pem);
// The same from files.
Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

struct SelfSignedSpec {
  std::string common_name;
  std::string organization;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 literals
  Time not_before;
  Time not_after;
};

// A certificate for `key`, signed by itself: a random 128-bit serial number, key usage digital
// signature and key encipherment, extended key usage server authentication, basic constraints
// present and not a certificate authority.
Result<Certificate> SelfSign(const PrivateKey& key, const SelfSignedSpec& spec);

// A certificate request for `dns_names` with the subject common name `common_name`, signed with
// `key`, as PEM ("CERTIFICATE REQUEST").
Result<std::string> CertificateRequestPEM(const PrivateKey& key, std::string_view common_name,
                                          const std::vector<std::string>& dns_names);

// Whether `s` is an IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view s);

}  // namespace qm::x509
