// One-shot logins: log in, read the radio's capabilities (and stream ports), log out.
#pragma once

#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icom/dial.h"
#include "icom/stream.h"

namespace qm::icom {

// The client name this program gives the radio.
inline constexpr std::string_view kClientName = "quillmoor";

// Logs in on `host`, collects the radio's capabilities and logs out again.
Result<LoginResult> Login(std::string_view host, std::string_view user, std::string_view password,
                          std::string_view clientName, Duration timeout, const Env& env = {});

// As Login, and also asks for the stream ports (without audio) before logging out.
Result<ConnectResult> Connect(std::string_view host, std::string_view user,
                              std::string_view password, std::string_view clientName,
                              Duration timeout, const Env& env = {});

// The stream request for the first radio of a login: the template with the radio's identity
// and name and the user.
StreamConfig StreamRequestFor(const RadioCap& radio, std::string_view user);

}  // namespace qm::icom
