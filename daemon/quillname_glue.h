// The process host's side of the naming service: enrolment when the operator asks for a name
// (alias from the callsign, address records, certificate, and the web server switched to it),
// and the hourly upkeep that keeps the addresses and the certificate fresh.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "options.h"
#include "quillname/manager.h"
#include "server/server.h"

namespace qm::store {
class Store;
}

namespace qm::daemon {

class WebServer;

// The alias the callsign offers: lower case, cut before a "/" that is not its first
// character, then 2 to 20 letters and digits; "" when there is none.
std::string CallsignAlias(std::string_view call);
// The same from the stored radio configuration ("" when it cannot be read).
std::string StoredCallsignAlias(store::Store* db);

// The machine's addresses worth publishing (see OrderPublishIPs).
std::vector<std::string> LanIPv4s();

struct CertPaths {
  std::string cert;
  std::string key;
};
// "quillname.crt" and "quillname.key" in the certificate folder of the user configuration
// directory, which is made (0755) when missing.
Result<CertPaths> QuillnameCertPaths(const Getenv& getenv = ProcessGetenv);

// What enrolment and upkeep use of the world; replaceable for tests.
struct QuillNameEnv {
  std::string service;  // the service's address; "" for the built-in one
  std::function<std::vector<std::string>()> ips = LanIPv4s;
  std::function<Result<CertPaths>()> cert_paths = [] { return QuillnameCertPaths(); };
  quillname::Options client;
};
// The environment of the running process (QUILLNAME_SERVICE names the service).
QuillNameEnv ProcessQuillNameEnv();

// Enrols: claims the callsign alias once, publishes the addresses, obtains a certificate when
// one is due, writes the pair, and switches the web server to HTTPS from it under the alias
// name (the ID name without an alias). Gives the new settings and the published names.
Result<server::QuillNameResult> EnrollQuillName(store::Store* db, const log::Logger& logger,
                                                WebServer& ws, const QuillNameEnv& env);

// One pass of the upkeep (see MaintainQuillName).
void MaintainQuillNameOnce(store::Store* db, const log::Logger& logger, WebServer& ws,
                           const QuillNameEnv& env);

// Every hour, the first an hour after start, until `stop`: while the web server serves the
// naming-service certificate, publishes the addresses again and renews the certificate when
// due. Failures are logged and tried again an hour later.
void MaintainQuillName(store::Store* db, const log::Logger& logger, WebServer& ws,
                       const QuillNameEnv& env, Clock& clock, std::stop_token stop);

// Writes `data` to `path` through a temporary file renamed into place, with `mode`, so a reader
// never sees half a certificate or a key that is briefly readable by others.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace qm::daemon
