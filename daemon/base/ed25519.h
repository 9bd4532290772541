// Ed25519 signing keys and SHA-256, for an identity that signs its requests to an outside
// service.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qm::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

using Seed = std::array<uint8_t, kSeedSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// A fresh seed from the system's cryptographic random source.
Result<Seed> RandomSeed();

// The public key that belongs to the private key made from `seed`.
Result<PublicKey> PublicFromSeed(const Seed& seed);

// The signature of `message` by the private key made from `seed`.
Result<Signature> Sign(const Seed& seed, std::span<const uint8_t> message);
Result<Signature> Sign(const Seed& seed, std::string_view message);

}  // namespace qm::ed25519

namespace qm {

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::span<const uint8_t> data);

}  // namespace qm
