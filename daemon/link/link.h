// The radio connection factory: turns a radio configuration into a live link, tests a
// configuration for the setup page, and sweeps the serial ports for a radio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "icom/dial.h"
#include "sndcard/sndcard.h"
#include "store/config.h"
#include "transport/transport.h"

namespace qm::link {

// Which radio the simulated radio plays: "ic706", or empty for the IC-7300 MK2. Set once by
// the process host before the session first dials.
extern std::string MockDialect;

// For testing: an FT8 message that the simulated radio hears at 1200 Hz in every even slot
// (from :00 and :30 of each minute, half a second in, as a station calling would be heard),
// so the whole receive path can be driven from outside. Empty: none. Set once by the process
// host before the session first dials; a text the FT8 encoder refuses is refused here.
Status SetMockFT8(std::string_view text);

// The time limit handed to the network radio's dial.
inline constexpr Duration DialTimeout = std::chrono::seconds(10);

// The receive-audio rates that radios and sound cards use.
inline constexpr int kMinAudioRate = 8000;
inline constexpr int kMaxAudioRate = 48000;

// Refuses a receive-audio rate that no radio or sound card uses, with a sentence for the
// operator. 0 or less means "not set" (the link's default) and passes.
Status ValidateAudioRate(int hz);

// The verdict of a connection test.
struct Result {
  bool OK = false;
  std::string Transport;  // the link's description, or "serial <port>" for a CAT radio
  std::string Model;      // left out of the JSON when empty
  uint8_t CIVAddr = 0;    // left out when 0
  std::string Error;      // left out when empty
};
void to_json(nlohmann::ordered_json& j, const Result& r);
void to_json(nlohmann::json& j, const Result& r);

using CardOpener = std::function<qm::Result<std::unique_ptr<sndcard::Card>>(
    std::string_view input, std::string_view output)>;

// What opening and testing use; the defaults are the real ones. Tests shorten the waits and
// give an in-memory sound card.
struct Options {
  CardOpener OpenCard = sndcard::Open;
  Duration DiscoverPer = std::chrono::milliseconds(150);
  Duration DiscoverBudget = std::chrono::seconds(2);
  Duration CATTestPer = std::chrono::milliseconds(600);
  // The network radio's clock and protocol timings.
  icom::Env LANEnv;
};

// A dial given up because its caller stopped it.
inline constexpr ErrorId ErrOpenStopped{"link: opening stopped"};

// Opens the link that `cfg` describes. On an error nothing stays open. Raising `stop` cuts
// the opening short (a network radio that had accepted the login is logged out first) and
// gives an error.
qm::Result<std::shared_ptr<transport::Transport>> Open(const store::RadioConfig& cfg,
                                                       std::stop_token stop = {});
qm::Result<std::shared_ptr<transport::Transport>> OpenWith(const store::RadioConfig& cfg,
                                                           const Options& opts,
                                                           std::stop_token stop = {});

// Tries `cfg` once and says in words what happened; everything it opened is closed again.
Result Test(const store::RadioConfig& cfg);
Result TestWith(const store::RadioConfig& cfg, const Options& opts);

// Logs in to a network radio and opens its streams: receive audio at the configured rate,
// transmit audio when both the transmit-audio switch and transmit permission are on.
qm::Result<std::shared_ptr<transport::Transport>> OpenLAN(const store::RadioConfig& cfg,
                                                          const icom::Env& env = {},
                                                          std::stop_token stop = {});

}  // namespace qm::link
