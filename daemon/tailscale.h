// The Tailscale command-line client, an outside program the operator may have installed: its
// status (whether this machine has a Tailscale name) and the certificates it issues for that
// name. Every failure ends in a sentence for the operator.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "store/server_config.h"

namespace qm::store {
class Store;
}

namespace qm::daemon {

struct TailscaleStatus {
  bool Installed = false;
  bool Running = false;
  std::string DNSName;  // the machine's name on the tailnet, without a trailing dot
  std::string Detail;   // what the operator should do; empty when all is well

  bool operator==(const TailscaleStatus&) const = default;
};

// JSON "installed", "running", "dnsName", "detail".
void to_json(json::Json& j, const TailscaleStatus& s);

// Where the client is looked for after the search path: the macOS application and the usual
// package locations.
extern const std::vector<std::string> kTailscaleLocations;

// The client's path: "tailscale" on the search path (`look`), else the first of `locations`
// that exists and is not a folder; "" when there is none.
std::string TailscaleBinary(
    const std::function<Result<std::string>(const std::string&)>& look = nullptr,
    const std::vector<std::string>& locations = kTailscaleLocations);

// The status read from the client at `binary` ("" when not installed), within 8 s.
TailscaleStatus TailscaleStatusOf(const std::string& binary, std::stop_token stop = {});
// The same from the client that TailscaleBinary finds.
TailscaleStatus ReadTailscaleStatus(std::stop_token stop = {});

struct CertFiles {
  std::string cert;
  std::string key;
};

// Whether `name` can stand as a certificate's file name: a host name of letters, digits and
// hyphens in dot-separated labels, nothing that could lead out of the folder.
bool UsableTailscaleName(std::string_view name);

// Has the client at `binary` issue a certificate for `name` into `folder` (created 0700) as
// "<name>.crt" and "<name>.key", within 90 s. An error's text is meant for the operator.
Result<CertFiles> TailscaleCert(const std::string& binary, const std::string& folder,
                                const std::string& name, std::stop_token stop = {});

// The sentence shown when issuing failed, from the client's output and the failure.
std::string TailscaleCertHint(std::string_view output, const Error& err);

class WebServer;

// Has Tailscale issue a certificate for this machine's name into `cert_dir` and switches the
// web server to it: HTTPS from those files, the Tailscale name as host name, the listen address
// and rigctld port kept. The new settings are saved before they are applied. When Tailscale is
// not running, its status sentence is the error.
Result<store::ServerConfig> IssueTailscaleCert(WebServer& ws, store::Store* db,
                                               const std::string& cert_dir,
                                               const std::string& binary,
                                               std::stop_token stop = {});

}  // namespace qm::daemon
