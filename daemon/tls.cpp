#include "tls.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "logfile.h"

namespace qm::daemon {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSelfSignedName = "Quillmoor";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string MachineHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A year after `t` by the calendar, at the same time of day.
Time OneYearAfter(Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years{1};
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / std::chrono::last;  // 29 February
  return std::chrono::sys_days{ymd} + (t - day);
}

server::CertChooser Fixed(std::shared_ptr<const x509::KeyPair> pair) {
  return [pair = std::move(pair)](
             std::string_view) -> Result<std::shared_ptr<const x509::KeyPair>> { return pair; };
}

}  // namespace

Result<server::CertChooser> LoadTLS(const std::string& cert_path, const std::string& key_path) {
  auto kp = x509::LoadKeyPair(cert_path, key_path);
  if (!kp) return Fail(Wrapf(kp.error(), "could not load the certificate"));
  return Fixed(std::make_shared<const x509::KeyPair>(std::move(*kp)));
}

x509::SelfSignedSpec SelfSignedSpecFor(const std::vector<std::string>& extra, std::string host,
                                       Time now) {
  x509::SelfSignedSpec spec;
  spec.common_name = std::string(kSelfSignedName);
  spec.organization = std::string(kSelfSignedName);
  spec.dns_names.push_back("localhost");
  if (!host.empty()) spec.dns_names.push_back(std::move(host));
  spec.ip_addresses = {"127.0.0.1", "::1"};
  for (const std::string& name : extra) {
    if (x509::IsIPLiteral(name)) {
      spec.ip_addresses.push_back(name);
    } else {
      spec.dns_names.push_back(name);
    }
  }
  spec.not_before = now - 1h;
  spec.not_after = OneYearAfter(now);
  return spec;
}

Result<server::CertChooser> SelfSignedTLS(const std::vector<std::string>& extra) {
  QM_ASSIGN_OR_RETURN(x509::PrivateKey key, x509::PrivateKey::GenerateP256());
  x509::SelfSignedSpec spec =
      SelfSignedSpecFor(extra, MachineHostName(), std::chrono::system_clock::now());
  QM_ASSIGN_OR_RETURN(x509::Certificate cert, x509::SelfSign(key, spec));
  auto pair = std::make_shared<x509::KeyPair>();
  pair->chain.push_back(std::move(cert));
  pair->key = std::move(key);
  return Fixed(std::move(pair));
}

CertReloader::CertReloader(std::string primary_crt, std::string primary_key)
    : primary_crt_(std::move(primary_crt)), primary_key_(std::move(primary_key)) {}

std::vector<CertReloader::Candidate> CertReloader::pairs() const {
  std::vector<Candidate> out{{primary_crt_, primary_key_}};
  fs::path folder = fs::path(primary_crt_).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    if (EndsWith(name, ".crt")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string crt = (folder / name).string();
    if (crt == primary_crt_ || fs::path(crt) == fs::path(primary_crt_)) continue;
    std::string key = (folder / (name.substr(0, name.size() - 4) + ".key")).string();
    std::error_code kec;
    if (!fs::exists(key, kec)) continue;
    out.push_back({std::move(crt), std::move(key)});
  }
  return out;
}

std::shared_ptr<const x509::KeyPair> CertReloader::load(const Candidate& c) {
  std::error_code ec;
  fs::file_time_type mtime = fs::last_write_time(c.crt, ec);
  if (ec) return nullptr;
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(c.crt); it != cache_.end() && it->second.mtime == mtime) {
    return it->second.pair;
  }
  auto kp = x509::LoadKeyPair(c.crt, c.key);
  if (!kp) return nullptr;
  auto pair = std::make_shared<const x509::KeyPair>(std::move(*kp));
  cache_[c.crt] = Cached{mtime, pair};
  return pair;
}

Result<std::shared_ptr<const x509::KeyPair>> CertReloader::GetCertificate(
    std::string_view server_name) {
  std::shared_ptr<const x509::KeyPair> primary;
  bool first = true;
  for (const Candidate& c : pairs()) {
    std::shared_ptr<const x509::KeyPair> pair = load(c);
    bool is_primary = first;
    first = false;
    if (!pair) continue;
    if (is_primary) primary = pair;
    if (!server_name.empty() && pair->Leaf().ValidForHost(server_name)) return pair;
  }
  if (primary) return primary;
  return Fail("no serveable certificate");
}

std::string CertDir(const std::string& db_path, const Getenv& getenv) {
  if (!db_path.empty()) {
    fs::path parent = fs::path(db_path).parent_path();
    return (parent.empty() ? fs::path("certs") : parent / "certs").string();
  }
  auto dir = UserConfigDir(getenv);
  if (!dir) return "certs";
  return (fs::path(*dir) / std::string(kAppFolderName) / "certs").string();
}

std::vector<std::string> CertHostnames(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    if (EndsWith(it->path().filename().string(), ".crt")) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto cert = x509::Certificate::ParseFirstPEM(ss.str());
    if (!cert) continue;
    for (std::string name : cert->DNSNames()) {
      if (name.starts_with("*.")) name.erase(0, 1);
      out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace qm::daemon
