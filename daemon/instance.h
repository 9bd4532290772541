// The instance token: a random text made once per start. The web API lets a newer launch of
// the daemon ask this one to make way only when it presents this token.
#pragma once

#include <string>

#include "auth/auth.h"

namespace qm::daemon {

// 32 random bytes as unpadded URL-safe base64 (43 characters); empty when the random source
// fails, which leaves the takeover closed to everyone.
std::string NewInstanceToken(const auth::RandomSource& random = auth::SystemRandom);

}  // namespace qm::daemon
