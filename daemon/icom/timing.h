// The protocol's timers, gathered so a test can run them on a fake clock or shorten them.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/clock.h"

namespace qm::icom {

using namespace std::chrono_literals;

// Receive-gap tracker: first request, second request, give up; how many gaps are followed.
inline constexpr Duration rxRequestAfter = 30ms;
inline constexpr Duration rxRetryAfter = 150ms;
inline constexpr Duration rxGiveUpAfter = 500ms;
inline constexpr size_t rxMaxMissing = 32;

// Largest datagram read from the radio.
inline constexpr size_t kReceiveBufferSize = 4096;
// Tracked packets kept for retransmission beyond the newest.
inline constexpr uint16_t kResendWindow = 512;

struct Timings {
  // Receive-gap tracker.
  Duration rxRequestAfter = icom::rxRequestAfter;
  Duration rxRetryAfter = icom::rxRetryAfter;
  Duration rxGiveUpAfter = icom::rxGiveUpAfter;

  // Login and logout.
  Duration capsWait = 3s;        // for a capabilities packet after the token packets
  Duration logoutPause = 500ms;  // between the token logout and the disconnect packets
  Duration closeSettle = 60ms;   // after the disconnect packets, before the sockets close

  // Keepalives.
  Duration idleEvery = 100ms;  // idle packet on a stream quiet for this long
  Duration pingEvery = 500ms;
  Duration renewEvery = 60s;  // token renewal on the control stream

  // CI-V silence: restart the flow, then give up.
  Duration civCheckEvery = 2s;
  Duration civRestartAfter = 2s;
  Duration civGiveUpAfter = 30s;

  // Liveness watch.
  Duration livenessEvery = 1s;
  Duration silentAfter = 8s;
  Duration renewExpiry = 190s;
};

}  // namespace qm::icom
