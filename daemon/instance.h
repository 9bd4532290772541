// One running copy of the daemon per user. A running daemon leaves a note (its listen address
// and a random token) in its configuration folder; a newly started daemon reads the note and
// asks the older one, over its own web API, to make way before it touches the radio. Only a
// process that can read the note (the same user) learns the token that the request needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/clock.h"
#include "base/log.h"
#include "options.h"

namespace qm::daemon {

// 32 random bytes as unpadded URL-safe base64 (43 characters); empty when the random source
// fails, which leaves the takeover closed to everyone.
std::string NewInstanceToken(const auth::RandomSource& random = auth::SystemRandom);

inline constexpr std::string_view kInstanceFileName = "instance.json";

// The note's path: "instance.json" in the application folder; empty when the user has no
// configuration folder.
std::string InstancePath(const Getenv& getenv = ProcessGetenv);

// The note as written: {"listen", "scheme" (left out when empty), "token", "pid", "version"}.
struct InstanceNote {
  std::string Listen;
  std::string Scheme;
  std::string Token;
  int64_t Pid = 0;
  std::string Version;
};

// Writes the note (folder private, file 0600). Nothing is written without a path or a token;
// failures are ignored: the note only helps the next launch.
void WriteInstance(const std::string& path, const InstanceNote& note);

// Removes the note, but only while it still carries `token`: a newer process that has
// already written its own note keeps it. Every failure is silent.
void RemoveInstance(const std::string& path, std::string_view token);

// Where to reach a listen address from this machine: a wildcard or empty host becomes
// 127.0.0.1, an IPv6 host is bracketed. Empty for a text without a port.
std::string ShutdownAddr(std::string_view listen);

// The handshake's time limits; tests shorten them.
struct TakeoverTimings {
  Duration Request = std::chrono::seconds(3);   // each try of the handshake
  Duration PortWait = std::chrono::seconds(5);  // for the older one to let go of its port
  Duration Dial = std::chrono::milliseconds(200);
  Duration Pause = std::chrono::milliseconds(200);
};

// Reads the note at `path` and, when an older instance answers at its address, asks it to
// exit and waits (bounded) for its port to close. Never fails start-up. True when the older
// instance agreed to make way.
bool TakeOverInstance(const std::string& path, const log::Logger& logger,
                      const TakeoverTimings& timings = {});

}  // namespace qm::daemon
