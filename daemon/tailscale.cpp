#include "tailscale.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "store/store.h"
#include "webserver.h"

namespace qm::daemon {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusTimeout = 8s;
constexpr auto kCertTimeout = 90s;

bool Mentions(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

const std::vector<std::string> kTailscaleLocations = {
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
    "/usr/local/bin/tailscale",
    "/opt/homebrew/bin/tailscale",
    "/usr/bin/tailscale",
};

void to_json(json::Json& j, const TailscaleStatus& s) {
  json::OrderedJson o{{"installed", s.Installed},
                      {"running", s.Running},
                      {"dnsName", s.DNSName},
                      {"detail", s.Detail}};
  j = json::Json(o);
}

std::string TailscaleBinary(const std::function<Result<std::string>(const std::string&)>& look,
                            const std::vector<std::string>& locations) {
  auto found = look ? look("tailscale") : process::LookPath("tailscale");
  if (found) return *found;
  for (const std::string& p : locations) {
    std::error_code ec;
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) return p;
  }
  return "";
}

TailscaleStatus TailscaleStatusOf(const std::string& binary, std::stop_token stop) {
  TailscaleStatus st;
  if (binary.empty()) {
    st.Detail = "Tailscale is not installed, or not where this looked for it.";
    return st;
  }
  st.Installed = true;
  auto out = process::Run(binary, {"status", "--json"}, {.timeout = kStatusTimeout}, stop);
  if (!out || !out->Check()) {
    st.Detail = "Tailscale is installed but not responding. Start it and sign in.";
    return st;
  }
  auto doc = json::Parse(out->out);
  std::string backend;
  std::string name;
  bool parsed = doc.has_value() && doc->is_object();
  if (parsed) {
    parsed = json::Get(*doc, "BackendState", backend).has_value();
    if (parsed && doc->contains("Self")) {
      const json::Json& self = (*doc)["Self"];
      parsed = self.is_object() && json::Get(self, "DNSName", name).has_value();
      bool online = false;
      if (parsed) parsed = json::Get(self, "Online", online).has_value();
    }
  }
  if (!parsed) {
    st.Detail = "Could not read Tailscale's status.";
    return st;
  }
  if (name.ends_with('.')) name.pop_back();
  if (backend != "Running") {
    st.DNSName = name;
    st.Detail = fmt::format("Tailscale is {}. Start it and sign in.", text::ToLower(backend));
    return st;
  }
  st.Running = true;
  if (name.empty()) {
    st.Detail =
        "Tailscale is running but this machine has no name yet. Enable MagicDNS in the admin "
        "console.";
    return st;
  }
  st.DNSName = name;
  return st;
}

TailscaleStatus ReadTailscaleStatus(std::stop_token stop) {
  return TailscaleStatusOf(TailscaleBinary(), std::move(stop));
}

bool UsableTailscaleName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const std::string& label : text::Split(name, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

Result<CertFiles> TailscaleCert(const std::string& binary, const std::string& folder,
                                const std::string& name, std::stop_token stop) {
  if (binary.empty()) return Fail("Tailscale is not installed");
  if (name.empty()) return Fail("no tailnet name to issue a certificate for");
  // The name comes from the client's answer and becomes part of two paths.
  if (!UsableTailscaleName(name)) {
    return Fail(fmt::format("Tailscale gave {} as this machine's name, which is not a host name",
                            text::Quote(name)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail(Wrapf(Error(ec.message()), "could not create {}", folder));
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(Wrapf(Error(ec.message()), "could not create {}", folder));
  CertFiles files{(fs::path(folder) / (name + ".crt")).string(),
                  (fs::path(folder) / (name + ".key")).string()};
  auto out =
      process::Run(binary, {"cert", "--cert-file", files.cert, "--key-file", files.key, name},
                   {.timeout = kCertTimeout, .combine_output = true}, stop);
  if (!out) return Fail(TailscaleCertHint("", out.error()));
  if (auto st = out->Check(); !st) return Fail(TailscaleCertHint(out->out, st.error()));
  return files;
}

std::string TailscaleCertHint(std::string_view output, const Error& err) {
  std::string trimmed(text::TrimSpace(output));
  std::string lower = text::ToLower(trimmed);
  if (Mentions(lower, "https is not enabled") || Mentions(lower, "enablehttps")) {
    return "HTTPS certificates are not enabled for this tailnet. Turn on HTTPS in the Tailscale "
           "admin console under DNS, then try again.";
  }
  if (Mentions(lower, "access denied") || Mentions(lower, "permission denied") ||
      Mentions(lower, "administrator")) {
    return "Tailscale refused for permissions. On Windows, run Quillmoor as administrator once "
           "to issue the certificate.";
  }
  return trimmed.empty() ? err.message() : trimmed;
}

Result<store::ServerConfig> IssueTailscaleCert(WebServer& ws, store::Store* db,
                                               const std::string& cert_dir,
                                               const std::string& binary, std::stop_token stop) {
  TailscaleStatus status = TailscaleStatusOf(binary, stop);
  if (!status.Running) return Fail(status.Detail);
  QM_ASSIGN_OR_RETURN(CertFiles files, TailscaleCert(binary, cert_dir, status.DNSName, stop));
  store::ServerConfig next = ws.Config();
  next.TLSMode = "files";
  next.CertPath = files.cert;
  next.KeyPath = files.key;
  next.Hostname = status.DNSName;
  if (db == nullptr) {
    return Fail(
        "the certificate was issued, but the settings cannot be saved: this daemon is running "
        "without a settings database");
  }
  QM_RETURN_IF_ERROR(db->SaveServerConfig(next));
  QM_RETURN_IF_ERROR(ws.Reconfigure(next, /*force=*/false));
  return next;
}

}  // namespace qm::daemon
