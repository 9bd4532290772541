// The naming-service client: the station's Ed25519 identity and the short ID made from it, the
// signed requests to the service (address records, the alias, certificates), the TLS key and
// certificate request, and the rules for when the certificate must be renewed. Everything it
// keeps lives in the settings, so a manager is made afresh for each use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json_fwd.h"
#include "base/x509.h"

namespace qm::quillname {

// The zone the service makes names in, and its address unless QUILLNAME_SERVICE says another.
inline constexpr std::string_view kZone = "st.quillname.net";
inline constexpr std::string_view kDefaultService = "https://api.quillname.net";

inline constexpr std::string_view kIdentityKey = "quillname.identity";
inline constexpr std::string_view kTLSKeyKey = "quillname.tlskey";
inline constexpr std::string_view kAliasKey = "quillname.alias";
inline constexpr std::string_view kChainKey = "quillname.chain";

// What the client needs of the settings.
class Store {
 public:
  virtual ~Store() = default;
  // The stored value, or `fallback` when the key is absent.
  virtual Result<std::string> GetSetting(std::string_view key, std::string_view fallback) = 0;
  virtual Status SetSetting(std::string_view key, std::string_view value) = 0;
};

// Any settings store with the two operations.
template <typename S>
class StoreAdapter final : public Store {
 public:
  explicit StoreAdapter(S& s) : s_(s) {}
  Result<std::string> GetSetting(std::string_view key, std::string_view fallback) override {
    return s_.GetSetting(key, fallback);
  }
  Status SetSetting(std::string_view key, std::string_view value) override {
    return s_.SetSetting(key, value);
  }

 private:
  S& s_;
};

// The 10-character ID of a public key: SHA-256, base32, lower case, the first 10 characters.
std::string ID(const ed25519::PublicKey& pub);

// The leaf certificate of a PEM chain: its first block, which must be a certificate.
Result<x509::Certificate> ParseChain(std::string_view chain);

struct Options {
  // The time put in requests and against which certificates are judged.
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };
  // For each request; the service may take long to issue a certificate.
  Duration timeout = std::chrono::seconds(300);
};

class Manager {
 public:
  // Loads the identity (made and stored the first time; a stored one that is not base64 of 32
  // bytes is "stored identity is damaged", and a settings read that fails is an error, never a
  // reason to make a new identity) and the TLS key when a usable one is stored. An empty
  // `service` means the built-in address.
  static Result<std::unique_ptr<Manager>> New(Store& store, std::string service, Options opts = {});

  const ed25519::PublicKey& PublicKey() const { return pub_; }
  std::string ID() const;
  // "<ID>.<zone>".
  std::string IDName() const;
  // The stored alias ("" when none or unreadable).
  std::string Alias() const;
  // "<alias>.<zone>", or "" without an alias.
  std::string AliasName() const;

  // Claims `alias` (trimmed, lower case) for `ips` and stores it.
  Status ClaimAlias(std::string alias, const std::vector<std::string>& ips);
  // Publishes the addresses; with a stored alias also refreshes it, adding the per-address
  // alias names ahead of the service's hosts. A failed alias refresh costs only those names.
  Result<std::vector<std::string>> PublishIPs(const std::vector<std::string>& ips);
  // A certificate request for the ID name (and the alias name when there is one), signed with
  // the TLS key, which is made and stored the first time.
  Result<std::string> CSRPEM();
  // Asks the service for a certificate and stores the chain it returns.
  Status Renew();
  // The stored chain is missing, unusable or ends within 30 days.
  bool ExpiresSoon() const;
  // ExpiresSoon, or the certificate does not name the stored alias.
  bool NeedsRenewal() const;

  // The stored chain and TLS key, as written to the certificate files.
  Result<std::string> ChainPEM() const;
  Result<std::string> TLSKeyPEM() const;

 private:
  Manager(Store& store, std::string service, Options opts)
      : store_(store), service_(std::move(service)), opts_(std::move(opts)) {}

  struct Body {
    std::vector<std::string> ips = {};
    std::string csr = {};
    std::string alias = {};
  };
  // The signed request: the body's exact bytes are sent and signed.
  Status call(std::string_view path, const Body& body, json::Json* reply) const;
  // The stored chain's leaf, when usable.
  std::optional<x509::Certificate> leaf() const;

  Store& store_;
  std::string service_;
  ed25519::Seed seed_{};
  ed25519::PublicKey pub_{};
  x509::PrivateKey tls_key_;  // empty until stored or made
  Options opts_;
};

}  // namespace qm::quillname
