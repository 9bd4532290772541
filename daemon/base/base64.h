// Binary-to-text encodings: URL-safe base64 for random tokens that travel in cookies, headers
// and query strings; standard base64 and base32 for keys, signatures and names derived from
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// `in` as unpadded URL-safe base64 ("-" and "_" in place of "+" and "/", no "=").
std::string Base64URL(std::span<const uint8_t> in);

// `in` as standard base64 with padding (RFC 4648, "+" and "/").
std::string Base64Std(std::span<const uint8_t> in);
// The bytes of standard padded base64; anything else (bad characters, missing padding, line
// breaks) is an error.
Result<std::vector<uint8_t>> DecodeBase64Std(std::string_view in);

// `in` as base32 with the standard RFC 4648 alphabet (upper case) and padding.
std::string Base32Std(std::span<const uint8_t> in);

}  // namespace qm
