/*
 * Keeps a node's ed25519 identity and TLS key in Store settings and talks to a certificate service
 * with signed JSON posts to publish addresses, claim an alias and get a certificate. New loads the
 * seed or creates and stores one, then loads any stored TLS key. call signs each request with the
 * seed and sends the public key and a timestamp. Renew builds a request through CSRPEM, which
 * creates and stores a P-256 key when none is loaded, and stores the returned chain. ExpiresSoon
 * and NeedsRenewal read that chain back through leaf, and the alias is read from the store on
 * every use.
 */
#include "quillname/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace qm::quillname {

namespace {

using namespace std::chrono_literals;

// Renewal starts once the leaf has less than 30 days left.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

}  // namespace

// SHA-256 of the public key, base32, lowercased and cut to 10 characters, so the same seed always
// gives the same ID.
std::string ID(const ed25519::PublicKey& pub) {
  Sha256Digest d = Sha256(pub);
  return text::ToLower(Base32Std(d)).substr(0, 10);
}

// Only the first PEM certificate, the leaf, is parsed.
Result<x509::Certificate> ParseChain(std::string_view chain) {
  return x509::Certificate::ParseFirstPEM(chain);
}

Result<std::unique_ptr<Manager>> Manager::New(Store& store, std::string service, Options opts) {
  if (service.empty()) service = std::string(kDefaultService);
  std::unique_ptr<Manager> m(new Manager(store, std::move(service), std::move(opts)));
  // A failed read is reported: only a setting that is truly absent makes a new identity.
  QM_ASSIGN_OR_RETURN(std::string stored, store.GetSetting(kIdentityKey, ""));
  if (stored.empty()) {
    QM_ASSIGN_OR_RETURN(m->seed_, ed25519::RandomSeed());
    QM_RETURN_IF_ERROR(store.SetSetting(kIdentityKey, Base64Std(m->seed_)));
  } else {
    auto raw = DecodeBase64Std(stored);
    // A damaged seed fails New rather than being replaced, since a new seed would give a new
    // public key and so a new ID.
    if (!raw || raw->size() != ed25519::kSeedSize) return Fail("stored identity is damaged");
    std::copy(raw->begin(), raw->end(), m->seed_.begin());
  }
  QM_ASSIGN_OR_RETURN(m->pub_, ed25519::PublicFromSeed(m->seed_));
  // A failed read of the TLS key setting is ignored here, unlike the identity read.
  if (auto pem = store.GetSetting(kTLSKeyKey, ""); pem && !pem->empty()) {
    // An unreadable key is replaced at the next certificate request.
    if (auto key = x509::PrivateKey::FromPEM(*pem)) m->tls_key_ = std::move(*key);
  }
  return m;
}

std::string Manager::ID() const { return quillname::ID(pub_); }

std::string Manager::IDName() const { return ID() + "." + std::string(kZone); }

std::string Manager::Alias() const {
  auto a = store_.GetSetting(kAliasKey, "");
  return a ? *a : "";
}

std::string Manager::AliasName() const {
  std::string a = Alias();
  return a.empty() ? "" : a + "." + std::string(kZone);
}

// Empty body fields are left out of the JSON, and ts is the current time in whole seconds from
// opts_.now().
Status Manager::call(std::string_view path, const Body& body, json::Json* reply) const {
  json::OrderedJson j;
  j["pubKey"] = Base64Std(pub_);
  j["ts"] =
      std::chrono::duration_cast<std::chrono::seconds>(opts_.now().time_since_epoch()).count();
  if (!body.ips.empty()) j["ips"] = body.ips;
  if (!body.csr.empty()) j["csr"] = body.csr;
  if (!body.alias.empty()) j["alias"] = body.alias;
  // The signature covers these exact bytes, which are then moved unchanged into the request body.
  std::string bytes = json::Dump(j);
  QM_ASSIGN_OR_RETURN(ed25519::Signature sig, ed25519::Sign(seed_, bytes));

  http::Request req;
  req.method = "POST";
  req.url = service_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"X-Certsvc-Sig", Base64Std(sig)}};
  req.body = std::move(bytes);
  http::Client client(http::Options{.timeout = opts_.timeout});
  QM_ASSIGN_OR_RETURN(http::Response resp, client.Do(req));
  // Any status but 200 fails, with the JSON "error" string when there is one, otherwise the status
  // line.
  if (resp.status != 200) {
    std::string text;
    if (auto e = json::Parse(resp.body); e && e->is_object()) {
      if (!json::Get(*e, "error", text)) text.clear();
    }
    if (text.empty()) text = resp.StatusLine();
    return Fail(fmt::format("cert service: {}", text));
  }
  if (reply == nullptr) return Ok();
  auto parsed = json::Parse(resp.body);
  if (!parsed) return Fail(parsed.error());
  *reply = std::move(*parsed);
  return Ok();
}

