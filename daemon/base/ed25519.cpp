#include "base/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace qm::ed25519 {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<KeyPtr> FromSeed(const Seed& seed) {
  KeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           &EVP_PKEY_free);
  if (!k) {
    ERR_clear_error();
    return Fail("ed25519: the seed does not make a key");
  }
  return k;
}

}  // namespace

Result<Seed> RandomSeed() {
  Seed s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    ERR_clear_error();
    return Fail("ed25519: the random source failed");
  }
  return s;
}

Result<PublicKey> PublicFromSeed(const Seed& seed) {
  QM_ASSIGN_OR_RETURN(KeyPtr k, FromSeed(seed));
  PublicKey pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    return Fail("ed25519: no public key");
  }
  return pub;
}

Result<Signature> Sign(const Seed& seed, std::span<const uint8_t> message) {
  QM_ASSIGN_OR_RETURN(KeyPtr k, FromSeed(seed));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Signature sig{};
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    ERR_clear_error();
    return Fail("ed25519: signing failed");
  }
  return sig;
}

Result<Signature> Sign(const Seed& seed, std::string_view message) {
  return Sign(seed, {reinterpret_cast<const uint8_t*>(message.data()), message.size()});
}

}  // namespace qm::ed25519

namespace qm {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

}  // namespace qm
