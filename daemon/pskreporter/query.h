// The PSK Reporter client's asking side: which receivers reported the own call in the last
// 15 minutes, from the query service's XML answer.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::pskreporter {

// The query service. Only HTTPS: the answer lands on the operator's screen.
inline constexpr std::string_view kQueryBase = "https://retrieve.pskreporter.info";
inline constexpr Duration kQueryLimit = std::chrono::seconds(30);
inline constexpr size_t kMaxAnswer = size_t{4} << 20;

// One receiver that heard the own signal.
struct Heard {
  std::string Receiver;
  std::string Grid;  // at most 4 characters
  uint64_t FreqHz = 0;
  std::string Mode;
  int SNR = 0;
  Time At{};

  bool operator==(const Heard&) const = default;
};

// Where and how the service is asked; tests aim it at a loopback server.
struct QueryOptions {
  std::string Base;    // scheme and host; empty: kQueryBase
  Duration Timeout{};  // kQueryLimit
};

// Asks for the reports of `call` and returns them newest last in the answer, so first here
// (reverse document order). A status other than 200, a transport failure or unreadable XML is
// an error. Redirects are not followed.
Result<std::vector<Heard>> FetchReports(std::stop_token stop, std::string_view call,
                                        const QueryOptions& opts = {});

// The reports of an answer document, in reverse document order.
Result<std::vector<Heard>> ParseReports(std::string_view xml);

}  // namespace qm::pskreporter
