#include "base/json.h"

namespace qm::json {
namespace {

template <typename J>
Result<J> ParseAs(std::string_view text) {
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("json: invalid JSON");
  return j;
}

template <typename J>
std::string DumpAs(const J& j, int indent) noexcept {
  try {
    return j.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (...) {
    // Only allocation can still fail here; an empty document is the safest answer.
    return "null";
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string Dump(const Json& j, int indent) noexcept { return DumpAs(j, indent); }
std::string Dump(const OrderedJson& j, int indent) noexcept { return DumpAs(j, indent); }

}  // namespace qm::json
