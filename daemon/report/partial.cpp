#include "report/partial.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "icom/login.h"

namespace qm::report {

json::OrderedJson Partial(const store::RadioConfig& rc, std::string_view linkError,
                          const PartialOptions& opts) {
  Clock& clock = opts.Clock != nullptr ? *opts.Clock : SystemClock();
  json::OrderedJson j = json::OrderedJson::object();
  j["generatedAt"] = json::TimeValue(clock.Now());
  j["partial"] = true;
  j["whatFailed"] = "the full session did not form";
  j["linkError"] = linkError;
  if (rc.Transport != "lan" || rc.LANHost.empty()) {
    j["note"] = "no network radio is configured, so there was no handshake to record";
    return j;
  }
  auto login = icom::Login(rc.LANHost, rc.LANUser, rc.LANPass, icom::kClientName, opts.LoginTimeout,
                           opts.Env);
  if (!login) {
    j["loginError"] = login.error().message();
    return j;
  }
  j["connectionType"] = login->ConnectionType;
  json::OrderedJson radios = json::OrderedJson::array();
  for (const icom::RadioCap& c : login->Radios) {
    radios.push_back(json::OrderedJson{{"name", c.Name},
                                       {"civAddr", fmt::format("0x{:02X}", c.CIVAddr)},
                                       {"commonCap", fmt::format("0x{:04X}", c.CommonCap)},
                                       {"usesMAC", c.UsesMAC},
                                       {"rxSampleBits", c.RXSample},
                                       {"txSampleBits", c.TXSample},
                                       {"raw", text::HexSpaced(c.Raw)}});
  }
  j["radios"] = std::move(radios);
  j["whatFailed"] = "login succeeded but the full session did not form";
  return j;
}

}  // namespace qm::report
