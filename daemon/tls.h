// The web server's certificates: a pair loaded from files, the reloader that picks among the
// pairs of a certificate folder for each handshake and re-reads files renewed on disk, the
// generator of self-signed certificates, and the certificate folder with the host names found
// in it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/x509.h"
#include "options.h"
#include "server/httpd.h"

namespace qm::daemon {

// A chooser that always presents the pair in these files; "could not load the certificate: ..."
// when they do not make a usable pair.
Result<server::CertChooser> LoadTLS(const std::string& cert_path, const std::string& key_path);

// The names and lifetime of a self-signed certificate made now: DNS names "localhost", `host`
// (when not empty) and every extra name that is not an IP address; IP addresses 127.0.0.1, ::1
// and every extra name that is one; valid from an hour ago until a year from now.
x509::SelfSignedSpec SelfSignedSpecFor(const std::vector<std::string>& extra, std::string host,
                                       Time now);

// A chooser presenting a new self-signed certificate (a new P-256 key) for this machine and the
// extra names (see SelfSignedSpecFor).
Result<server::CertChooser> SelfSignedTLS(const std::vector<std::string>& extra);

// The certificate source of HTTPS from files. Besides the configured (primary) pair, every
// "<name>.crt" with a "<name>.key" beside it in the primary certificate's folder is a
// candidate, so several names can be served side by side; a handshake gets the first pair
// that covers the name the client asked for, else the primary. Files are read again only when
// a certificate file's modification time changes, so a renewal on disk is served from the next
// handshake on without a restart.
class CertReloader {
 public:
  CertReloader(std::string primary_crt, std::string primary_key);

  // The pair to present to a client that asked for `server_name` ("" when it named none);
  // "no serveable certificate" when neither a matching pair nor the primary loads.
  Result<std::shared_ptr<const x509::KeyPair>> GetCertificate(std::string_view server_name);

 private:
  struct Candidate {
    std::string crt;
    std::string key;
  };
  struct Cached {
    std::filesystem::file_time_type mtime;
    std::shared_ptr<const x509::KeyPair> pair;
  };

  // The primary pair, then the folder's other pairs in file-name order.
  std::vector<Candidate> pairs() const;
  // The pair from the cache, or from disk when the certificate file changed; null when it
  // does not load.
  std::shared_ptr<const x509::KeyPair> load(const Candidate& c);

  const std::string primary_crt_;
  const std::string primary_key_;
  // Held across the loading of one pair from disk, so a renewal is read once.
  std::mutex mu_;
  std::map<std::string, Cached> cache_;  // by certificate path; guarded by mu_
};

// The certificate folder: "certs" beside the database given with -db; otherwise "certs" in the
// "quillmoor" folder of the user configuration directory; "certs" (relative) when that
// directory is unknown.
std::string CertDir(const std::string& db_path, const Getenv& getenv = ProcessGetenv);

// The DNS names of the certificates ("*.crt") in `folder`, a wildcard "*.example.org" given as
// ".example.org"; files that do not parse are skipped, an unreadable folder gives none.
std::vector<std::string> CertHostnames(const std::string& folder);

}  // namespace qm::daemon
