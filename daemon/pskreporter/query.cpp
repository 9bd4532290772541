/*
 * Turns the query service's XML answer into Heard records and fetches that answer over HTTP.
 * FetchReports builds the query URL and makes one GET with a timeout, a size cap and no redirects.
 * It then hands a 200 body to ParseReports. ParseReports reads each receptionReport child of the
 * root element and converts the numeric attributes through Number. The first bad number fails the
 * whole parse, so a partial list is never returned.
 */
#include "pskreporter/query.h"

#include <charconv>
#include <pugixml.hpp>

#include "base/http_client.h"
#include "base/text.h"

namespace qm::pskreporter {

namespace {

// An absent or empty number counts as 0; anything else must read whole.
template <typename T>
Result<T> Number(const pugi::xml_node& n, const char* name) {
  std::string_view v = n.attribute(name).value();
  // So frequency="" and a missing sNR both give 0 rather than an error.
  if (v.empty()) return T{0};
  T out{};
  // from_chars accepts no sign for unsigned types and no spaces or units, so "-5" and "14 MHz"
  // fail for frequency. The end-pointer check rejects trailing text such as "5x".
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return Fail(fmt::format("pskreporter: attribute {} {}: not a number", name, text::Quote(v)));
  }
  return out;
}

}  // namespace

Result<std::vector<Heard>> ParseReports(std::string_view xml) {
  pugi::xml_document doc;
  // pugixml knows no DTDs: it never loads an external entity and expands only the predefined
  // ones, so an answer cannot make this process read a file or reach another host.
  pugi::xml_parse_result pr = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!pr) return Fail(fmt::format("pskreporter: {} at offset {}", pr.description(), pr.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return Fail("pskreporter: no root element");
  std::vector<Heard> out;
  // children(name) visits only direct children of the root. Nested reports are skipped, and other
  // elements such as activeReceiver are ignored.
  for (pugi::xml_node n : root.children("receptionReport")) {
    Heard h;
    h.Receiver = n.attribute("receiverCallsign").value();
    // Keeps the first four characters, so JO22ab becomes JO22 and a shorter locator such as "JO"
    // stays whole.
    h.Grid = std::string(n.attribute("receiverLocator").value()).substr(0, 4);
    auto freq = Number<uint64_t>(n, "frequency");
    if (!freq) return std::unexpected(freq.error());
    h.FreqHz = *freq;
    h.Mode = n.attribute("mode").value();
    auto snr = Number<int>(n, "sNR");
    if (!snr) return std::unexpected(snr.error());
    h.SNR = *snr;
    auto at = Number<int64_t>(n, "flowStartSeconds");
    if (!at) return std::unexpected(at.error());
    // The value is read as seconds since the epoch; an absent attribute gives Time{}.
    h.At = Time{std::chrono::seconds(*at)};
    out.push_back(std::move(h));
  }
  // With R0, R1 and R2 in document order, the result starts with R2.
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<Heard>> FetchReports(std::stop_token stop, std::string_view call,
                                        const QueryOptions& opts) {
  http::Options ho;
  // A zero or negative Timeout in opts falls back to kQueryLimit.
  ho.timeout = opts.Timeout > Duration::zero() ? opts.Timeout : kQueryLimit;
  ho.max_body = kMaxAnswer;
  // A redirect therefore comes back with its own status and fails the 200 check below.
  ho.follow_redirects = false;
  const http::Client client(ho);
  const std::string base = opts.Base.empty() ? std::string(kQueryBase) : opts.Base;
  // -900 asks for the last 900 seconds. EncodeQuery escapes the call, so W1AW/P is sent as
  // W1AW%2FP.
  const std::string url = base + "/query?" +
                          text::EncodeQuery({{"flowStartSeconds", "-900"},
                                             {"rronly", "true"},
                                             {"senderCallsign", std::string(call)}});
  auto resp = client.Get(url, std::move(stop));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return Fail(fmt::format("pskreporter: query returned {}", resp->StatusLine()));
  }
  return ParseReports(resp->body);
}

}  // namespace qm::pskreporter