Status Manager::ClaimAlias(std::string alias, const std::vector<std::string>& ips) {
  // The alias is stored only after the service accepts it.
  alias = text::ToLower(text::TrimSpace(alias));
  if (alias.empty()) return Fail("no alias to claim");
  QM_RETURN_IF_ERROR(call("/v1/alias", Body{.ips = ips, .alias = alias}, nullptr));
  return store_.SetSetting(kAliasKey, alias);
}

Result<std::vector<std::string>> Manager::PublishIPs(const std::vector<std::string>& ips) {
  json::Json reply;
  QM_RETURN_IF_ERROR(call("/v1/records", Body{.ips = ips}, &reply));
  std::vector<std::string> hosts;
  if (reply.is_object()) QM_RETURN_IF_ERROR(json::Get(reply, "hosts", hosts));
  std::string alias = Alias();
  if (alias.empty()) return hosts;
  // The alias is claimed again on every publish; if that fails, only the service's hosts are
  // returned.
  if (!call("/v1/alias", Body{.ips = ips, .alias = alias}, nullptr)) {
    return hosts;  // the ID names still work; the alias is tried again next time
  }
  std::vector<std::string> out;
  std::string alias_name = AliasName();
  for (std::string ip : ips) {
    std::replace(ip.begin(), ip.end(), '.', '-');
    out.push_back(ip + "." + alias_name);
  }
  out.insert(out.end(), hosts.begin(), hosts.end());
  return out;
}

Result<std::string> Manager::CSRPEM() {
  if (tls_key_.empty()) {
    QM_ASSIGN_OR_RETURN(x509::PrivateKey key, x509::PrivateKey::GenerateP256());
    QM_ASSIGN_OR_RETURN(std::string pem, key.SEC1PEM());
    // The new key is stored before it is used, so a failed save leaves tls_key_ empty and the next
    // call generates a key again.
    QM_RETURN_IF_ERROR(store_.SetSetting(kTLSKeyKey, pem));
    tls_key_ = std::move(key);
  }
  std::string id_name = IDName();
  // Each name is covered bare and as a wildcard; the alias name, when set, also becomes the
  // subject name.
  std::vector<std::string> names = {"*." + id_name, id_name};
  std::string alias_name = AliasName();
  if (!alias_name.empty()) {
    names.push_back("*." + alias_name);
    names.push_back(alias_name);
  }
  return x509::CertificateRequestPEM(tls_key_, alias_name.empty() ? id_name : alias_name, names);
}

Status Manager::Renew() {
  QM_ASSIGN_OR_RETURN(std::string csr, CSRPEM());
  json::Json reply;
  QM_RETURN_IF_ERROR(call("/v1/cert", Body{.csr = csr, .alias = Alias()}, &reply));
  std::string chain;
  if (reply.is_object()) QM_RETURN_IF_ERROR(json::Get(reply, "chain", chain));
  if (auto leaf = ParseChain(chain); !leaf) {
    return Fail(Wrapf(leaf.error(), "the service returned an unusable chain"));
  }
  return store_.SetSetting(kChainKey, chain);
}

std::optional<x509::Certificate> Manager::leaf() const {
  auto chain = store_.GetSetting(kChainKey, "");
  if (!chain || chain->empty()) return std::nullopt;
  auto leaf = ParseChain(*chain);
  if (!leaf) return std::nullopt;
  return *leaf;
}

bool Manager::ExpiresSoon() const {
  auto l = leaf();
  // A missing or unparsable chain counts as expiring.
  return !l || l->NotAfter() - opts_.now() < kRenewBefore;
}

bool Manager::NeedsRenewal() const {
  if (ExpiresSoon()) return true;
  std::string alias_name = AliasName();
  if (alias_name.empty()) return false;
  // Reached only when ExpiresSoon found a leaf; renewal is needed when the bare alias name is not
  // among its DNS names.
  std::vector<std::string> names = leaf()->DNSNames();
  return std::find(names.begin(), names.end(), alias_name) == names.end();
}

// Gives "" when no chain is stored.
Result<std::string> Manager::ChainPEM() const { return store_.GetSetting(kChainKey, ""); }

Result<std::string> Manager::TLSKeyPEM() const { return store_.GetSetting(kTLSKeyKey, ""); }

}  // namespace qm::quillname
