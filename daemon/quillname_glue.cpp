#include "quillname_glue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
#include "logfile.h"
#include "store/store.h"
#include "webserver.h"

namespace qm::daemon {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr Duration kUpkeepEvery = 1h;

// A client over the station store; the adapter lives as long as the manager that uses it.
struct Client {
  std::unique_ptr<quillname::StoreAdapter<store::Store>> adapter;
  std::unique_ptr<quillname::Manager> m;
};

Result<Client> NewClient(store::Store& db, const QuillNameEnv& env) {
  Client c;
  c.adapter = std::make_unique<quillname::StoreAdapter<store::Store>>(db);
  QM_ASSIGN_OR_RETURN(c.m, quillname::Manager::New(*c.adapter, env.service, env.client));
  return c;
}

// Writes the stored chain (0644) and TLS key (0600) to the two files.
Status WritePair(const quillname::Manager& m, const std::string& cert, const std::string& key) {
  QM_ASSIGN_OR_RETURN(std::string chain, m.ChainPEM());
  QM_ASSIGN_OR_RETURN(std::string pem, m.TLSKeyPEM());
  QM_RETURN_IF_ERROR(WriteFileAtomic(cert, chain, 0644));
  return WriteFileAtomic(key, pem, 0600);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  ::fchmod(fd, mode);  // whatever the creation mask
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("write {}: {}", tmp, ErrnoText(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(fmt::format("write {}: {}", tmp, ErrnoText(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {}: {}", path, ErrnoText(e)));
  }
  return Ok();
}

std::string CallsignAlias(std::string_view call) {
  std::string c = text::ToLower(text::TrimSpace(call));
  if (size_t slash = c.find('/'); slash != std::string::npos && slash > 0) c.resize(slash);
  if (c.size() < 2 || c.size() > 20) return "";
  for (char ch : c) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return "";
  }
  return c;
}

std::string StoredCallsignAlias(store::Store* db) {
  if (db == nullptr) return "";
  auto rc = db->LoadConfig();
  if (!rc) return "";
  return CallsignAlias(rc->MyCall);
}

std::vector<std::string> LanIPv4s() { return OrderPublishIPs(LocalIPStrings(), OutboundIP()); }

Result<CertPaths> QuillnameCertPaths(const Getenv& getenv) {
  QM_ASSIGN_OR_RETURN(std::string base, UserConfigDir(getenv));
  fs::path dir = fs::path(base) / std::string(kAppFolderName) / "certs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  return CertPaths{(dir / "quillname.crt").string(), (dir / "quillname.key").string()};
}

QuillNameEnv ProcessQuillNameEnv() {
  QuillNameEnv env;
  env.service = ProcessGetenv("QUILLNAME_SERVICE");
  return env;
}

Result<server::QuillNameResult> EnrollQuillName(store::Store* db, const log::Logger& logger,
                                                WebServer& ws, const QuillNameEnv& env) {
  if (db == nullptr) return Fail("no settings database");
  QM_ASSIGN_OR_RETURN(Client client, NewClient(*db, env));
  quillname::Manager* m = client.m.get();
  std::vector<std::string> ips = env.ips();
  if (ips.empty()) return Fail("no LAN address to publish");
  if (std::string alias = StoredCallsignAlias(db); !alias.empty() && m->Alias().empty()) {
    if (auto st = m->ClaimAlias(alias, ips); !st) {
      logger.Warn("quillname: could not claim the callsign; the hash name still works", "callsign",
                  alias, "err", st.error());
    }
  }
  QM_ASSIGN_OR_RETURN(std::vector<std::string> hosts, m->PublishIPs(ips));
  if (m->NeedsRenewal()) {
    logger.Info("quillname: obtaining certificate", "name", m->IDName(), "alias", m->Alias());
    QM_RETURN_IF_ERROR(m->Renew());
  }
  QM_ASSIGN_OR_RETURN(CertPaths paths, env.cert_paths());
  QM_RETURN_IF_ERROR(WritePair(*m, paths.cert, paths.key));
  store::ServerConfig next = ws.Config();
  next.TLSMode = "files";
  next.CertPath = paths.cert;
  next.KeyPath = paths.key;
  std::string alias_name = m->AliasName();
  next.Hostname = alias_name.empty() ? m->IDName() : alias_name;
  QM_RETURN_IF_ERROR(db->SaveServerConfig(next));
  // One swap only: a change rebinds (and so reads the new files); unchanged settings are
  // re-applied by force for the same reason. Two swaps queued back to back could race for
  // the port and end with the older settings, or nothing, serving.
  if (ws.Config() == next) {
    ws.Refresh();
  } else {
    QM_RETURN_IF_ERROR(ws.Reconfigure(next, /*force=*/false));
  }
  logger.Info("quillname: enrolled", "name", m->IDName(), "hosts", static_cast<int>(hosts.size()));
  return server::QuillNameResult{next, hosts};
}

void MaintainQuillNameOnce(store::Store* db, const log::Logger& logger, WebServer& ws,
                           const QuillNameEnv& env) {
  auto paths = env.cert_paths();
  if (!paths || db == nullptr) return;
  store::ServerConfig cur = ws.Config();
  if (cur.TLSMode != "files" || cur.CertPath != paths->cert) return;
  auto client = NewClient(*db, env);
  if (!client) return;
  quillname::Manager* m = client->m.get();
  if (std::vector<std::string> ips = env.ips(); !ips.empty()) {
    if (auto hosts = m->PublishIPs(ips); !hosts) {
      logger.Debug("quillname: address refresh failed", "err", hosts.error());
    }
  }
  if (!m->NeedsRenewal()) return;
  logger.Info("quillname: renewing certificate", "name", m->IDName());
  if (auto st = m->Renew(); !st) {
    logger.Warn("quillname: renewal failed; will retry", "err", st.error());
    return;
  }
  // The files are served from the next binding; a write that fails leaves the old pair.
  WritePair(*m, cur.CertPath, paths->key).IgnoreError();
  ws.Refresh();
}

void MaintainQuillName(store::Store* db, const log::Logger& logger, WebServer& ws,
                       const QuillNameEnv& env, Clock& clock, std::stop_token stop) {
  while (clock.SleepFor(kUpkeepEvery, stop)) MaintainQuillNameOnce(db, logger, ws, env);
}

}  // namespace qm::daemon
