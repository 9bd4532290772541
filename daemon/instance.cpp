#include "instance.h"

#include <array>
#include <cstdint>

#include "base/base64.h"

namespace qm::daemon {

std::string NewInstanceToken(const auth::RandomSource& random) {
  std::array<uint8_t, 32> raw{};
  if (!random || !random(raw)) return "";
  return Base64URL(raw);
}

}  // namespace qm::daemon
