// Command-line number parsing shared by the benchmark tools.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace qm::bench {

// A whole decimal number filling the entire text; nullopt otherwise (atoi would read "abc" as
// 0 and run a benchmark nobody asked for).
template <typename Int = int>
std::optional<Int> ParseNumber(std::string_view s) {
  Int v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qm::bench
